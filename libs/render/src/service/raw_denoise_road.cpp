/*
 * Runs a raw photo through a denoising model and returns an RGBA image matched in level to a
 * baseline render. Two routes feed the model: sensor samples packed into four Bayer planes, or a
 * conventionally decoded image turned into three linear planes. run_raw_denoise drives both, and
 * the other functions are its stages: shrink and pack, build the request, infer, widen to RGBA,
 * crop and resize, match levels, blend, white balance. Each stage expects the sizes the previous
 * one settled, and the first error ends the run.
 */
#include "ambrisa/render/raw_denoise_road.hpp"

#include <algorithm>
#include <cmath>

#include "ambrisa/render/export_sizing.hpp"

namespace ambrisa::render {

namespace {

RapidError preview(const char* text) { return RapidError::preview(text); }

// Scales one side by limit / longer and rounds it, never below 1, so a very thin image keeps at
// least one row or column. With longer 3000 and limit 512, a side of 2000 becomes 341.
std::uint32_t scaled_side(std::uint32_t side, double limit, double longer) {
  return static_cast<std::uint32_t>(std::max(std::round(double(side) * limit / longer), 1.0));
}

// The size bounded to the quality's limit on its longer side.
ImageSize bounded_size(ImageSize size, ZevirPreviewQuality quality) {
  const std::uint32_t limit = raw_denoise_side_limit(quality);
  const std::uint32_t longer = std::max(size.width, size.height);
  // A limit of 0 means unbounded, and a smaller image is returned as it is, so this only ever
  // shrinks.
  if (limit == 0 || longer <= limit) return size;
  return {scaled_side(size.width, limit, longer), scaled_side(size.height, limit, longer)};
}

// The model's interleaved RGB as RGBA with alpha 1, back in BT.709 primaries
// when the model answered in BT.2020.
std::vector<float> widen_model_output(const RawDenoiseOutput& output) {
  const std::size_t pixels = std::size_t{output.width} * output.height;
  std::vector<float> rgba(pixels * 4);
  for (std::size_t p = 0; p < pixels; ++p) {
    float r = output.rgb[p * 3], g = output.rgb[p * 3 + 1], b = output.rgb[p * 3 + 2];
    if (output.bt2020) {
      // Each row of the matrix sums to 1, so greys pass unchanged. Nothing is clamped: a pure
      // BT.2020 green gives a red of about -0.59. All three results are computed before r, g and b
      // are overwritten, because every row reads all three inputs.
      const float r709 = 1.660491f * r - 0.5876411f * g - 0.0728499f * b;
      const float g709 = -0.1245505f * r + 1.1328999f * g - 0.0083494f * b;
      const float b709 = -0.0181508f * r - 0.1005789f * g + 1.1187297f * b;
      r = r709, g = g709, b = b709;
    }
    rgba[p * 4] = r, rgba[p * 4 + 1] = g, rgba[p * 4 + 2] = b, rgba[p * 4 + 3] = 1;
  }
  return rgba;
}

// The active area, given in sensor pixels, in the model output's pixels.
PixelRect active_area_in_output(const RawMosaic& mosaic, ImageSize output) {
  const double sx = double(output.width) / std::max(mosaic.width, 1u);
  const double sy = double(output.height) / std::max(mosaic.height, 1u);
  auto at = [](double v, std::uint32_t limit) { return std::min<std::uint32_t>(std::uint32_t(std::round(v)), limit); };
  PixelRect r;
  // The origin is held inside the output first, then the size is held to what remains beyond it,
  // so the rectangle can't reach past the edge and is never empty.
  r.x = at(mosaic.active_x * sx, output.width - 1);
  r.y = at(mosaic.active_y * sy, output.height - 1);
  r.width = std::max(at(mosaic.active_width * sx, output.width - r.x), 1u);
  r.height = std::max(at(mosaic.active_height * sy, output.height - r.y), 1u);
  return r;
}

}  // namespace

// Longest side allowed for the model input, with 0 for no limit. On the Bayer route it is compared
// with the half-size planes, on the linear route with the full decoded image.
std::uint32_t raw_denoise_side_limit(ZevirPreviewQuality quality) {
  switch (quality) {
    case ZevirPreviewQuality::Interactive:
      return 512;
    case ZevirPreviewQuality::Refined:
      return 1024;
    default:
      return 0;
  }
}

// Picks existing samples without averaging, so each value written is a real sample with its noise
// intact. All four planes use the same positions and stay aligned with each other. Both sizes must
// be non-zero.
std::array<std::vector<float>, 4> resample_planes_nearest(const std::array<std::vector<float>, 4>& planes,
                                                          ImageSize size, ImageSize target) {
  std::array<std::vector<float>, 4> out;
  std::vector<std::size_t> columns(target.width);
  for (std::uint32_t j = 0; j < target.width; ++j) {
    // Rounds down: shrinking 10 columns to 4 reads columns 0, 2, 5 and 7. The product is formed in
    // size_t so that it doesn't wrap at 32 bits.
    columns[j] = std::min<std::size_t>(std::size_t{j} * size.width / target.width, size.width - 1);
  }
  for (std::size_t p = 0; p < 4; ++p) {
    out[p].resize(std::size_t{target.width} * target.height);
    for (std::uint32_t i = 0; i < target.height; ++i) {
      const std::size_t row = std::min<std::size_t>(std::size_t{i} * size.height / target.height, size.height - 1);
      for (std::uint32_t j = 0; j < target.width; ++j) {
        out[p][std::size_t{i} * target.width + j] = planes[p][row * size.width + columns[j]];
      }
    }
  }
  return out;
}

// Splits the mosaic into four half-size planes, one per position of the 2x2 pattern, normalised
// with that plane's own black and white levels. White balance is not applied here; run_raw_denoise
// does that at the end.
std::expected<ModelPlanes, RapidError> pack_bayer_planes(const RawMosaic& mosaic, ZevirPreviewQuality quality,
                                                         const CancelToken* cancel) {
  if (mosaic.samples.size() < std::size_t{mosaic.width} * mosaic.height) {
    return std::unexpected(preview("RAW Bayer data dimensions do not match metadata"));
  }
  const ImageSize half{mosaic.width / 2, mosaic.height / 2};
  if (half.width == 0 || half.height == 0) return std::unexpected(preview("RAW Bayer dimensions must be even"));
  std::array<std::vector<float>, 4> planes;
  for (auto& plane : planes) plane.assign(std::size_t{half.width} * half.height, 0.0f);
  std::array<float, 4> range;
  // The floor keeps the division below defined when a plane's white level is not above its black
  // level.
  for (int p = 0; p < 4; ++p) range[p] = std::max(mosaic.white_levels[p] - mosaic.black_levels[p], 1e-6f);
  // Running to twice the half size leaves out a trailing odd row or column, which has no complete
  // 2x2 cell. Cancellation is polled every 32 rows.
  for (std::uint32_t y = 0; y < half.height * 2; ++y) {
    if (y % 32 == 0 && cancelled(cancel)) return std::unexpected(RapidError::cancelled());
    for (std::uint32_t x = 0; x < half.width * 2; ++x) {
      // The position in the 2x2 cell selects the destination plane. Entries of cfa_planes must be
      // 0 to 3, as they index the arrays unchecked. With black 512 and white 4608, a sample of
      // 2560 becomes 0.5; values outside the levels clamp to 0 or 1.
      const std::uint8_t p = mosaic.cfa_planes[(y % 2) * 2 + (x % 2)];
      const float s = mosaic.samples[std::size_t{y} * mosaic.width + x];
      planes[p][std::size_t{y / 2} * half.width + x / 2] =
          std::clamp((s - mosaic.black_levels[p]) / range[p], 0.0f, 1.0f);
    }
  }
  const ImageSize size = bounded_size(half, quality);
  if (size != half) planes = resample_planes_nearest(planes, half, size);
  ModelPlanes out{size.width, size.height, {}};
  out.planes.reserve(std::size_t{size.width} * size.height * 4);
  // Planes are stored one after another, not interleaved: value i of plane p sits at p * width *
  // height + i.
  for (const auto& plane : planes) out.planes.insert(out.planes.end(), plane.begin(), plane.end());
  return out;
}

// Turns interleaved RGBA into three consecutive planes in BT.2020 primaries, the counterpart of
// the conversion in widen_model_output. Alpha is dropped. Negative results become 0, but unlike
// the Bayer planes, values above 1 are kept.
std::expected<ModelPlanes, RapidError> linear_rgb_to_model_planes(const std::vector<float>& rgba, std::uint32_t width,
                                                                  std::uint32_t height, ZevirPreviewQuality quality) {
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) {
    return std::unexpected(preview("linear RAW RGB dimensions are invalid"));
  }
  const ImageSize size = bounded_size({width, height}, quality);
  std::optional<RgbaImage> resized;
  if (size != ImageSize{width, height}) {
    auto made = resize_preview_image(RgbaImage{width, height, rgba}, size.width, size.height);
    if (!made) return std::unexpected(made.error());
    resized = std::move(*made);
  }
  // Refers to whichever buffer applies, so the full image is copied only when it has to be
  // resized.
  const std::vector<float>& source = resized ? resized->pixels : rgba;
  const std::size_t pixels = std::size_t{size.width} * size.height;
  ModelPlanes out{size.width, size.height, std::vector<float>(pixels * 3)};
  for (std::size_t p = 0; p < pixels; ++p) {
    const float r = source[p * 4], g = source[p * 4 + 1], b = source[p * 4 + 2];
    out.planes[p] = std::max(0.6274039f * r + 0.329283f * g + 0.0433131f * b, 0.0f);
    out.planes[pixels + p] = std::max(0.0690973f * r + 0.9195404f * g + 0.0113623f * b, 0.0f);
    out.planes[2 * pixels + p] = std::max(0.0163914f * r + 0.0880133f * g + 0.8955953f * b, 0.0f);
  }
  return out;
}

// Gives the target the document's proportions rather than those of the rounded crop, without
// exceeding the document. A 6000x4000 document with a 1000x670 cut gives 1000x667. Full quality
// returns the document size even if the cut is smaller, and an empty document falls back to the
// cut.
ImageSize fit_source_size(ImageSize document, ImageSize cut, ZevirPreviewQuality quality) {
  if (document.width == 0 || document.height == 0 || cut.width == 0 || cut.height == 0) {
    return {std::max(cut.width, 1u), std::max(cut.height, 1u)};
  }
  if (quality == ZevirPreviewQuality::Full) return document;
  const double longer_document = std::max(document.width, document.height);
  const double scale = std::min(longer_document, double(std::max(cut.width, cut.height))) / longer_document;
  return {static_cast<std::uint32_t>(std::max(std::round(document.width * scale), 1.0)),
          static_cast<std::uint32_t>(std::max(std::round(document.height * scale), 1.0))};
}

// Resizes an RGBA buffer after checking that its length fits its size. run_raw_denoise uses it for
// the denoised image as well as for the baseline.
std::expected<std::vector<float>, RapidError> resize_denoise_baseline(const std::vector<float>& rgba, ImageSize size,
                                                                      ImageSize target) {
  if (size.width == 0 || size.height == 0 || target.width == 0 || target.height == 0) {
    return std::unexpected(preview("RAW denoise blend dimensions must be positive"));
  }
  if (rgba.size() != std::size_t{size.width} * size.height * 4) {
    return std::unexpected(preview("RAW denoise baseline dimensions are invalid"));
  }
  if (size == target) return rgba;
  auto resized = resize_preview_image(RgbaImage{size.width, size.height, rgba}, target.width, target.height);
  if (!resized) return std::unexpected(resized.error());
  return std::move(resized->pixels);
}

// Scales each colour channel of denoised in place so that its mean meets the baseline's; alpha is
// untouched. Non-finite values are refused up front, because a single NaN would spread through the
// sums into a whole channel.
std::expected<void, RapidError> match_denoise_levels(const std::vector<float>& baseline, std::vector<float>& denoised) {
  const auto finite = [](float v) { return std::isfinite(v); };
  if (baseline.size() != denoised.size() || baseline.size() % 4 != 0 ||
      !std::all_of(baseline.begin(), baseline.end(), finite) || !std::all_of(denoised.begin(), denoised.end(), finite)) {
    return std::unexpected(preview("RAW denoise level matching inputs are invalid"));
  }
  const std::size_t pixels = baseline.size() / 4;
  // Rounds up so that at most 1,048,576 pixels are sampled: 24,000,000 pixels give a stride of 23.
  // The gain is still applied to every pixel.
  const std::size_t stride = std::max<std::size_t>(1, (pixels + 1'048'575) / 1'048'576);
  std::array<double, 3> base_sum{}, denoised_sum{};
  std::size_t counted = 0;
  for (std::size_t p = 0; p < pixels; p += stride) {
    // A pixel counts only if it is visible in both images, so both means cover the same places.
    if (!(baseline[p * 4 + 3] > 1e-6f) || !(denoised[p * 4 + 3] > 1e-6f)) continue;
    ++counted;
    for (int c = 0; c < 3; ++c) base_sum[c] += baseline[p * 4 + c], denoised_sum[c] += denoised[p * 4 + c];
  }
  if (counted == 0) return std::unexpected(preview("RAW denoise level matching has no opaque pixels"));
  for (int c = 0; c < 3; ++c) {
    const double base_mean = base_sum[c] / counted, denoised_mean = denoised_sum[c] / counted;
    // A mean near zero or below would give a huge or negative gain, so that channel is left alone.
    // Otherwise, means of 0.30 and 0.24 give a gain of 1.25, and the clamp holds it between 0.25
    // and 4.
    if (base_mean <= 1e-8 || denoised_mean <= 1e-8) continue;
    const float gain = static_cast<float>(std::clamp(base_mean / denoised_mean, 0.25, 4.0));
    for (std::size_t p = 0; p < pixels; ++p) denoised[p * 4 + c] *= gain;
  }
  return {};
}

// A missing balance is an error, so an unbalanced image is never returned as if it were finished.
std::expected<void, RapidError> apply_retained_white_balance(std::vector<float>& rgba,
                                                             const std::optional<std::array<float, 4>>& balance) {
  if (!balance) return std::unexpected(preview("RAW Bayer white balance was not retained for denoising"));
  return apply_camera_white_balance(rgba, *balance);
}

// Copies the profile into the plain type that fit_raw_denoise_profile takes, then writes back only
// the CFA fields and noise terms; everything else in the request stays as in the profile.
std::expected<editing::ZevirRawDenoiseProfile, RapidError> build_raw_denoise_request(
    const editing::ZevirRawDenoiseProfile& profile, RawDenoiseInputKind kind) {
  using editing::ZevirCfaLayout;
  RawDenoiseProfile plain;
  plain.profile_id = profile.profile_id;
  plain.camera_make = profile.camera_make, plain.camera_model = profile.camera_model;
  plain.iso_min = profile.iso_min, plain.iso_max = profile.iso_max;
  plain.noise_a = profile.noise_a, plain.noise_b = profile.noise_b;
  plain.strength = profile.strength;
  plain.model_profile = profile.model_profile;
  CfaLayout layout = CfaLayout::Bayer;
  std::uint8_t pattern_width = 2, pattern_height = 2, channels = 4;
  if (kind == RawDenoiseInputKind::LinearPlanes) {
    channels = 3;
    // Linear input is never labelled Bayer. A Bayer profile on this route goes out as four_color
    // with the default 2x2 pattern and three channels; other layouts keep their own pattern size
    // when it is non-zero.
    layout = profile.cfa_layout == ZevirCfaLayout::x_trans ? CfaLayout::XTrans : CfaLayout::FourColor;
    if (profile.cfa_layout != ZevirCfaLayout::bayer && profile.cfa_width > 0 && profile.cfa_height > 0) {
      pattern_width = profile.cfa_width, pattern_height = profile.cfa_height;
    }
  }
  auto fitted = fit_raw_denoise_profile(plain, layout, pattern_width, pattern_height, channels);
  if (!fitted) return std::unexpected(fitted.error());
  editing::ZevirRawDenoiseProfile request = profile;
  request.cfa_layout = layout == CfaLayout::Bayer    ? ZevirCfaLayout::bayer
                       : layout == CfaLayout::XTrans ? ZevirCfaLayout::x_trans
                                                     : ZevirCfaLayout::four_color;
  request.cfa_width = fitted->cfa_width, request.cfa_height = fitted->cfa_height;
  request.noise_a = std::move(fitted->noise_a), request.noise_b = std::move(fitted->noise_b);
  return request;
}

std::expected<RawDenoiseResult, RapidError> run_raw_denoise(const RawDenoiseRoad& road) {
  if (!road.session) return std::unexpected(RapidError::preview(std::string(raw_denoise_model_missing)));
  if (!road.mosaic) return std::unexpected(preview("RAW denoise source was not decoded"));
  // Only a cancelled mosaic decode ends the run. After any other decode error mosaic is null and
  // the linear route is taken instead.
  if (!*road.mosaic && road.mosaic->error().kind == RapidErrorKind::Cancelled) {
    return std::unexpected(RapidError::cancelled());
  }
  const RawMosaic* mosaic = *road.mosaic ? &**road.mosaic : nullptr;
  RawDenoiseResult result;

  // The model's input, and for the linear variant the conventional image
  // that is also its baseline.
  RawDenoiseInput input;
  std::optional<RgbaImage> conventional;
  if (mosaic) {
    auto planes = pack_bayer_planes(*mosaic, road.quality, road.cancel);
    if (!planes) return std::unexpected(planes.error());
    input.kind = RawDenoiseInputKind::BayerPlanes;
    input.width = planes->width, input.height = planes->height, input.planes = std::move(planes->planes);
  } else {
    auto decoded = road.decode_conventional();
    if (!decoded) return std::unexpected(decoded.error());
    if (road.camera_profile) {
      auto profiled = apply_camera_profile(std::move(decoded->pixels), decoded->width, decoded->height,
                                           *road.camera_profile, road.temperature_kelvin);
      if (!profiled) return std::unexpected(profiled.error());
      decoded->pixels = std::move(*profiled);
      result.camera_profile_applied = true;
    }
    auto planes = linear_rgb_to_model_planes(decoded->pixels, decoded->width, decoded->height, road.quality);
    if (!planes) return std::unexpected(planes.error());
    input.kind = RawDenoiseInputKind::LinearPlanes;
    input.width = planes->width, input.height = planes->height, input.planes = std::move(planes->planes);
    conventional = std::move(*decoded);
  }
  auto request = build_raw_denoise_request(road.profile, input.kind);
  if (!request) return std::unexpected(request.error());
  input.profile = std::move(*request);
  if (cancelled(road.cancel)) return std::unexpected(RapidError::cancelled());
  auto output = road.session->infer(input, road.cancel);
  if (!output) {
    // A failure while the token is set is reported as a cancellation, not as a model error.
    if (cancelled(road.cancel)) return std::unexpected(RapidError::cancelled());
    return std::unexpected(RapidError::preview(std::move(output.error())));
  }
  // widen_model_output indexes rgb by these dimensions without checks of its own.
  if (output->width == 0 || output->height == 0 ||
      output->rgb.size() != std::size_t{output->width} * output->height * 3) {
    return std::unexpected(preview("RAW denoise output dimensions are invalid"));
  }
  RgbaImage denoised{output->width, output->height, widen_model_output(*output)};

  // Frame and size of the conventional render.
  ImageSize target{denoised.width, denoised.height};
  if (mosaic) {
    if (mosaic->active_width == 0 || mosaic->active_height == 0) {
      return std::unexpected(preview("RAW Bayer active area was not retained for denoising"));
    }
    auto cut = crop_raw_denoise_frame(denoised, active_area_in_output(*mosaic, {denoised.width, denoised.height}));
    if (!cut) return std::unexpected(cut.error());
    denoised = std::move(*cut);
    target = fit_source_size({road.document->source.width, road.document->source.height},
                             {denoised.width, denoised.height}, road.quality);
  }
  auto sized = resize_denoise_baseline(denoised.pixels, {denoised.width, denoised.height}, target);
  if (!sized) return std::unexpected(sized.error());
  denoised = RgbaImage{target.width, target.height, std::move(*sized)};

  RgbaImage baseline;
  if (mosaic) {
    auto decoded = road.decode_baseline_at_size(target);
    if (!decoded) return std::unexpected(decoded.error());
    if (decoded->width != target.width || decoded->height != target.height) {
      return std::unexpected(preview("RAW denoise baseline dimensions are invalid"));
    }
    baseline = std::move(*decoded);
  } else {
    if (!conventional) return std::unexpected(preview("RAW denoise baseline was not prepared for this CFA input"));
    if (road.resize_baseline) {
      auto resized = road.resize_baseline(*conventional, target);
      if (!resized) return std::unexpected(resized.error());
      baseline = std::move(*resized);
    } else {
      auto resized =
          resize_denoise_baseline(conventional->pixels, {conventional->width, conventional->height}, target);
      if (!resized) return std::unexpected(resized.error());
      baseline = RgbaImage{target.width, target.height, std::move(*resized)};
    }
    if (baseline.width != target.width || baseline.height != target.height ||
        baseline.pixels.size() < std::size_t{target.width} * target.height * 4) {
      return std::unexpected(preview("RAW denoise baseline dimensions are invalid"));
    }
  }

  // Levels are matched before either blend, so that mixing in baseline pixels doesn't bring in a
  // shift in brightness or colour.
  if (auto matched = match_denoise_levels(baseline.pixels, denoised.pixels); !matched) {
    return std::unexpected(matched.error());
  }
  // Protection must come before the strength blend, which overwrites the baseline. The callback
  // may return an empty mask, and then nothing is blended here.
  if (road.protection) {
    auto mask = road.protection(baseline);
    if (!mask) return std::unexpected(mask.error());
    if (*mask) {
      if (auto blended = masked_blend(denoised.pixels, baseline.pixels, &**mask, 1.0f, road.cancel); !blended) {
        return std::unexpected(blended.error());
      }
    }
  }
  const float strength = road.profile.strength;
  if (strength < 1) {
    if (auto blended = blend_raw_denoise(baseline.pixels, denoised.pixels, strength); !blended) {
      return std::unexpected(blended.error());
    }
    // The strength blend leaves its result in the baseline's buffer, so that buffer becomes the
    // image. At a strength of 1 or more the denoised pixels are used directly.
    denoised = std::move(baseline);
  }
  // Balancing last applies the same gains to denoised and blended-in baseline pixels alike. The
  // linear route gets no balance here.
  if (mosaic) {
    if (auto balanced = apply_retained_white_balance(denoised.pixels, mosaic->white_balance); !balanced) {
      return std::unexpected(balanced.error());
    }
  }
  result.image = std::move(denoised);
  return result;
}

}  // namespace ambrisa::render

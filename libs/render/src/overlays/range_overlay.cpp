/*
 * Computes the coverage of a stack of luminance, colour and depth ranges, one value per canvas
 * pixel in row order. The stage resizes the guide to the canvas, lets each layer weigh its pixels,
 * then applies inversion, spatial shape, spatial mask, painted mask and amount in that order
 * before merging the layer into the result so far. Luminance and colour layers weigh the guide in
 * linear light, while depth layers weigh a stored raster placed on the canvas. The canvas size and
 * the pixel budget live in the shared canvas object, so what earlier stages fixed or spent still
 * counts here.
 */
#include <algorithm>
#include <cmath>
#include <system_error>
#include <variant>

#include "ambrisa/editing/operation_checks.hpp"
#include "ambrisa/render/color_range.hpp"
#include "ambrisa/render/mask_image.hpp"
#include "ambrisa/render/mask_overlay.hpp"
#include "ambrisa/render/mask_refinement.hpp"
#include "ambrisa/render/resampling_warps.hpp"
#include "overlays/overlay_steps.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;
using editing::ZevirMaskCombineMode;
using overlays::Failure;

constexpr std::size_t kPoll = 65'536;

// Eases from 0 to 1 with a flat slope at both ends: 0.25 gives 0.0625 * 2.5 = 0.156. Input outside
// 0 to 1 lands on the nearer end.
float smooth(float x) {
  const float y = std::clamp(x, 0.0f, 1.0f);
  return y * y * (3 - 2 * y);
}

// Decodes one sRGB channel to linear light, so 0.5 becomes about 0.214. The clamp comes first, so
// guide values beyond 1 count as 1.
float srgb_decode(float c) {
  c = std::clamp(c, 0.0f, 1.0f);
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// Both bounds are included, and NaN or infinity fails, so a settings check built on this also
// rejects non-numbers.
bool finite_in(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

// Runs `per_pixel` over the guide's pixels, polling the token every 65,536.
template <typename PerPixel>
std::expected<std::vector<float>, std::string> over_guide(const RgbaImage& guide, const CancelToken* token,
                                                          PerPixel per_pixel) {
  const std::size_t count = std::size_t{guide.width} * guide.height;
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % kPoll == 0 && cancelled(token)) return std::unexpected(kOverlayCancelled);
    const float* p = &guide.pixels[i * 4];
    // The callback gets linear colour, so its thresholds are in linear light. The guide's alpha is
    // not read.
    out[i] = per_pixel(srgb_decode(p[0]), srgb_decode(p[1]), srgb_decode(p[2]));
  }
  return out;
}

// Settings are checked before the pixel loop, and equal bounds are allowed. The amount is required
// and checked here but not applied; the stage multiplies it in after the spatial limits.
Failure luminance_layer(const RapidRangeOverlayLayer& layer, const RgbaImage& guide, const CancelToken* token) {
  if (!layer.luminance_range) return std::unexpected("luminance range bounds are missing");
  const auto [lo, hi] = *layer.luminance_range;
  if (!finite_in(lo, 0, 1) || !finite_in(hi, 0, 1) || lo > hi) return std::unexpected("luminance range bounds are invalid");
  // The check returns true for a bad falloff, so true leads to the error.
  if (layer.luminance_trapezoid &&
      check_luminance_falloff(*layer.luminance_range, layer.feather, *layer.luminance_trapezoid)) {
    return std::unexpected("luminance range falloff is invalid");
  }
  if (!layer.amount) return std::unexpected("luminance range amount is missing");
  if (!finite_in(*layer.amount, 0, 1)) return std::unexpected("luminance range amount is invalid");
  const auto trapezoid = layer.luminance_trapezoid;
  const float feather = layer.feather;
  return over_guide(guide, token, [&](float r, float g, float b) {
    // The Rec. 709 weights add up to 1, so white gives 1 and pure green 0.7152. A trapezoid, when
    // present, takes the place of the band and its feather.
    const float y = std::clamp(0.2126f * r + 0.7152f * g + 0.0722f * b, 0.0f, 1.0f);
    return trapezoid ? trapezoid_weight(y, *trapezoid) : range_band_weight(y, lo, hi, feather);
  });
}

// Weighs a colour by the distance of its hue from the centre, in degrees, then cuts it off by
// saturation. The largest channel picks the sector of the hue circle: (1, 0.5, 0) gives 0.5 * 60 =
// 30.
float hue_selection(float r, float g, float b, float center, float width, float feather, float s_lo, float s_hi) {
  const float mx = std::max({r, g, b}), mn = std::min({r, g, b}), c = mx - mn;
  float h = 0;
  // Nearly equal channels have no usable hue and would divide by almost 0, so hue stays 0. Exact
  // greys have saturation 0, so a lower saturation bound above 0 is what keeps them out.
  if (c > 1e-6f) {
    if (mx == r) {
      h = std::fmod((g - b) / c, 6.0f);
      // `fmod` keeps the sign of its input, so (1, 0, 0.5) yields -0.5 and needs the added 6 to
      // become 5.5, or 330 degrees.
      if (h < 0) h += 6;
    } else if (mx == g) {
      h = (b - r) / c + 2;
    } else {
      h = (r - g) / c + 4;
    }
    h *= 60;
  }
  // Takes the shorter way round the circle. Hue 10 with centre 350 gives -160, wrapped to 200, and
  // so a distance of 20 instead of 340.
  float d = std::fmod(h - center + 180, 360.0f);
  if (d < 0) d += 360;
  const float u = std::abs(d - 180);
  float weight;
  if (feather != 0) {
    const float f = 360 * feather;
    // `width` reaches to each side of the centre. Beyond it the weight falls in a straight line to
    // 0 over 360 * feather degrees: with width 30 and feather 0.1, a distance of 48 gives (30 + 36
    // - 48) / 36 = 0.5.
    weight = std::clamp((width + f - u) / std::max(f, 1e-6f), 0.0f, 1.0f);
  } else {
    weight = width >= u ? 1.0f : 0.0f;
  }
  const float s = mx > 1e-6f ? c / mx : 0.0f;
  // Saturation is a hard cut with both bounds included; the feather softens hue only.
  return s_lo <= s && s <= s_hi ? weight : 0.0f;
}

// Compares colours after dividing each by its own luma, which cancels brightness: (0.2, 0.1, 0.1)
// and (0.4, 0.2, 0.2) are at distance 0. The closest sample decides the weight.
float sample_selection(float r, float g, float b, std::span<const std::array<float, 3>> samples, float amount) {
  const float yp = 0.299f * r + 0.587f * g + 0.114f * b;
  // Near black the division would blow up small differences, so such pixels get no weight and such
  // samples are skipped below.
  if (!std::isfinite(yp) || yp < 0.0001f) return 0;
  // `g2` is the distance where the weight reaches 0, and up to half of it the weight is full.
  // Amount 0 gives 0.15 and 0.075, so distance 0.1125 weighs 0.5. The fixed 0.15 also keeps the
  // divisor below above 0.
  const float g2 = std::clamp(amount, 0.0f, 1.0f) * 0.9f + 0.15f, half = 0.5f * g2;
  float best = 0;
  for (const auto& sample : samples) {
    const float sr = srgb_decode(sample[0]), sg = srgb_decode(sample[1]), sb = srgb_decode(sample[2]);
    const float ys = 0.299f * sr + 0.587f * sg + 0.114f * sb;
    if (!std::isfinite(ys) || ys < 0.0001f) continue;
    const float dr = r / yp - sr / ys, dg = g / yp - sg / ys, db = b / yp - sb / ys;
    const float d = std::sqrt(dr * dr + dg * dg + db * db);
    const float w = std::isfinite(d) ? 1 - std::clamp((d - half) / (g2 - half), 0.0f, 1.0f) : 0.0f;
    best = std::max(best, w);
  }
  return best;
}

Failure color_layer(const RapidRangeOverlayLayer& layer, const RgbaImage& guide, const CancelToken* token) {
  if (!layer.hue_center) return std::unexpected("color range hue center is missing");
  if (!layer.hue_width) return std::unexpected("color range hue width is missing");
  if (!layer.saturation_range) return std::unexpected("color range saturation bounds are missing");
  const float center = *layer.hue_center, width = *layer.hue_width;
  const auto [s_lo, s_hi] = *layer.saturation_range;
  if (!finite_in(center, -360, 360) || !finite_in(width, 0, 360) || !finite_in(s_lo, 0, 1) || !finite_in(s_hi, 0, 1) ||
      s_lo > s_hi) {
    return std::unexpected("color range settings are invalid");
  }
  // Samples replace the hue and saturation test entirely, yet the hue settings above must be
  // present and valid in either case. The sample amount is required only on the sampled path.
  if (layer.color_samples.empty()) {
    const float feather = layer.feather;
    return over_guide(guide, token, [&](float r, float g, float b) {
      return hue_selection(r, g, b, center, width, feather, s_lo, s_hi);
    });
  }
  if (!layer.color_amount || !finite_in(*layer.color_amount, 0, 1) || color_samples_out_of_range(layer.color_samples)) {
    return std::unexpected("sampled color range settings are invalid");
  }
  const float amount = *layer.color_amount;
  return over_guide(guide, token,
                    [&](float r, float g, float b) { return sample_selection(r, g, b, layer.color_samples, amount); });
}

// The file directly in the folder whose name without extension is the blob
// hash and whose content has that hash.
std::optional<fs::path> find_managed_blob_file(const fs::path& folder, const std::string& blob) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // The name is compared first, so only candidates are hashed. A candidate with other content is
    // passed over and the search goes on, since the same stem can occur with another extension. A
    // folder that cannot be opened ends like one without a match.
    if (it->path().stem().string() != blob || !it->is_regular_file(error)) continue;
    auto digest = sha256_file_hex(it->path());
    if (digest && *digest == blob) return it->path();
  }
  return std::nullopt;
}

Failure depth_layer(const RapidRangeOverlayLayer& layer, const overlays::OverlayContext& request,
                    std::uint32_t width, std::uint32_t height) {
  if (!layer.depth_blob) return std::unexpected("depth range Blob is missing");
  if (!editing::is_blob_hash_text(*layer.depth_blob)) {
    return std::unexpected("depth range Blob is not a blob hash of 64 hexadecimal characters");
  }
  if (!layer.depth_range) return std::unexpected("depth range bounds are missing");
  const auto [lo, hi] = *layer.depth_range;
  if (!finite_in(lo, 0, 1) || !finite_in(hi, 0, 1) || lo > hi) return std::unexpected("depth range bounds are invalid");
  auto path = find_managed_blob_file(request.masks_folder, *layer.depth_blob);
  if (!path) return std::unexpected("managed depth range map is unavailable");
  auto raster = overlays::read_stored_raster(*path, *layer.depth_blob, request.token,
                                             {"depth range map exceeds the 256 MiB preview limit",
                                              "depth range map hash does not match its recipe",
                                              "cannot decode depth range map: "});
  if (!raster) return std::unexpected(raster.error());
  // The stored map has its own size, unrelated to the canvas, so it is held to the budget before
  // any warping. The product is taken in 64 bits so that it cannot wrap.
  if (raster->width == 0 || raster->height == 0 || std::uint64_t{raster->width} * raster->height > kOverlayPixelBudget) {
    return std::unexpected("depth range map dimensions exceed the preview limit");
  }
  // The transform is the identity, because a depth layer carries none of its own; only the
  // request's geometry moves the map.
  auto placed = overlays::place_on_canvas(std::move(*raster), editing::AffineTransform{1, 0, 0, 0, 1, 0}, request,
                                          width, height);
  if (!placed) return std::unexpected(placed.error());
  const float feather = layer.feather;
  for (std::size_t i = 0; i < placed->size(); ++i) {
    if (i % kPoll == 0 && cancelled(request.token)) return std::unexpected(kOverlayCancelled);
    (*placed)[i] = range_band_weight((*placed)[i], lo, hi, feather);
  }
  return placed;
}

// Every value becomes the smaller of itself and the limit's (a NaN limit leaves it).
void narrow(std::vector<float>& coverage, std::span<const float> limit) {
  // Coverage past the end of a shorter limit stays as it is, so callers that need a full match
  // compare sizes first.
  for (std::size_t i = 0; i < coverage.size() && i < limit.size(); ++i) {
    if (!std::isnan(limit[i])) coverage[i] = std::min(coverage[i], limit[i]);
  }
}

}  // namespace

// Returns true when the falloff is unusable. The inner two points must equal the range exactly and
// the feather must be 0, since the trapezoid stands in for it. Range {0.2, 0.6} accepts {0.1, 0.2,
// 0.6, 0.8} and refuses {0.1, 0.3, 0.6, 0.8}.
bool check_luminance_falloff(const std::array<float, 2>& range, float feather, const std::array<float, 4>& t) {
  if (!std::all_of(t.begin(), t.end(), [](float v) { return finite_in(v, 0, 1); })) return true;
  if (!(t[0] <= t[1] && t[1] <= t[2] && t[2] <= t[3])) return true;
  return t[1] != range[0] || t[2] != range[1] || feather != 0;
}

// Returns true when some channel is not a number in 0 to 1; an empty list returns false.
bool color_samples_out_of_range(std::span<const std::array<float, 3>> samples) {
  return std::any_of(samples.begin(), samples.end(), [](const std::array<float, 3>& s) {
    return !std::all_of(s.begin(), s.end(), [](float v) { return finite_in(v, 0, 1); });
  });
}

// Draws one shape, or a composite by calling itself for each component and folding the results
// from left to right. The first component is the starting value, so its combine mode is not read.
// An empty composite covers nothing.
std::vector<float> rasterize_range_geometry(std::uint32_t width, std::uint32_t height,
                                            const editing::ZevirRangeGeometry& geometry) {
  using namespace editing::range_geometry;
  std::vector<float> out(std::size_t{width} * height);
  if (const auto* composite = std::get_if<Composite>(&geometry)) {
    if (composite->components.empty()) return out;
    out = rasterize_range_geometry(width, height, composite->components[0].geometry);
    for (std::size_t i = 1; i < composite->components.size(); ++i) {
      const auto& component = composite->components[i];
      const std::vector<float> next = rasterize_range_geometry(width, height, component.geometry);
      out = overlays::combine_values(out, next, component.combine);
    }
    return out;
  }
  const float w = static_cast<float>(std::max<std::uint32_t>(width, 1));
  const float h = static_cast<float>(std::max<std::uint32_t>(height, 1));
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Positions are fractions of the canvas taken at the pixel's left and top edge: at width 4,
      // u runs 0, 0.25, 0.5, 0.75.
      const float u = static_cast<float>(x) / w, v = static_cast<float>(y) / h;
      float coverage;
      if (const auto* linear = std::get_if<Linear>(&geometry)) {
        const float dx = linear->end[0] - linear->start[0], dy = linear->end[1] - linear->start[1];
        // The floor avoids a division by 0 when start and end coincide. Then dx and dy are 0 as
        // well, t is 0, and the whole canvas is covered.
        const float length = std::max(dx * dx + dy * dy, 1.1754944e-38f);
        const float t = ((u - linear->start[0]) * dx + (v - linear->start[1]) * dy) / length;
        constexpr float k = 0.0001f;
        // t is the position along the line, 0 at the start and 1 at the end, so coverage falls
        // from 1 through 0.5 midway to 0. `k` widens the ramp by a hair at both ends.
        coverage = 1 - smooth((t + k) / (1 + 2 * k));
      } else {
        const auto& radial = std::get<Radial>(geometry);
        const float rx = std::max(radial.radius[0], 0.0001f), ry = std::max(radial.radius[1], 0.0001f);
        const float f = std::max(radial.feather, 0.0001f);
        // Each axis is divided by its own radius, so r is 1 all along the ellipse's outline.
        const float a = (u - radial.center[0]) / rx, b = (v - radial.center[1]) / ry;
        const float r = std::sqrt(a * a + b * b);
        // The feather spreads to both sides of the outline: with f = 0.2, coverage is 1 up to r =
        // 0.8, 0.5 at r = 1 and 0 from r = 1.2.
        coverage = 1 - smooth((r - (1 - f)) / (2 * f));
        if (radial.invert) coverage = 1 - coverage;
      }
      out[std::size_t{y} * width + x] = coverage;
    }
  }
  return out;
}

std::expected<std::vector<float>, std::string> load_range_spatial_mask(
    const fs::path& masks_folder, const std::string& source_identity, const editing::ZevirMaskRef& mask,
    const RapidMaskOverlayGeometry& geometry, std::uint32_t canvas_width, std::uint32_t canvas_height,
    const RgbaImage* guide, const CancelToken* token) {
  if (auto stop = check_overlay_cancelled(token); !stop) return std::unexpected(stop.error());
  if (!overlays::mask_reference_valid(mask, source_identity)) {
    return std::unexpected("range spatial mask metadata is invalid");
  }
  auto path = find_managed_mask_file(masks_folder, mask.mask_blob);
  if (!path) return std::unexpected("managed range spatial mask is unavailable");
  auto raster = overlays::read_stored_raster(*path, mask.mask_blob, token,
                                             {"managed range spatial mask exceeds the 256 MiB preview limit",
                                              "range spatial mask hash does not match the selected mask",
                                              "cannot decode managed range spatial mask: "});
  if (!raster) return std::unexpected(raster.error());
  // Compared before placing, because the recipe's transform and refinement go with a raster of the
  // recorded size.
  if (raster->width != mask.width || raster->height != mask.height) {
    return std::unexpected("range spatial mask dimensions do not match its recipe");
  }
  const overlays::OverlayContext request{masks_folder, source_identity, geometry, token};
  auto placed = overlays::place_on_canvas(std::move(*raster), mask.transform, request, canvas_width, canvas_height);
  if (!placed) return std::unexpected(placed.error());
  // The guide steers the shaping only for a mask with a semantic kind and when it has the canvas
  // size. Otherwise shaping runs without it and no error is raised.
  const bool guided = mask.semantic_kind && guide && guide->width == canvas_width && guide->height == canvas_height;
  // Shaping changes the placed values in place; the returned object carries only success or the
  // error.
  auto shaped = overlays::shape_coverage(*placed, canvas_width, canvas_height, mask, guided ? guide : nullptr, token);
  if (!shaped) return std::unexpected(shaped.error());
  return placed;
}

namespace overlays {

Failure range_stage(const RapidRangeOverlay& stack, const std::optional<RgbaImage>& guide, OverlayCanvas& canvas,
                    std::optional<std::vector<float>> painted, const OverlayContext& request) {
  if (stack.ranges.empty() || stack.ranges.size() > 64) {
    return std::unexpected("range overlay stack is empty or exceeds 64 layers");
  }
  if (painted && stack.ranges.size() != 1) {
    return std::unexpected("painted mask preview can only be intersected with the selected range");
  }
  if (!guide) return std::unexpected("range overlay needs the current preview guide");
  if (guide->width == 0 || guide->height == 0) return std::unexpected("range overlay guide is empty");
  // A size fixed by earlier mask layers is kept, and only a stage that comes first derives it from
  // the guide.
  if (!canvas.size) canvas.size = overlay_canvas_size(guide->width, guide->height);
  const std::uint32_t width = canvas.size->width, height = canvas.size->height;
  const double ca = double(width) / std::max<std::uint32_t>(height, 1);
  // The guide may differ from the canvas ratio by 2 percent. For a 1500 x 1000 canvas that is 0.03
  // around 1.5, so a 300 x 197 guide (1.523) passes and 300 x 195 (1.538) is refused instead of
  // being stretched.
  if (std::abs(double(guide->width) / guide->height - ca) > 0.02 * ca) {
    return std::unexpected("range guide aspect ratio does not match the mask canvas");
  }
  auto fitted = resize_guide(*guide, width, height);
  if (!fitted) return std::unexpected(fitted.error());
  const RgbaImage& scaled = *fitted;

  std::optional<std::vector<float>> accumulator;
  for (std::size_t index = 0; index < stack.ranges.size(); ++index) {
    const RapidRangeOverlayLayer& layer = stack.ranges[index];
    if (auto stop = check_overlay_cancelled(request.token); !stop) return std::unexpected(stop.error());
    if (!finite_in(layer.feather, 0, 1)) return std::unexpected("range mask feather is invalid");
    Failure coverage = layer.kind == "luminance" ? luminance_layer(layer, scaled, request.token)
                       : layer.kind == "color"   ? color_layer(layer, scaled, request.token)
                       : layer.kind == "depth"   ? depth_layer(layer, request, width, height)
                                                 : Failure(std::unexpected("unsupported range overlay kind"));
    if (!coverage) return coverage;
    if (auto stop = check_overlay_cancelled(request.token); !stop) return std::unexpected(stop.error());
    // Inversion must come before the limits below. Done after them, it would turn the excluded
    // area outside a shape or mask into full coverage.
    if (layer.invert) {
      auto inverted = invert_coverage(std::move(*coverage), request.token);
      if (!inverted) return inverted;
      coverage = std::move(inverted);
    }
    if (layer.spatial_geometry) {
      if (!editing::validate_range_geometry(*layer.spatial_geometry)) return std::unexpected("range spatial geometry is invalid");
      narrow(*coverage, rasterize_range_geometry(width, height, *layer.spatial_geometry));
    }
    if (layer.spatial_mask) {
      auto spatial = load_range_spatial_mask(request.masks_folder, request.source_identity, *layer.spatial_mask,
                                             request.geometry, width, height, &scaled, request.token);
      if (!spatial) return spatial;
      narrow(*coverage, *spatial);
    }
    if (index + 1 == stack.ranges.size() && painted) {
      // Sizes must agree here, as narrowing alone would silently leave the surplus pixels
      // unlimited.
      if (painted->size() != coverage->size()) return std::unexpected("painted mask and range overlay dimensions differ");
      narrow(*coverage, *painted);
      painted.reset();
    }
    // Colour and depth layers may leave the amount out and then keep their full weight.
    if (layer.amount) {
      if (!finite_in(*layer.amount, 0, 1)) return std::unexpected("range effect amount is invalid");
      for (float& v : *coverage) v *= *layer.amount;
    }
    // Each layer pays for the whole canvas: three layers on 1000 x 1000 spend three million
    // pixels, on top of what was spent before this stage.
    if (!canvas.spend(std::uint64_t{width} * height)) {
      return std::unexpected("range mask visualization exceeds its pixel budget");
    }
    // The first layer is taken as it is and its combine mode is not used. Later ones are merged in
    // stack order.
    if (!accumulator) {
      accumulator = std::move(*coverage);
    } else {
      auto merged = combine_overlay_coverage(*accumulator, *coverage, layer.combine, request.token);
      if (!merged) return merged;
      accumulator = std::move(*merged);
    }
  }
  // A value is present because an empty stack was refused at the top and each pass of the loop
  // either returns or fills it.
  return std::move(*accumulator);
}

}  // namespace overlays
}  // namespace ambrisa::render

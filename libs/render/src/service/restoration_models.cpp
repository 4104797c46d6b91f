/*
 * Applies AI super-resolution to an RGBA image and checks whether RAW denoise can run. A plan is
 * drawn up first, fixing the factor, the strength and a possibly reduced input size. The image is
 * then resized to that input, enlarged conventionally where a blend or fallback needs it, and
 * passed to the model session. Model output is checked for size and mixed with the conventional
 * enlargement by strength and protection mask. Long steps poll the cancel token, and failures come
 * back as RapidError values.
 */
#include "ambrisa/render/restoration_models.hpp"

#include <algorithm>
#include <cmath>

#include "ambrisa/render/export_sizing.hpp"
#include "kernels/color_math.hpp"

namespace ambrisa::render {

namespace {

namespace ops = editing::operations;

// Strengths at or below this count as zero, so the model is neither required nor run.
constexpr float no_effect = 1.1920929e-7f;  // 2^-23

RapidError invalid_mask() { return RapidError{RapidErrorKind::InvalidMask, {}}; }

void convert_colours(std::vector<float>& pixels, float (*curve)(float)) {
  // Changes the three colour channels of each RGBA pixel and leaves alpha alone; the bound skips
  // an incomplete pixel at the end.
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) pixels[i + c] = curve(pixels[i + c]);
  }
}

std::uint32_t bounded_side(std::uint32_t side, double limit, double longer) {
  return static_cast<std::uint32_t>(std::max(std::round(double(side) * limit / longer), 1.0));
}

}  // namespace

std::optional<editing::ZevirRawDenoiseProfile> active_raw_denoise(const editing::ZevirEditDocument& document) {
  const ops::RawDenoise* last = nullptr;
  for (const auto& operation : document.operations) {
    if (const auto* denoise = std::get_if<ops::RawDenoise>(&operation)) last = denoise;
  }
  // Only the last RawDenoise counts, so a final one of strength 0 switches off earlier ones.
  // Writing the test as a negation also turns a NaN strength into none.
  if (!last || !(last->profile.strength > 0)) return std::nullopt;
  return last->profile;
}

std::expected<void, RapidError> check_raw_denoise(const editing::ZevirEditDocument& document,
                                                  const RestorationModels& models) {
  if (!active_raw_denoise(document)) return {};
  // A document without active denoise has already passed, so neither a model nor a mosaic source
  // is demanded of it.
  if (!models.raw_denoise) return std::unexpected(RapidError::preview(std::string(raw_denoise_model_missing)));
  if (document.source.input_stage != editing::PixelStage::raw_mosaic) {
    return std::unexpected(RapidError::preview("RAW denoise requires a RAW mosaic source"));
  }
  return {};
}

// Mixes other into image in place, alpha included. The share of image is (1 - mask) * amount: with
// mask 0.25 and amount 0.8 it keeps 0.6 and takes 0.4 from other. A mask of 1 yields other
// entirely, and no mask acts as 0 everywhere. Cancelling midway leaves image partly blended.
std::expected<void, RapidError> masked_blend(std::vector<float>& image, const std::vector<float>& other,
                                             const std::vector<float>* mask, float amount, const CancelToken* cancel) {
  if (image.size() != other.size() || image.size() % 4 != 0 || !std::isfinite(amount) || amount < 0 || amount > 1) {
    return std::unexpected(invalid_mask());
  }
  const std::size_t pixels = image.size() / 4;
  if (mask && mask->size() != pixels) return std::unexpected(invalid_mask());
  for (std::size_t p = 0; p < pixels; ++p) {
    if (p % 32768 == 0 && cancelled(cancel)) return std::unexpected(RapidError::cancelled());
    float m = mask ? (*mask)[p] : 0.0f;
    // Non-finite mask values become 0, since clamp would let a NaN through into the pixels.
    m = std::isfinite(m) ? std::clamp(m, 0.0f, 1.0f) : 0.0f;
    const float f = (1 - m) * amount;
    for (int c = 0; c < 4; ++c) {
      float& v = image[p * 4 + c];
      v = v * f + other[p * 4 + c] * (1 - f);
    }
  }
  return {};
}

std::expected<std::optional<std::vector<float>>, RapidError> resample_mask_bilinear(
    const std::vector<float>* mask, std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th,
    const CancelToken* cancel) {
  if (!mask) return std::optional<std::vector<float>>{};
  if (w == 0 || h == 0 || tw == 0 || th == 0 || mask->size() != std::size_t{w} * h) {
    return std::unexpected(invalid_mask());
  }
  std::vector<float> out(std::size_t{tw} * th);
  auto at = [&](std::int64_t x, std::int64_t y) {
    // Sampling outside the mask repeats its edge; the signed type is needed because the first
    // sample can start at -1.
    x = std::clamp<std::int64_t>(x, 0, w - 1), y = std::clamp<std::int64_t>(y, 0, h - 1);
    return (*mask)[std::size_t(y) * w + std::size_t(x)];
  };
  for (std::uint32_t i = 0; i < th; ++i) {
    if (i % 32 == 0 && cancelled(cancel)) return std::unexpected(RapidError::cancelled());
    // The halves align pixel centres rather than corners. Enlarging a row {0, 1} to four samples
    // reads positions -0.25, 0.25, 0.75 and 1.25, giving 0, 0.25, 0.75 and 1.
    const double sy = (i + 0.5) * h / th - 0.5;
    const double y0 = std::floor(sy), fy = sy - y0;
    for (std::uint32_t j = 0; j < tw; ++j) {
      const double sx = (j + 0.5) * w / tw - 0.5;
      const double x0 = std::floor(sx), fx = sx - x0;
      const auto xi = std::int64_t(x0), yi = std::int64_t(y0);
      const double top = at(xi, yi) * (1 - fx) + at(xi + 1, yi) * fx;
      const double bottom = at(xi, yi + 1) * (1 - fx) + at(xi + 1, yi + 1) * fx;
      out[std::size_t{i} * tw + j] = std::clamp(float(top * (1 - fy) + bottom * fy), 0.0f, 1.0f);
    }
  }
  return std::optional<std::vector<float>>{std::move(out)};
}

std::expected<std::optional<SuperResolutionPlan>, RapidError> plan_super_resolution(
    const editing::ZevirEditDocument& document, std::uint32_t width, std::uint32_t height,
    ZevirPreviewQuality quality, bool session_present) {
  const ops::Detail* last = nullptr;
  for (const auto& operation : document.operations) {
    if (const auto* detail = std::get_if<ops::Detail>(&operation)) last = detail;
  }
  if (!last || !(last->super_resolution > 0)) return std::nullopt;
  SuperResolutionPlan plan;
  plan.factor = last->super_resolution > 50 ? 4 : 2;
  plan.strength = last->super_resolution_strength;
  plan.input_width = width, plan.input_height = height;
  if (quality == ZevirPreviewQuality::Full) {
    // Exactly 25,000,000 pixels still pass. Full quality refuses larger input instead of shrinking
    // it.
    if (std::uint64_t{width} * height >= 25'000'001) {
      return std::unexpected(RapidError::preview(
          "full AI super-resolution is limited to 25 megapixels; use an interactive preview or a bounded source"));
    }
  } else if (const std::uint32_t longer = std::max(width, height); longer > 2048) {
    // Limits the longer side and keeps the proportions: 6000x4000 becomes 2048x1365. bounded_side
    // never returns less than 1.
    plan.input_width = bounded_side(width, 2048, longer);
    plan.input_height = bounded_side(height, 2048, longer);
  }
  // Without a session, a strength of about zero is still accepted, and apply_super_resolution then
  // only resizes.
  if (plan.strength > no_effect && !session_present) {
    return std::unexpected(RapidError::preview(std::string(super_resolution_model_missing)));
  }
  // Keeps each output side below 2^31, so the 32-bit products tw and th in apply_super_resolution
  // cannot wrap.
  if (std::uint64_t{plan.input_width} * plan.factor >= (std::uint64_t{1} << 31) ||
      std::uint64_t{plan.input_height} * plan.factor >= (std::uint64_t{1} << 31)) {
    return std::unexpected(RapidError{RapidErrorKind::InvalidPreviewRequest, {}});
  }
  return plan;
}

std::expected<RgbaImage, RapidError> apply_super_resolution(RgbaImage image, const SuperResolutionInputs& in) {
  auto planned = plan_super_resolution(*in.document, image.width, image.height, in.quality, in.session != nullptr);
  if (!planned) return std::unexpected(planned.error());
  // No plan means super-resolution is off, and the image goes back unchanged.
  if (!*planned) return image;
  const SuperResolutionPlan plan = **planned;
  if (plan.input_width != image.width || plan.input_height != image.height) {
    auto bounded = resize_preview_image(image, plan.input_width, plan.input_height);
    if (!bounded) return std::unexpected(bounded.error());
    image = std::move(*bounded);
  }
  const std::uint32_t tw = image.width * plan.factor, th = image.height * plan.factor;
  const bool model = plan.strength > no_effect && in.session;
  std::optional<RgbaImage> conventional;
  // The conventional enlargement is skipped only when the model result would fully replace it:
  // full strength, no mask and a model to run. It must be made before the conversion below, which
  // overwrites image with display values while the blend needs linear ones.
  if (!(plan.strength >= 1 && !in.protection && model)) {
    auto resized = resize_preview_image(image, tw, th);
    if (!resized) return std::unexpected(resized.error());
    conventional = std::move(*resized);
  }
  if (!model) return std::move(*conventional);

  const bool display = in.session->takes_display_referred();
  if (display) convert_colours(image.pixels, kernels::srgb_from_linear);
  if (cancelled(in.cancel)) return std::unexpected(RapidError::cancelled());
  auto upscaled = in.session->upscale(image, plan.factor, in.cancel);
  if (!upscaled) {
    // A session that stops because of the token may report its own error, so cancellation is
    // checked first to return the right kind.
    if (cancelled(in.cancel)) return std::unexpected(RapidError::cancelled());
    return std::unexpected(RapidError::preview(std::move(upscaled.error())));
  }
  if (display) convert_colours(upscaled->pixels, kernels::linear_from_srgb);
  if (cancelled(in.cancel)) return std::unexpected(RapidError::cancelled());
  // The blend below indexes both buffers alike, so a wrong size has to be caught before it.
  if (upscaled->width != tw || upscaled->height != th || upscaled->pixels.size() != std::size_t{tw} * th * 4) {
    return std::unexpected(RapidError::preview("super-resolution output dimensions do not match the selected factor"));
  }
  if (conventional) {
    // The protection mask must match the image after any reduction to the planned input size;
    // another size gives InvalidMask.
    auto mask = resample_mask_bilinear(in.protection, image.width, image.height, tw, th, in.cancel);
    if (!mask) return std::unexpected(mask.error());
    // masked_blend rejects amounts outside 0 to 1, so a strength above 1 is limited here.
    const float amount = std::clamp(plan.strength, 0.0f, 1.0f);
    if (auto blended = masked_blend(upscaled->pixels, conventional->pixels, *mask ? &**mask : nullptr, amount,
                                    in.cancel);
        !blended) {
      return std::unexpected(blended.error());
    }
  }
  return std::move(*upscaled);
}

}  // namespace ambrisa::render

/*
 * Applies depth relighting, portrait retouching, sky replacement and generated patches to an RGBA
 * float image in place, changing colour and leaving the image's alpha alone. Each operation first
 * checks its parameters and buffer sizes, then works through the rows, blending by an optional
 * per-pixel mask. A refused check leaves the image untouched, but a cancellation part-way keeps
 * the rows already processed, so a caller that needs the original must hold a copy. No state is
 * kept between calls.
 */
#include "ambrisa/render/region_operations.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "ambrisa/render/projective.hpp"
#include "kernels/color_math.hpp"

namespace ambrisa::render {

namespace {

using kernels::luminance;
using Failure = std::unexpected<std::string>;

// Rows processed between two looks at the cancel token. Row 0 is included, so a call cancelled
// beforehand changes no pixel.
constexpr std::uint32_t check_rows = 32;

bool in(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

// Width is widened before multiplying, so a 70000 x 70000 image gives 4.9 billion where a 32-bit
// product would wrap.
std::size_t pixel_count(const RgbaImage& image) { return std::size_t{image.width} * image.height; }
// Surplus floats after the last pixel are accepted, and an image with a zero side passes. Callers
// that need real pixels test the sides themselves.
bool whole(const RgbaImage& image) { return image.pixels.size() / 4 >= pixel_count(image); }

bool all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The mask weight of pixel i: 1 without a mask.
float weight(const std::vector<float>* mask, std::size_t i) { return mask ? std::clamp((*mask)[i], 0.0f, 1.0f) : 1.0f; }

// Mean of the (2r + 1)^2 neighbourhood of each pixel's colour, edges
// clamped, from running sums over rows then columns.
std::vector<float> box_mean(const RgbaImage& image, std::uint32_t r) {
  // Two one-dimensional passes replace the square window: with r = 2 each channel reads 5 + 5
  // samples instead of 25. Alpha is dropped, so the result has three floats per pixel and is
  // indexed by i * 3. Both sides must be nonzero, since w - 1 and h - 1 would otherwise wrap.
  const std::uint32_t w = image.width, h = image.height;
  std::vector<float> rows(std::size_t{w} * h * 3), out(rows.size());
  const float n = float(2 * r + 1);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (std::int64_t k = -std::int64_t(r); k <= std::int64_t(r); ++k) {
          // Border pixels are repeated to fill the window: at x = 0 with r = 2 the columns read
          // are 0, 0, 0, 1, 2. The 64-bit k keeps x + k signed, so it can go below zero before the
          // clamp.
          const auto xx = std::clamp<std::int64_t>(x + k, 0, w - 1);
          sum += image.pixels[(std::size_t{y} * w + std::size_t(xx)) * 4 + c];
        }
        rows[(std::size_t{y} * w + x) * 3 + c] = float(sum / n);
      }
    }
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (std::int64_t k = -std::int64_t(r); k <= std::int64_t(r); ++k) {
          const auto yy = std::clamp<std::int64_t>(y + k, 0, h - 1);
          // Averages the row means, not the image. Each pass divides by 2r + 1, which together
          // gives the full window's divisor.
          sum += rows[(std::size_t(yy) * w + x) * 3 + c];
        }
        out[(std::size_t{y} * w + x) * 3 + c] = float(sum / n);
      }
    }
  }
  return out;
}

// A factor of 0 gives grey, 1 changes nothing, and above 1 pushes the channels further from grey.
void saturate_about_luminance(float* p, float factor) {
  const float y = luminance(p[0], p[1], p[2]);
  for (int c = 0; c < 3; ++c) p[c] = y + (p[c] - y) * factor;
}

}  // namespace

std::expected<void, std::string> apply_depth_relight(RgbaImage& image, const std::vector<float>& depth,
                                                     const std::vector<float>* mask,
                                                     const std::optional<std::array<float, 4>>& viewport,
                                                     const DepthRelightParams& p, const CancelToken* cancel) {
  // The viewport is origin x, y followed by width and height, as fractions of the full frame.
  // Without one the image is taken as the whole frame.
  std::array<float, 4> view{0, 0, 1, 1};
  if (viewport) {
    view = *viewport;
    // The small allowance on the far edges admits rectangles whose origin and size add up to just
    // over 1 through float rounding.
    const bool valid = in(view[0], 0, 1) && in(view[1], 0, 1) && in(view[2], 0, 1) && in(view[3], 0, 1) &&
                       view[2] > 0 && view[3] > 0 && view[0] + view[2] <= 1 + 1e-6f && view[1] + view[3] <= 1 + 1e-6f;
    if (!valid) return Failure("depth relight viewport is invalid");
  }
  const std::size_t n = pixel_count(image);
  if (!whole(image) || depth.size() != n) return Failure("depth map dimensions do not match the image");
  if (!all_finite(depth)) return Failure("depth map contains non-finite values");
  const bool params_valid = (!p.radius || in(*p.radius, 0.01f, 2)) && in(p.amount, 0, 1) && in(p.softness, 0, 1) &&
                            std::all_of(p.light_position.begin(), p.light_position.end(),
                                        [](float v) { return in(v, 0, 1); }) &&
                            in(p.warmth_near, -1, 1) && in(p.warmth_far, -1, 1) && in(p.brightness_near, -1, 1) &&
                            in(p.brightness_far, -1, 1);
  if (!params_valid) return Failure("depth relight parameters are invalid");
  // Mask values outside 0 to 1 are accepted because weight clamps them. NaN would survive the
  // clamp and spread into the pixels, so it is refused.
  if (mask && (mask->size() != n || !all_finite(*mask))) return Failure("depth relight mask dimensions or values are invalid");
  // Softness scales the radius by 0.5 to 1.5. The smallest valid radius, 0.01, still gives 0.005,
  // so the division by s squared below cannot hit zero.
  const double s = double(p.radius.value_or(0.5f)) * (0.5 + p.softness);
  const double a = p.amount;
  const auto& light = p.light_position;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (y % check_rows == 0 && cancelled(cancel)) return Failure("depth relight cancelled");
    // Pixel centres are mapped through the viewport, so a crop is lit as the same part of the full
    // frame would be. With height 100 and a viewport starting at 0.5 with size 0.5, row 0 lands at
    // 0.5025.
    const double v = view[1] + (y + 0.5) / image.height * view[3];
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::size_t i = std::size_t{y} * image.width + x;
      const float m = weight(mask, i);
      if (m <= 0) continue;
      const double u = view[0] + (x + 0.5) / image.width * view[2];
      const double d = std::clamp(depth[i], 0.0f, 1.0f);
      const double dist2 = (u - light[0]) * (u - light[0]) + (v - light[1]) * (v - light[1]) +
                           (d - light[2]) * (d - light[2]);
      // Gaussian falloff: 1 at the light, about 0.61 at distance s. It blends the far settings
      // toward the near ones.
      const double near = std::exp(-dist2 / (2 * s * s));
      const double brightness = p.brightness_far + (p.brightness_near - p.brightness_far) * near;
      const double warmth = p.warmth_far + (p.warmth_near - p.warmth_far) * near;
      // Brightness acts in stops, so amount 1 and brightness 1 double the colour. At amount 0 all
      // three gains are 1.
      const double gain = std::exp2(a * brightness);
      // Warmth moves red and blue in opposite directions by up to 20 percent and leaves green to
      // the brightness gain alone.
      const double gains[3] = {gain * (1 + 0.2 * a * warmth), gain, gain * (1 - 0.2 * a * warmth)};
      float* px = &image.pixels[i * 4];
      for (int c = 0; c < 3; ++c) px[c] = float(px[c] + (px[c] * gains[c] - px[c]) * m);
    }
  }
  return {};
}

std::expected<void, std::string> apply_portrait_retouch(RgbaImage& image, const std::vector<float>* mask,
                                                        const PortraitRetouchParams& p, const CancelToken* cancel) {
  const bool percent = in(p.skin_smoothing, 0, 100) && in(p.skin_texture, 0, 100) && in(p.shine_removal, 0, 100) &&
                       in(p.blemish_removal, 0, 100) && in(p.eye_strength, 0, 100) && in(p.teeth_strength, 0, 100) &&
                       in(p.face_brightening, 0, 100) && in(p.face_slimming, 0, 100) &&
                       in(p.body_adjustment, 0, 100) && in(p.body_contour, 0, 100);
  if (!percent || !in(p.body_shape, -100, 100) || !in(p.body_contour_focus, 0.25f, 0.8f)) {
    return Failure("portrait retouch parameters are invalid");
  }
  // Empty images are refused here because box_mean needs at least one row and one column.
  if (image.width == 0 || image.height == 0 || !whole(image)) return Failure("portrait source crop dimensions are invalid");
  const std::size_t n = pixel_count(image);
  if (mask && mask->size() != n) return Failure("portrait mask dimensions do not match the image");
  if (mask && !all_finite(*mask)) return Failure("portrait mask contains non-finite values");
  // Texture holds back up to half of the smoothing: smoothing 80 with texture 50 gives 0.8 * 0.75
  // = 0.6.
  const float smooth = p.skin_smoothing / 100 * (1 - p.skin_texture / 200);
  const float blemish = p.blemish_removal / 100;
  std::vector<float> near, wide;
  // Both blurs are taken before the loop because it overwrites pixels that later neighbours would
  // need. Each stays empty when its strength is zero, so the loop must test the same strength
  // before indexing it.
  if (smooth > 0) near = box_mean(image, 2);
  if (blemish > 0) wide = box_mean(image, 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (y % check_rows == 0 && cancelled(cancel)) return Failure("portrait retouch cancelled");
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::size_t i = std::size_t{y} * image.width + x;
      const float m = weight(mask, i);
      if (m <= 0) continue;
      float* px = &image.pixels[i * 4];
      if (smooth > 0) {
        for (int c = 0; c < 3; ++c) px[c] += (near[i * 3 + c] - px[c]) * smooth * m;
      }
      // Only pixels darker than their wider surroundings are pulled toward the mean, so bright
      // detail stays. The test sees the colour after smoothing.
      if (blemish > 0 && luminance(px[0], px[1], px[2]) < luminance(wide[i * 3], wide[i * 3 + 1], wide[i * 3 + 2])) {
        for (int c = 0; c < 3; ++c) px[c] += (wide[i * 3 + c] - px[c]) * blemish * m;
      }
      if (const float y_own = luminance(px[0], px[1], px[2]); p.shine_removal > 0 && y_own > 0.75f) {
        // Compresses only the part above 0.75: luminance 0.95 with shine removal 50 drops to 0.85.
        // All channels are then scaled by one factor, which keeps their ratios, and the threshold
        // rules out division by zero.
        const float lowered = 0.75f + (y_own - 0.75f) * (1 - p.shine_removal / 100);
        const float k = 1 + (lowered / y_own - 1) * m;
        for (int c = 0; c < 3; ++c) px[c] *= k;
      }
      const float lift = 1 + 0.5f * p.face_brightening / 100 * m;
      for (int c = 0; c < 3; ++c) px[c] *= lift;
      // The teeth step removes up to half the saturation and the eye step adds up to 30 percent.
      // Both use the same mask, and the second works on the result of the first.
      if (p.teeth_strength > 0) saturate_about_luminance(px, 1 - 0.5f * p.teeth_strength / 100 * m);
      if (p.eye_strength > 0) saturate_about_luminance(px, 1 + 0.3f * p.eye_strength / 100 * m);
    }
  }
  return {};
}

std::expected<void, std::string> apply_sky_replacement(RgbaImage& image, const std::vector<float>* mask,
                                                       const RgbaImage& sky, const SkyReplacementParams& p,
                                                       const CancelToken* cancel) {
  const bool valid = in(p.horizon, 0, 1) && in(p.rotation_degrees, -360, 360) && in(p.scale, 0.01f, 100) &&
                     in(p.relight, 0, 1) && in(p.reflection, 0, 1) && in(p.edge_refinement, 0, 1) &&
                     in(p.edge_decontamination, 0, 1) && in(p.strength, 0, 1) && in(p.environment_light, 0, 1) &&
                     in(p.environment_warmth, 0, 1) && in(p.environment_tint, -1, 1) && in(p.offset_x, -1, 1) &&
                     in(p.offset_y, -1, 1);
  if (!valid) return Failure("sky replacement parameters are invalid");
  if (sky.width == 0 || sky.height == 0 || !whole(sky)) return Failure("sky image dimensions are empty");
  const std::size_t n = pixel_count(image);
  if (!whole(image) || (mask && mask->size() != n)) return Failure("sky mask dimensions do not match the image");
  if (mask && !all_finite(*mask)) return Failure("sky mask contains non-finite values");
  const double W = image.width, H = image.height;
  const double fit_x = W / sky.width, fit_y = H / sky.height;
  // Cover takes the larger ratio so the sky fills both sides; other modes take the smaller so it
  // fits inside. For a 200 x 100 image and a 100 x 100 sky these are 2 and 1.
  const double fit = p.fit_mode == editing::ZevirSkyFitMode::cover ? std::max(fit_x, fit_y) : std::min(fit_x, fit_y);
  const double bw = sky.width * fit * p.scale, bh = sky.height * fit * p.scale;
  // Before rotation and offset, the sky's bottom edge sits on the horizon. With H = 100, horizon
  // 0.5 and bh = 60, the centre is at 20 and the sky spans -10 to 50.
  const double cx = W / 2 + p.offset_x * W, cy = p.horizon * H + p.offset_y * H - bh / 2;
  // The negated comparisons also catch NaN. A near-zero size must stop here because the loop
  // divides by bw and bh.
  if (!std::isfinite(bw) || !std::isfinite(bh) || !(bw > 1e-6) || !(bh > 1e-6) || !std::isfinite(cy)) {
    return Failure("sky replacement position is invalid");
  }
  // The sky's mean colour lights the foreground.
  double mean[3] = {0, 0, 0}, seen = 0;
  for (std::size_t i = 0; i < pixel_count(sky); ++i) {
    const float* s = &sky.pixels[i * 4];
    // Transparent and non-finite sky pixels are left out, as a single NaN would spoil the mean.
    // The rest count equally, whatever their alpha.
    if (!(s[3] > 0) || !std::isfinite(s[0] + s[1] + s[2])) continue;
    for (int c = 0; c < 3; ++c) mean[c] += s[c];
    seen += 1;
  }
  double gains[3] = {1, 1, 1};
  if (seen > 0) {
    for (double& c : mean) c /= seen;
    const double y = luminance(float(mean[0]), float(mean[1]), float(mean[2]));
    if (y > 1e-6) {
      // Dividing by luminance keeps the sky's tint and discards its brightness. A channel mean of
      // 0.8 over luminance 0.5, at environment light 0.5, gives 1 + 0.5 * 0.6 = 1.3. A nearly
      // black sky leaves the gains at 1.
      for (int c = 0; c < 3; ++c) gains[c] = 1 + p.environment_light * (mean[c] / y - 1);
    }
  }
  gains[0] *= 1 + 0.2 * p.environment_warmth, gains[2] *= 1 - 0.2 * p.environment_warmth;
  gains[1] *= 1 - 0.2 * p.environment_tint;
  // The sign is reversed because the loop maps image pixels back into the sky, the inverse of
  // turning the sky itself.
  const double angle = -double(p.rotation_degrees) * std::numbers::pi / 180;
  const double cs = std::cos(angle), sn = std::sin(angle);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (y % check_rows == 0 && cancelled(cancel)) return Failure("sky replacement cancelled");
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::size_t i = std::size_t{y} * image.width + x;
      float* px = &image.pixels[i * 4];
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const double u = (dx * cs - dy * sn) / bw + 0.5, v = (dx * sn + dy * cs) / bh + 0.5;
      // Outside the sky rectangle the weight stays zero, so the pixel is still relit but receives
      // no sky.
      float w = 0;
      std::array<float, 4> s{};
      if (u >= 0 && u <= 1 && v >= 0 && v <= 1) {
        // The half-pixel shift turns positions into pixel indices: for an unscaled, unrotated,
        // centred sky, image column x reads sky column x exactly.
        s = sample_rgba_bilinear_clamped(sky, float(u * sky.width - 0.5), float(v * sky.height - 0.5));
        w = weight(mask, i) * p.strength * std::clamp(s[3], 0.0f, 1.0f);
      }
      for (int c = 0; c < 3; ++c) {
        // Relighting ignores the mask and reaches the whole image. The sky is then mixed over the
        // relit colour, so its own pixels are not tinted.
        const float relit = float(px[c] * (1 + (gains[c] - 1) * p.relight));
        px[c] = relit + (s[c] - relit) * w;
      }
    }
  }
  return {};
}

// Colours are scanned before alpha, so a patch with both problems reports the colour one.
std::expected<void, std::string> check_patch_pixels_finite(const RgbaImage& patch) {
  for (std::size_t i = 0; i + 3 < patch.pixels.size(); i += 4) {
    if (!std::isfinite(patch.pixels[i]) || !std::isfinite(patch.pixels[i + 1]) || !std::isfinite(patch.pixels[i + 2])) {
      return Failure("generated patch contains non-finite pixels");
    }
  }
  for (std::size_t i = 3; i < patch.pixels.size(); i += 4) {
    if (!std::isfinite(patch.pixels[i])) return Failure("generated patch alpha contains non-finite values");
  }
  return {};
}

std::expected<void, std::string> apply_generated_patch(RgbaImage& image, const std::vector<float>* mask,
                                                       const RgbaImage& patch, float strength,
                                                       const CancelToken* cancel) {
  if (!in(strength, 0, 1)) return Failure("generated patch strength must be between zero and one");
  const std::size_t n = pixel_count(image);
  // The patch is not resampled: it must have exactly the image's width and height, since one index
  // serves both.
  if (!whole(image) || (mask && mask->size() != n) || patch.width != image.width || patch.height != image.height ||
      !whole(patch)) {
    return Failure("generated patch mask dimensions do not match the image");
  }
  if (mask && !all_finite(*mask)) return Failure("generated patch mask contains non-finite values");
  // The whole patch is checked, even where the mask is zero. The returned text is replaced, so an
  // alpha failure reads the same as a colour failure here.
  if (auto finite = check_patch_pixels_finite(patch); !finite) return Failure("generated patch contains non-finite pixels");
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (y % check_rows == 0 && cancelled(cancel)) return Failure("generated patch cancelled");
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::size_t i = std::size_t{y} * image.width + x;
      const float* q = &patch.pixels[i * 4];
      // Strength, patch alpha and mask multiply: 0.8 * 0.5 * 0.5 moves the pixel 0.2 of the way to
      // the patch.
      const float w = strength * std::clamp(q[3], 0.0f, 1.0f) * weight(mask, i);
      float* px = &image.pixels[i * 4];
      for (int c = 0; c < 3; ++c) px[c] += (q[c] - px[c]) * w;
    }
  }
  return {};
}

}  // namespace ambrisa::render

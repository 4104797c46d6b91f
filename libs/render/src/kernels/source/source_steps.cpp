/*
 * Turns developed RAW pixels into adjusted ones: colour profile, white balance, denoise
 * preparation and blending, cropping, lens distortion, rotation and sRGB encoding. The functions
 * keep no shared state, so the caller alone decides their order. Pixels are interleaved groups of
 * four floats, and the profile, white balance and sRGB steps leave the fourth value as it is. A
 * step that can refuse its input tests it before the first write, so the two that work in place
 * leave the span unchanged on failure.
 */
#include "ambrisa/render/source_steps.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "ambrisa/render/resampling_warps.hpp"
#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Not negative counts -0 as passing.
bool noise_value_valid(float v) { return std::isfinite(v) && !(v < 0.0f) && v <= 1.0f; }

}  // namespace

// The weight is linear in 1/t, not in t: with a primary of 2500 and an alternate of 5000, a
// temperature of 3333 gives about 0.5 and 3750 about 0.67. Beyond either end the clamp holds the
// nearer matrix. Without a usable pair of temperatures the primary matrix is returned alone.
Matrix3x3 camera_profile_matrix(const CameraProfileColor& p, float t) {
  if (!p.alternate_matrix || !p.primary_temperature_kelvin || !p.alternate_temperature_kelvin) return p.matrix;
  const float tp = *p.primary_temperature_kelvin, ta = *p.alternate_temperature_kelvin;
  // Two nearly equal temperatures would bring the divisor of the weight to zero or close to it.
  if (!finite_positive(tp) || !finite_positive(ta) || !finite_positive(t) || std::abs(tp - ta) < 0.001f) {
    return p.matrix;
  }
  const float w = kernels::clamp01((1.0f / t - 1.0f / tp) / (1.0f / ta - 1.0f / tp));
  Matrix3x3 m;
  for (int i = 0; i < 9; ++i) m[i] = (*p.alternate_matrix)[i] * w + p.matrix[i] * (1.0f - w);
  return m;
}

std::expected<std::vector<float>, RapidError> apply_camera_profile(std::vector<float> pixels, std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   const CameraProfileColor& profile,
                                                                   float temperature_kelvin) {
  // The buffer may hold more than the frame needs; the surplus is not carried into the result,
  // which has exactly this many values.
  const std::uint64_t values = std::uint64_t{width} * height * 4;
  if (values > pixels.size()) return std::unexpected(RapidError::preview("camera profile pixel dimensions are invalid"));
  const Matrix3x3 m = camera_profile_matrix(profile, temperature_kelvin);
  const float bias = std::min(std::max(profile.exposure_bias, -8.0f), 8.0f);
  const float gain = profile.exposure_bias > 8.0f ? 256.0f : std::exp2(bias);
  const float s = kernels::clamp01(profile.strength);
  std::vector<float> out(values);
  for (std::size_t i = 0; i < values; i += 4) {
    const float r = pixels[i], g = pixels[i + 1], b = pixels[i + 2];
    const float mapped[3] = {std::max((m[0] * r + m[1] * g + m[2] * b) * gain, 0.0f),
                             std::max((m[3] * r + m[4] * g + m[5] * b) * gain, 0.0f),
                             std::max((m[6] * r + m[7] * g + m[8] * b) * gain, 0.0f)};
    // The zero stands first on purpose for NaN: std::max returns its first argument when the
    // comparison fails, so a NaN colour comes out as 0.
    for (int c = 0; c < 3; ++c) out[i + c] = std::max(0.0f, pixels[i + c] + s * (mapped[c] - pixels[i + c]));
    out[i + 3] = pixels[i + 3];
  }
  return out;
}

// All four multipliers must be finite and not negative, though only the first three are applied.
// An empty span passes.
std::expected<void, RapidError> apply_camera_white_balance(std::span<float> pixels, std::array<float, 4> m) {
  const bool valid = std::all_of(m.begin(), m.end(), [](float v) { return std::isfinite(v) && !(v < 0.0f); });
  if (!valid || pixels.size() % 4 != 0) return std::unexpected(RapidError::preview("RAW camera white balance is invalid"));
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] *= m[0], pixels[i + 1] *= m[1], pixels[i + 2] *= m[2];
  }
  return {};
}

std::expected<void, RapidError> blend_raw_denoise(std::span<float> baseline, std::span<const float> denoised,
                                                  float s) {
  if (baseline.size() != denoised.size() || baseline.size() % 4 != 0 || !std::isfinite(s) || s < 0.0f || s > 1.0f) {
    return std::unexpected(RapidError::preview("RAW denoise blend inputs are invalid"));
  }
  // The fourth channel is blended like the colours. With s = 0.25, a baseline of 0.8 and a
  // denoised 0.4 give 0.1 + 0.6 = 0.7.
  for (std::size_t i = 0; i < baseline.size(); ++i) baseline[i] = denoised[i] * s + baseline[i] * (1.0f - s);
  return {};
}

// Matching counts are copied. Otherwise each of the n channels gets the mean, so {0.01, 0.02,
// 0.03, 0.02} for n = 3 becomes three times 0.02. With no values at all, a small default stands
// in.
std::vector<float> resample_channel_values(std::span<const float> values, std::uint8_t n) {
  if (values.size() == n) return {values.begin(), values.end()};
  if (values.empty()) return std::vector<float>(n, 0.0001f);
  // Negative zero is the neutral start of a float sum: values that are all -0 keep their sign,
  // which a start of +0 would lose.
  float sum = -0.0f;
  for (float v : values) sum += v;
  const float mean = sum / static_cast<float>(values.size());
  const bool positive_zero = mean == 0.0f && !std::signbit(mean);
  return std::vector<float>(n, positive_zero ? 0.0f : mean);
}

// The profile is copied, given the detected CFA layout, and has its noise lists brought to the
// channel count. The checks come last because they must judge the fitted lists, not the ones
// passed in.
std::expected<RawDenoiseProfile, RapidError> fit_raw_denoise_profile(const RawDenoiseProfile& profile,
                                                                     CfaLayout layout, std::uint8_t pattern_width,
                                                                     std::uint8_t pattern_height,
                                                                     std::uint8_t channels) {
  RawDenoiseProfile fitted = profile;
  fitted.cfa_layout = layout;
  fitted.cfa_width = pattern_width;
  fitted.cfa_height = pattern_height;
  fitted.noise_a = resample_channel_values(profile.noise_a, channels);
  fitted.noise_b = resample_channel_values(profile.noise_b, channels);
  const auto id = trimmed(fitted.profile_id);
  // The length limit counts the untrimmed id, while a blank id is found on the trimmed one. Zero
  // channels fail here through the empty noise list, and more than 16 fail through its size.
  const bool valid = std::isfinite(fitted.strength) && fitted.strength >= 0.0f && fitted.strength <= 1.0f &&
                     !id.empty() && fitted.profile_id.size() <= 160 && fitted.iso_min >= 1 &&
                     fitted.iso_min <= fitted.iso_max && !trimmed(fitted.model_profile).empty() &&
                     fitted.noise_a.size() == fitted.noise_b.size() && !fitted.noise_a.empty() &&
                     fitted.noise_a.size() <= 16 &&
                     std::all_of(fitted.noise_a.begin(), fitted.noise_a.end(), noise_value_valid) &&
                     std::all_of(fitted.noise_b.begin(), fitted.noise_b.end(), noise_value_valid);
  if (!valid) return std::unexpected(RapidError::preview("RAW denoise profile is invalid for the detected CFA input"));
  return fitted;
}

std::expected<RgbaImage, RapidError> crop_raw_denoise_frame(const RgbaImage& frame, const PixelRect& c) {
  // The sums are 64-bit, since x + width in 32 bits could wrap round and pass the bounds test.
  const std::uint64_t right = std::uint64_t{c.x} + c.width, bottom = std::uint64_t{c.y} + c.height;
  if (c.width == 0 || c.height == 0 || right > frame.width || bottom > frame.height) {
    return std::unexpected(RapidError::preview("RAW denoise crop lies outside the developed frame"));
  }
  // The row copies below rely on the buffer really holding width * height * 4 values, which the
  // stated dimensions alone do not prove.
  if (std::uint64_t{frame.width} * 4 * frame.height > frame.pixels.size()) {
    return std::unexpected(RapidError::preview("RAW denoise crop source dimensions are invalid"));
  }
  RgbaImage out{c.width, c.height, {}};
  out.pixels.reserve(std::size_t{c.width} * c.height * 4);
  for (std::uint32_t y = c.y; y < bottom; ++y) {
    const auto first = frame.pixels.begin() + (std::size_t{y} * frame.width + c.x) * 4;
    out.pixels.insert(out.pixels.end(), first, first + std::size_t{c.width} * 4);
  }
  return out;
}

RgbaImage apply_lens_distortion(const RgbaImage& image, float amount) {
  if (std::abs(amount) < kernels::kNoEffect) return image;
  // Amounts from -100 to 100 become warp strengths from -0.35 to 0.35; 40 gives 0.14.
  return radial_distortion_warp(image, 0.35f * std::clamp(amount, -100.0f, 100.0f) / 100.0f);
}

RgbaImage rotate_image(const RgbaImage& image, float degrees) { return rotate_rgba_degrees(image, degrees); }

RgbaImage encode_srgb_copy(const RgbaImage& image) {
  RgbaImage out = image;
  for (std::size_t i = 0; i + 4 <= out.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      const float v = out.pixels[i + c];
      if (!std::isfinite(v)) {
        out.pixels[i + c] = 0.0f;
        continue;
      }
      // In double, so that 1 encodes to exactly 1.
      const double x = kernels::clamp01(v);
      // Dark values take the straight segment and the rest the power curve; 0.5 encodes to about
      // 0.735.
      out.pixels[i + c] = static_cast<float>(x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 0.41666666) - 0.055);
    }
  }
  return out;
}

}  // namespace ambrisa::render

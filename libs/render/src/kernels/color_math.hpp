#pragma once

// Small single-precision helpers shared by the CPU kernels.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ambrisa::render::kernels {

// A strength of at most 2^-23 counts as no effect.
inline constexpr float kNoEffect = 1.1920929e-7f;
inline constexpr float kSmallestNormal = 1.1754944e-38f;

inline float luminance(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

inline float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// u^2 (3 - 2u) with u = clamp((v - e0) / (e1 - e0), 0, 1).
inline float smoothstep(float e0, float e1, float v) {
  const float u = clamp01((v - e0) / (e1 - e0));
  return u * u * (3.0f - 2.0f * u);
}

// Stored CPU results are finite or zero, and never negative.
inline float finite_or_zero(float v) { return std::isfinite(v) ? std::max(v, 0.0f) : 0.0f; }

inline float srgb_from_linear(float v) {
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

inline float linear_from_srgb(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

// Hue in [0, 1) of an RGB colour, 0 for a chroma of at most 1e-6.
inline float hue_of(float r, float g, float b) {
  const float hi = std::max({r, g, b}), lo = std::min({r, g, b});
  const float delta = hi - lo;
  if (!(delta > 1e-6f)) return 0.0f;
  float h6;
  if (hi == r) {
    h6 = (g - b) / delta;
  } else if (hi == g) {
    h6 = (b - r) / delta + 2.0f;
  } else {
    h6 = (r - g) / delta + 4.0f;
  }
  float hue = std::fmod(h6 / 6.0f, 1.0f);
  if (hue < 0.0f) hue += 1.0f;
  return hue;
}

// Clamped pixel access for neighbourhood kernels.
struct ClampedImage {
  const float* pixels;
  std::int64_t width, height;
  const float* at(std::int64_t x, std::int64_t y) const {
    x = std::clamp<std::int64_t>(x, 0, width - 1);
    y = std::clamp<std::int64_t>(y, 0, height - 1);
    return pixels + (y * width + x) * 4;
  }
  float luma(std::int64_t x, std::int64_t y) const {
    const float* p = at(x, y);
    return luminance(p[0], p[1], p[2]);
  }
  // Scharr gradient magnitude of the luminance over the 3 x 3 neighbourhood.
  float scharr(std::int64_t x, std::int64_t y) const {
    const float gx = 3 * luma(x + 1, y - 1) + 10 * luma(x + 1, y) + 3 * luma(x + 1, y + 1) - 3 * luma(x - 1, y - 1) -
                     10 * luma(x - 1, y) - 3 * luma(x - 1, y + 1);
    const float gy = 3 * luma(x - 1, y + 1) + 10 * luma(x, y + 1) + 3 * luma(x + 1, y + 1) - 3 * luma(x - 1, y - 1) -
                     10 * luma(x, y - 1) - 3 * luma(x + 1, y - 1);
    return std::sqrt(gx * gx + gy * gy);
  }
};

}  // namespace ambrisa::render::kernels

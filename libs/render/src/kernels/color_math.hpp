#pragma once

// Small single-precision helpers shared by the CPU kernels.

#include <algorithm>
#include <cmath>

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

}  // namespace ambrisa::render::kernels

#pragma once

// The per-pixel chain of a local adjustment: for a pixel p under a mask the
// render stores p + (q - p) w, where q comes from these four steps.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "ambrisa/render/curves.hpp"

namespace ambrisa::render {

using Rgb3 = std::array<float, 3>;
using Rgba = std::array<float, 4>;

// The fields of an adjustment the local chain reads, at their start values.
struct LocalAdjustment {
  float exposure_ev = 0, contrast = 0, highlights = 0, shadows = 0, whites = 0, blacks = 0;
  float temperature_kelvin = 5600, temperature_relative = 0, tint = 0;
  float saturation = 0, vibrance = 0, texture = 0, clarity = 0, dehaze = 0;
  float sharpness = 0, luminance_noise_reduction = 0, color_noise_reduction = 0;
  float luminance_noise_detail = 50, luminance_noise_contrast = 0, color_noise_detail = 50,
        color_noise_smoothness = 50;
};

struct HsvShift {
  float hue = 0, saturation = 0, luminance = 0;
};

struct LocalColorGrading {
  Rgb3 shadows{0, 0, 0}, midtones{0, 0, 0}, highlights{0, 0, 0}, global{0, 0, 0};
  float balance = 0, blending = 50;
};

enum class BlendMode { Normal = 0, Multiply = 1, Screen = 2, Overlay = 3, SoftLight = 4, Add = 5, Subtract = 6 };

// A neighbourhood copy of the working image (RGBA floats, row-major).
struct Neighbourhood {
  std::span<const float> pixels;
  std::uint32_t width = 0, height = 0;
};

void apply_local_basic_adjustment(Rgb3& pixel, const LocalAdjustment& adjustment);
void shift_hsv(Rgb3& pixel, float hue, float saturation, float luminance);
void apply_curve_set(Rgb3& pixel, const CurveSet& curves);
void apply_local_color_grading(Rgb3& pixel, const LocalColorGrading& grading);
void apply_local_color_stage(Rgb3& pixel, const std::optional<HsvShift>& hsv, const CurveSet* curves,
                             const std::optional<LocalColorGrading>& grading);
void apply_local_detail(Rgb3& pixel, const Neighbourhood& copy, std::uint32_t x, std::uint32_t y,
                        const LocalAdjustment& adjustment);
Rgba blend_local_result(const Rgba& base, const Rgb3& blend, BlendMode mode);

}  // namespace ambrisa::render

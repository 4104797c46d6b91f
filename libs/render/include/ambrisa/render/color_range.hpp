#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "ambrisa/editing/enums.hpp"

namespace ambrisa::render {

struct ColorRange {
  float hue_center = 0, hue_width = 30;  // degrees
  float saturation_min = 0, saturation_max = 1;
  float hue_feather = 0;  // fraction of 360 degrees
  std::vector<std::array<float, 3>> samples;  // sRGB-encoded 0..1
  std::optional<float> color_amount;
};

// Weight of a linear pixel in a hue window gated by saturation.
float color_range_hue_weight(const float* rgb, float hue_center, float hue_width, float saturation_min,
                             float saturation_max, float feather);
// Weight by chromaticity distance to the nearest colour sample.
float color_range_sample_weight(const float* rgb, std::span<const std::array<float, 3>> samples, float amount);
// The sample rule when there are samples and an amount, else the hue rule.
float color_range_weight(const float* rgb, const ColorRange& range);

enum class MaskCombineMode { Replace, Add, Subtract, Intersect };

// Weight of a value in the range [low, high] with a linear fall over
// `feather` on both sides (a hard edge without one); the whole range 0..1
// takes every value in it.
float range_band_weight(float value, float low, float high, float feather);
// Weight of a value under a trapezoid (t0..t1 rising, t2..t3 falling, each
// with a smooth edge; a side narrower than 1e-6 is a step).
float trapezoid_weight(float value, const std::array<float, 4>& trapezoid);

// The document's combine mode as the mask kernels take it.
MaskCombineMode mask_combine_mode(editing::ZevirMaskCombineMode mode);

// Folds one component (inverted first when asked) into the accumulated mask;
// the accumulated mask becomes the result, which is also returned.
std::vector<float> combine_mask_component(std::optional<std::vector<float>>& accumulated, std::vector<float> component,
                                          bool invert, MaskCombineMode mode);

}  // namespace ambrisa::render

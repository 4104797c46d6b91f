#pragma once

#include <span>

namespace ambrisa::render {

struct PointColor {
  float sample_hue = 0, sample_saturation = 0, sample_luminance = 0;
  float range = 0.5f, variance = 0.5f;
  float hue = 0, saturation = 0, luminance = 0;
};

// Shifts hue, saturation and value of colours near the sample, weighted by
// their closeness, in place over whole RGBA pixels; an invalid record or one
// without a shift leaves the pixels untouched.
void apply_point_color(std::span<float> pixels, const PointColor& point);

}  // namespace ambrisa::render

#pragma once

// The rounding and pixel moves that the image and its masks and patches share
// when the edit's geometry is applied, so that all of them line up.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ambrisa/render/rapid_error.hpp"
#include "ambrisa/render/source_steps.hpp"

namespace ambrisa::render {

struct NormalizedRect {
  float x = 0, y = 0, width = 1, height = 1;
};

// The document's crop, rounded outwards: at least one pixel, inside the image.
PixelRect crop_rect_outward(const NormalizedRect& crop, std::uint32_t width, std::uint32_t height);
// A constrained crop, rounded inwards; fails only for an empty image.
std::expected<PixelRect, RapidError> constrained_crop_pixel_rect(const NormalizedRect& crop, std::uint32_t width,
                                                                 std::uint32_t height);

// Pixels of `channels` floats each: a cut-out rectangle, quarter turns
// clockwise (t's two low bits), and mirrors.
struct Raster {
  std::uint32_t width = 0, height = 0, channels = 1;
  std::vector<float> values;
};
Raster crop_raster(const Raster& raster, const PixelRect& rect);
Raster quarter_turns(const Raster& raster, std::int32_t turns);
Raster flip_raster(const Raster& raster, bool horizontal, bool vertical);

// Rotation angle to quarter turns: the turns when the angle is within 0.01
// degrees of a multiple of 90, else none (resample instead).
std::optional<std::int32_t> quarter_turns_of(float degrees);

}  // namespace ambrisa::render

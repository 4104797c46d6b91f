#pragma once

#include <cstdint>
#include <vector>

namespace ambrisa::render {

// Linear RGBA floats, four per pixel, rows from the top, alpha straight.
struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<float> pixels;
};

// One float per pixel, rows from the top.
struct FloatMask {
  std::uint32_t width = 0, height = 0;
  std::vector<float> values;
};

}  // namespace ambrisa::render

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ambrisa::render {

// Linear RGBA floats, four per pixel, rows from the top, alpha straight.
struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<float> pixels;
};

// At least width x height RGBA values in `count` floats.
inline bool holds_rgba_values(std::size_t count, std::uint32_t width, std::uint32_t height) {
  return count / 4 >= std::uint64_t{width} * height;
}
inline bool holds_rgba_image(const RgbaImage& image) {
  return holds_rgba_values(image.pixels.size(), image.width, image.height);
}

// One float per pixel, rows from the top.
struct FloatMask {
  std::uint32_t width = 0, height = 0;
  std::vector<float> values;
};

}  // namespace ambrisa::render

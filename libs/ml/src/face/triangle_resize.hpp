#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ambrisa/ml/decoded_image.hpp"

namespace ambrisa::ml::face {

// Resizes with the triangle (bilinear) filter: kernel radius 1, widened by the
// reduction factor when shrinking so every source pixel contributes. Equal
// sizes give the image back unchanged.
[[nodiscard]] RgbImage resize_triangle(const RgbImage& image, std::uint32_t width, std::uint32_t height);

// Lanczos3 (radius 3, widened the same way); results rounded and clamped to 0..255.
[[nodiscard]] RgbImage resize_lanczos3(const RgbImage& image, std::uint32_t width, std::uint32_t height);

// The triangle filter over one plane of floats (width x height values, row by
// row), without rounding or clamping.
[[nodiscard]] std::vector<float> resize_triangle_plane(std::span<const float> plane, std::uint32_t width,
                                                       std::uint32_t height, std::uint32_t out_width,
                                                       std::uint32_t out_height);

}  // namespace ambrisa::ml::face

#pragma once

#include <cstdint>

#include "ambrisa/ml/decoded_image.hpp"

namespace ambrisa::ml::face {

// Resizes with the triangle (bilinear) filter: kernel radius 1, widened by the
// reduction factor when shrinking so every source pixel contributes. Equal
// sizes give the image back unchanged.
[[nodiscard]] RgbImage resize_triangle(const RgbImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace ambrisa::ml::face

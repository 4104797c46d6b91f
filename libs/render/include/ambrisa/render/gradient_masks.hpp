#pragma once

#include <cstdint>
#include <vector>

namespace ambrisa::render {

struct NormalizedPoint {
  float x = 0, y = 0;
};

// Masks of the gradient local adjustments at W x H, row-major, 1 = full effect.
// Pixel (x, y) sits at (x / max(W, 1), y / max(H, 1)); feather and radius
// components below 0.0001 count as 0.0001.
std::vector<float> linear_gradient_mask(std::uint32_t width, std::uint32_t height, NormalizedPoint start,
                                        NormalizedPoint end, float feather);
std::vector<float> radial_gradient_mask(std::uint32_t width, std::uint32_t height, NormalizedPoint center,
                                        NormalizedPoint radius, float feather);

}  // namespace ambrisa::render

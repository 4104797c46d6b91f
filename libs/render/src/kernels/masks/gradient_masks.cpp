/*
 * Builds linear and radial falloff masks of width times height floats, 1 where the effect is full
 * and 0 where it ends. Both hand a per-pixel function to fill_mask, which calls it with
 * coordinates normalised to the image size, with rows running in parallel.
 */
#include "ambrisa/render/gradient_masks.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

using kernels::kSmallestNormal;

float smooth(float v) { return v * v * (3.0f - 2.0f * v); }

template <typename PerPixel>
std::vector<float> fill_mask(std::uint32_t width, std::uint32_t height, PerPixel per_pixel) {
  std::vector<float> mask(std::size_t{width} * height);
  const float sx = static_cast<float>(std::max<std::uint32_t>(width, 1));
  const float sy = static_cast<float>(std::max<std::uint32_t>(height, 1));
  // Each row writes only its own slice of the mask, so no locking is needed. per_pixel is called
  // from several threads at once and must not change shared state.
  tbb::parallel_for(std::uint32_t{0}, height, [&](std::uint32_t y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      mask[std::size_t{y} * width + x] = per_pixel(static_cast<float>(x) / sx, static_cast<float>(y) / sy);
    }
  });
  return mask;
}

}  // namespace

std::vector<float> linear_gradient_mask(std::uint32_t width, std::uint32_t height, NormalizedPoint start,
                                        NormalizedPoint end, float feather) {
  const float f = std::max(feather, 0.0001f);
  const float dx = end.x - start.x, dy = end.y - start.y;
  // Keeps the division defined when start and end coincide; t is then 0 everywhere and the mask is
  // uniform.
  const float length2 = std::max(dx * dx + dy * dy, kSmallestNormal);
  const float span = std::max(std::abs(1.0f + 2.0f * f), kSmallestNormal);
  return fill_mask(width, height, [=](float nx, float ny) {
    const float t = ((nx - start.x) * dx + (ny - start.y) * dy) / length2;
    // t runs from 0 at start to 1 at end, and feather widens the ramp by f on both sides. The
    // midpoint is always 0.5.
    return 1.0f - smooth(kernels::clamp01((t + f) / span));
  });
}

std::vector<float> radial_gradient_mask(std::uint32_t width, std::uint32_t height, NormalizedPoint center,
                                        NormalizedPoint radius, float feather) {
  const float f = std::max(feather, 0.0001f);
  const float rx = std::max(radius.x, 0.0001f), ry = std::max(radius.y, 0.0001f);
  const float span = std::max(std::abs(2.0f * f), kSmallestNormal);
  return fill_mask(width, height, [=](float nx, float ny) {
    const float ux = (nx - center.x) / rx, uy = (ny - center.y) / ry;
    const float d = std::sqrt(ux * ux + uy * uy);
    // d is 1 on the ellipse, where the mask is 0.5. It is 1 up to 1 - f and 0 from 1 + f.
    return 1.0f - smooth(kernels::clamp01((d - (1.0f - f)) / span));
  });
}

}  // namespace ambrisa::render

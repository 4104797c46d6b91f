/*
 * Rearranges interleaved RGB samples into planar, normalised floats in a single pass over the
 * pixels.
 */
#include "imagenet_planes.hpp"

namespace ambrisa::ml {

std::vector<float> imagenet_planes(const RgbImage& image) {
  constexpr float kMean[3] = {0.485F, 0.456F, 0.406F};
  constexpr float kStd[3] = {0.229F, 0.224F, 0.225F};
  const std::size_t plane = static_cast<std::size_t>(image.width) * image.height;
  std::vector<float> values(plane * 3);
  for (std::size_t i = 0; i < plane; ++i) {
    for (unsigned c = 0; c < 3; ++c) {
      // Sample i * 3 + c moves to c * plane + i; a red 255 becomes (1 - 0.485) / 0.229, about
      // 2.249.
      values[c * plane + i] = (static_cast<float>(image.pixels[i * 3 + c]) / 255.0F - kMean[c]) / kStd[c];
    }
  }
  return values;
}

}  // namespace ambrisa::ml

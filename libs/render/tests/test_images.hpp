#pragma once

// Small deterministic images for the kernel tests.

#include <cstdint>
#include <vector>

namespace ambrisa::render::testing {

// RGBA pixels with colour values spread over [low, high] and alpha over [0, 1].
inline std::vector<float> ramp_pixels(std::size_t count, float low, float high, std::uint32_t seed = 1) {
  std::vector<float> pixels(count * 4);
  std::uint32_t state = seed;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
  };
  for (std::size_t i = 0; i < count; ++i) {
    for (int c = 0; c < 3; ++c) pixels[i * 4 + c] = low + (high - low) * next();
    pixels[i * 4 + 3] = next();
  }
  return pixels;
}

}  // namespace ambrisa::render::testing

#include "ambrisa/render/highlight_reconstruction.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace ambrisa::render {
namespace {

TEST(HighlightReconstruction, ClippedCastsTurnTowardWhite) {
  struct Case {
    std::array<float, 4> pixel;
    float strength;
    std::array<float, 3> expected;
  } cases[] = {
      {{1.0f, 0.8f, 1.0f, 0.5f}, 1, {1, 1, 1}},          // magenta cast of a blown highlight
      {{1.0f, 0.8f, 1.0f, 0.5f}, 0.5f, {1, 0.9f, 1}},    // half way
      {{1.0f, 0.8f, 1.0f, 0.5f}, 2, {1, 1, 1}},          // strength clamped to 1
      {{0.975f, 0.5f, 0.5f, 1}, 1, {0.975f, 0.7375f, 0.7375f}},  // smoothstep(0.95, 1, 0.975) = 0.5
      {{0.9f, 0.5f, 0.5f, 1}, 1, {0.9f, 0.5f, 0.5f}},    // below the knee: untouched
      {{1.0f, 0.8f, 1.0f, 1}, 1e-8f, {1, 0.8f, 1}},      // no effect
  };
  for (const auto& c : cases) {
    std::vector<float> pixels(c.pixel.begin(), c.pixel.end());
    reconstruct_highlights(pixels, c.strength);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(pixels[ch], c.expected[ch], 1e-6f) << c.strength << " " << ch;
    EXPECT_EQ(pixels[3], c.pixel[3]);
  }
}

}  // namespace
}  // namespace ambrisa::render

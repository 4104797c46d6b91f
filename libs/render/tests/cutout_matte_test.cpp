/*
 * Runs edge decontamination and matte-to-alpha on tiny images whose results can be worked out by
 * hand. Both functions change the pixels in place and answer in three ways: true when done, false
 * when the input is refused, and an error when canceled. Pixels are four floats each, so pixel i
 * starts at index 4 i and its alpha is at 4 i + 3, while the matte has one value per pixel.
 */
#include "ambrisa/render/cutout_matte.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ambrisa::render {
namespace {

struct Row {
  std::vector<float> pixels;
  std::vector<float> matte;
};

// One row of opaque grey pixels with their matte values.
Row row(std::vector<std::pair<float, float>> grey_and_matte) {
  Row r;
  for (auto [grey, matte] : grey_and_matte) {
    r.pixels.insert(r.pixels.end(), {grey, grey, grey, 1});
    r.matte.push_back(matte);
  }
  return r;
}

TEST(Decontamination, SolvesForTheForegroundOverTheNearestBackground) {
  // Background 0.2 (matte 0) next to C = 0.6 at coverage 0.5: F = (0.6 - 0.1) / 0.5 = 1.
  Row r = row({{0.2f, 0}, {0.6f, 0.5f}, {0.7f, 1}});
  ASSERT_EQ(decontaminate_edge_colors({r.pixels, 3, 1}, r.matte, 1.0f, nullptr), true);
  EXPECT_NEAR(r.pixels[4], 1.0f, 1e-6f);
  EXPECT_EQ(r.pixels[7], 1.0f);   // alpha unchanged
  EXPECT_EQ(r.pixels[8], 0.7f);   // opaque: never recoloured
  EXPECT_EQ(r.pixels[0], 0.2f);
}

TEST(Decontamination, EqualNearestBackgroundsAverageAndFartherOnesAreIgnored) {
  // Pixels 0 and 2 are both one step from the edge pixel and average to (0.1 + 0.3) / 2 = 0.2;
  // pixel 4 is three steps away and would raise the mean if it counted.
  Row r = row({{0.1f, 0}, {0.6f, 0.5f}, {0.3f, 0}, {0.5f, 1}, {0.9f, 0}});
  ASSERT_EQ(decontaminate_edge_colors({r.pixels, 5, 1}, r.matte, 1.0f, nullptr), true);
  EXPECT_NEAR(r.pixels[4], 1.0f, 1e-6f);  // mean background 0.2, as above
}

TEST(Decontamination, NoBackgroundWithinFourPixelsKeepsTheColour) {
  // The one background pixel is five steps from the edge pixel, and the opaque pixels between them
  // do not serve as background.
  Row r = row({{0.2f, 0}, {0.5f, 1}, {0.5f, 1}, {0.5f, 1}, {0.5f, 1}, {0.6f, 0.5f}});
  ASSERT_EQ(decontaminate_edge_colors({r.pixels, 6, 1}, r.matte, 1.0f, nullptr), true);
  EXPECT_EQ(r.pixels[5 * 4], 0.6f);
}

TEST(Decontamination, RefusalsAndNoOps) {
  Row r = row({{0.2f, 0}, {0.6f, 0.5f}});
  const auto input = r.pixels;
  // Strength 0 is valid and does nothing, whereas 1.5 is out of range and refused.
  EXPECT_EQ(decontaminate_edge_colors({r.pixels, 2, 1}, r.matte, 0.0f, nullptr), true);
  EXPECT_EQ(decontaminate_edge_colors({r.pixels, 2, 1}, r.matte, 1.5f, nullptr), false);
  std::vector<float> nan_matte = {0, NAN};
  EXPECT_EQ(decontaminate_edge_colors({r.pixels, 2, 1}, nan_matte, 1.0f, nullptr), false);
  EXPECT_EQ(apply_matte_to_alpha({r.pixels, 2, 1}, nan_matte, nullptr), false);
  // Neither the no-op nor the refusals have touched a pixel, so the input is checked before the
  // first write.
  EXPECT_EQ(r.pixels, input);
  CancelToken token;
  token.cancel();
  auto cancelled = decontaminate_edge_colors({r.pixels, 2, 1}, r.matte, 1.0f, &token);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "export canceled");
}

TEST(MatteToAlpha, ClampsTheMatteAndMultiplies) {
  std::vector<float> pixels = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0.5f, 0, 0, 0, 0.8f};
  // The mattes 2 and -1 count as 1 and 0, and the last alpha becomes 0.8 * 0.5 = 0.4.
  const std::vector<float> matte = {1, 2, -1, 0.5f};
  ASSERT_EQ(apply_matte_to_alpha({pixels, 2, 2}, matte, nullptr), true);
  EXPECT_EQ(pixels[3], 1.0f);
  EXPECT_EQ(pixels[7], 1.0f);
  EXPECT_EQ(pixels[11], 0.0f);
  EXPECT_NEAR(pixels[15], 0.4f, 1e-6f);
  pixels[3] = INFINITY;
  EXPECT_EQ(apply_matte_to_alpha({pixels, 2, 2}, matte, nullptr), false);
}

}  // namespace
}  // namespace ambrisa::render

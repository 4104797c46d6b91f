/*
 * Checks grow_shrink_mask, refine_mask and refine_mask_guided on small float masks stored row by
 * row, with expected values that can be worked out by hand. The functions change the mask in
 * place, so a test that compares two settings first copies the mask. The guided form also takes a
 * guide image of four floats per pixel with its own width and height. The last argument is an
 * optional cancel token, and the tests that need no cancelling pass null.
 */
#include "ambrisa/render/mask_refinement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ambrisa::render {
namespace {

// The comparison is exact, so an offset this small, or NaN, has to skip the work instead of
// running it with a tiny blend.
TEST(GrowShrinkMask, TinyOffsetsChangeNothing) {
  std::vector<float> mask = {0, 0.2f, 0.9f, 1, 0.5f, 0.3f};
  const auto input = mask;
  for (float offset : {0.0f, 1e-8f, NAN}) {
    ASSERT_TRUE(grow_shrink_mask(mask, 3, 2, offset, nullptr));
    EXPECT_EQ(mask, input) << offset;
  }
}

// Both expected radii in these tests equal 2 percent of the shorter side: 600 gives 12 here and
// 100 gives 2 in the erosion test.
TEST(GrowShrinkMask, DilationOf1000By600UsesRadius12BlendedHalf) {
  const std::uint32_t width = 1000, height = 600;
  std::vector<float> mask(width * height, 0.0f);
  mask[300 * width + 500] = 1.0f;
  ASSERT_TRUE(grow_shrink_mask(mask, width, height, 0.5f, nullptr));
  auto at = [&](int x, int y) { return mask[y * width + x]; };
  EXPECT_EQ(at(500, 300), 1.0f);
  EXPECT_EQ(at(512, 300), 0.5f);
  EXPECT_EQ(at(513, 300), 0.0f);
  EXPECT_EQ(at(500, 312), 0.5f);
  EXPECT_EQ(at(500, 313), 0.0f);
  // The blend acts once per axis: the horizontal pass leaves 0.5 at (505, 300), and the vertical
  // pass halves that to 0.25 five rows down. One blended square would give 0.5 here.
  EXPECT_EQ(at(505, 305), 0.25f);
}

TEST(GrowShrinkMask, FullErosionUncoversTheBorder) {
  std::vector<float> mask(100 * 100, 1.0f);
  ASSERT_TRUE(grow_shrink_mask(mask, 100, 100, -1.0f, nullptr));  // radius ceil(2) = 2
  // Pixels outside the image count as 0, so a full mask still loses a band of two pixels along its
  // border.
  for (int x : {0, 1, 98, 99}) EXPECT_EQ(mask[50 * 100 + x], 0.0f) << x;
  for (int x : {2, 50, 97}) EXPECT_EQ(mask[50 * 100 + x], 1.0f) << x;
  EXPECT_EQ(mask[1 * 100 + 50], 0.0f);
}

TEST(RefineMask, FeatherContrastAndOpacity) {
  std::vector<float> mask(25, 0.0f);
  mask[12] = 1.0f;
  auto unblurred = mask;
  ASSERT_TRUE(refine_mask(unblurred, 5, 5, {0.06f, 1, 1, 0, 0}, nullptr));
  EXPECT_EQ(unblurred, mask);
  ASSERT_TRUE(refine_mask(mask, 5, 5, {0.07f, 1, 1, 0, 0}, nullptr));
  // The blur is a 3 by 3 box, so the single 1 spreads as 1/9 to the centre and its diagonal
  // neighbour 6. Pixel 0 is two steps away and stays 0.
  EXPECT_NEAR(mask[12], 1.0f / 9, 1e-6f);
  EXPECT_NEAR(mask[0], 1.0f / 4 * 0, 1e-6f);
  EXPECT_NEAR(mask[6], 1.0f / 9, 1e-6f);

  std::vector<float> values = {0.6f, 0.5f, 0.2f, -1};
  ASSERT_TRUE(refine_mask(values, 2, 2, {0, 10, 0.5f, 0, 0}, nullptr));  // contrast 10 acts as 4
  // Contrast turns about 0.5 and opacity comes last: (0.6 - 0.5) * 4 + 0.5 = 0.9, then times 0.5.
  // For 0.2 the sum is -0.7, which is clamped to 0.
  EXPECT_NEAR(values[0], 0.9f * 0.5f, 1e-6f);
  EXPECT_NEAR(values[1], 0.25f, 1e-6f);
  EXPECT_EQ(values[2], 0.0f);
  EXPECT_EQ(values[3], 0.0f);
}

TEST(RefineMaskGuided, SoftEdgeIgnoresTheGuideAtEdgeMinusOneAndAnotherSizeFallsBack) {
  std::vector<float> mask(16, 0.0f);
  for (int i = 0; i < 8; ++i) mask[i] = 1.0f;
  std::vector<float> striped(16 * 4), flat(16 * 4, 0.5f);
  for (int i = 0; i < 16; ++i) striped[i * 4] = striped[i * 4 + 1] = striped[i * 4 + 2] = (i % 2) ? 1.0f : 0.0f;
  const MaskRefinement soft{1.0f, 1, 1, -1, 0};
  auto with_stripes = mask, with_flat = mask;
  ASSERT_TRUE(refine_mask_guided(with_stripes, 4, 4, striped, 4, 4, soft, nullptr));
  ASSERT_TRUE(refine_mask_guided(with_flat, 4, 4, flat, 4, 4, soft, nullptr));
  EXPECT_EQ(with_stripes, with_flat);
  // Shows that the blur did run; without this, two untouched masks would also pass the equality
  // above.
  EXPECT_NE(with_flat, mask);

  auto guided = mask, plain = mask;
  // The guide is 8 wide and the mask 4, so they cannot be matched pixel by pixel and the result
  // must equal the unguided one.
  ASSERT_TRUE(refine_mask_guided(guided, 4, 4, std::vector<float>(8 * 4, 0.5f), 8, 4, soft, nullptr));
  ASSERT_TRUE(refine_mask(plain, 4, 4, soft, nullptr));
  EXPECT_EQ(guided, plain);
}

TEST(RefineMaskGuided, SharpEdgesHoldAtLuminanceSteps) {
  // Guide columns 0-1 dark, 2-3 bright: with edge 1 the weights across the
  // step fall to the 0.05 floor, so the mask edge stays harder than without.
  std::vector<float> mask(16, 0.0f), guide(16 * 4, 0.0f);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 2; ++x) mask[y * 4 + x] = 1.0f;
  for (int y = 0; y < 4; ++y)
    for (int x = 2; x < 4; ++x) guide[(y * 4 + x) * 4] = guide[(y * 4 + x) * 4 + 1] = guide[(y * 4 + x) * 4 + 2] = 0.2f;
  auto sharp = mask, soft = mask;
  ASSERT_TRUE(refine_mask_guided(sharp, 4, 4, guide, 4, 4, {1.0f, 1, 1, 1, 0}, nullptr));
  ASSERT_TRUE(refine_mask_guided(soft, 4, 4, guide, 4, 4, {1.0f, 1, 1, -1, 0}, nullptr));
  // Column 2 lies just outside the mask and column 1 just inside. Less blur across the step means
  // less leaking out and less lost within.
  EXPECT_LT(sharp[2], soft[2]);
  EXPECT_GT(sharp[1], soft[1]);
}

// The token is cancelled before either call, so both must notice it even with default parameters.
TEST(RefineMask, CancelledTokensSayExportCanceled) {
  CancelToken token;
  token.cancel();
  std::vector<float> mask(4, 0.5f);
  auto plain = refine_mask(mask, 2, 2, {}, &token);
  auto guided = refine_mask_guided(mask, 2, 2, std::vector<float>(16), 2, 2, {}, &token);
  ASSERT_FALSE(plain.has_value());
  ASSERT_FALSE(guided.has_value());
  EXPECT_EQ(plain.error(), "export canceled");
  EXPECT_EQ(guided.error(), "export canceled");
}

}  // namespace
}  // namespace ambrisa::render

/*
 * Tests the projective map from the unit square to a quad, and the warps and samplers that use it.
 * The map is built from four corners as a forward and an inverse matrix, or refused with the
 * message of the first check that fails. The warps take corner offsets instead and turn such a
 * refusal into a preview error. The sampler tests fix what happens at and beyond the image border
 * in the two edge modes.
 */
#include "ambrisa/render/projective.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "test_images.hpp"

namespace ambrisa::render {
namespace {

TEST(ProjectiveMap, TheIdentityQuadGivesIdentityMatrices) {
  // Zero offsets leave the corners on the unit square.
  auto map = projective_map_from_corners(quad_from_offsets({}));
  ASSERT_TRUE(map.has_value()) << map.error();
  const Matrix3d identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(map->forward[i], identity[i], 1e-15) << i;
    EXPECT_NEAR(map->inverse[i], identity[i], 1e-15) << i;
  }
}

TEST(ProjectiveMap, MapsTheUnitSquareOntoTheQuadAndBack) {
  const ProjectiveQuad quad = {Point2{0.1, 0.05}, Point2{0.95, 0.0}, Point2{0.85, 1.0}, Point2{0.0, 0.9}};
  auto map = projective_map_from_corners(quad);
  ASSERT_TRUE(map.has_value()) << map.error();
  // The corners go round in the same order as in the quad: (0,0), (1,0), (1,1), (0,1). Index i has
  // to mean the same corner in both.
  const Point2 unit[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int i = 0; i < 4; ++i) {
    const Point2 p = map_point(map->forward, unit[i]);
    EXPECT_NEAR(p.x, quad[i].x, 1e-12);
    EXPECT_NEAR(p.y, quad[i].y, 1e-12);
    // The mapped point is sent back, not the quad's own corner, so this checks the round trip
    // through both matrices.
    const Point2 back = map_point(map->inverse, p);
    EXPECT_NEAR(back.x, unit[i].x, 1e-12);
    EXPECT_NEAR(back.y, unit[i].y, 1e-12);
  }
  // Scaled up uniformly, the checks still run on the normalized quad.
  ProjectiveQuad huge = quad;
  // Without normalizing, a product of two such coordinates would be near 1e600, far beyond the
  // double limit of about 1.8e308, and the convexity check would work on infinities.
  for (Point2& p : huge) p = {p.x * 1e300, p.y * 1e300};
  EXPECT_TRUE(projective_map_from_corners(huge).has_value());
}

TEST(ProjectiveMap, RefusesBadQuadsWithTheFirstFailedCheck) {
  const std::string convex = "projective corners must form a non-degenerate convex quadrilateral";
  struct Case {
    ProjectiveQuad quad;
    std::string message;
  };
  // The order of the checks shows in the messages. Four corners at the origin have no extent to
  // normalize by and count as degenerate, while four equal corners at 0.5 get past that check and
  // fail as not convex.
  const Case cases[] = {
      {{Point2{NAN, 0}, Point2{1, 0}, Point2{1, 1}, Point2{0, 1}}, "projective corners must be finite"},
      {{Point2{0, 0}, Point2{0, 0}, Point2{0, 0}, Point2{0, 0}}, "projective corners are degenerate"},
      {{Point2{0.5, 0.5}, Point2{0.5, 0.5}, Point2{0.5, 0.5}, Point2{0.5, 0.5}}, convex},
      {{Point2{0, 0}, Point2{0, 1}, Point2{1, 1}, Point2{1, 0}}, convex},        // counter-clockwise
      {{Point2{0, 0}, Point2{0.5, 0}, Point2{1, 0}, Point2{0, 1}}, convex},      // three collinear
      {{Point2{0, 0}, Point2{1, 0}, Point2{0, 1}, Point2{1, 1}}, convex},        // bow tie
  };
  for (const Case& c : cases) {
    auto map = projective_map_from_corners(c.quad);
    ASSERT_FALSE(map.has_value()) << c.message;
    EXPECT_EQ(map.error(), c.message);
  }
}

TEST(ProjectiveWarp, IdentityReproducesTheImage) {
  RgbaImage image{5, 4, testing::ramp_pixels(20, 0, 1)};
  image.pixels[3] = 1e-8f;  // an all but transparent pixel
  auto clamped = warp_rgba_projective(image, {}, EdgeMode::Clamped);
  ASSERT_TRUE(clamped.has_value());
  // Clamped mode must return the pixels bit for bit, including the one with almost no alpha.
  EXPECT_EQ(clamped->pixels, image.pixels);
  auto transparent = warp_rgba_projective(image, {}, EdgeMode::Transparent);
  ASSERT_TRUE(transparent.has_value());
  // Transparent mode weights colours by alpha and divides by it again afterwards. An alpha of 1e-8
  // is treated as empty, so the whole pixel becomes zero. The other pixels may differ by the
  // rounding of those two steps.
  for (int c = 0; c < 4; ++c) EXPECT_EQ(transparent->pixels[c], 0.0f);
  for (std::size_t i = 4; i < image.pixels.size(); ++i) EXPECT_NEAR(transparent->pixels[i], image.pixels[i], 1e-5f);
}

TEST(ProjectiveWarp, RefusedMapsBecomePreviewErrors) {
  // Pairs of x and y added to the unit corners: (0,0) becomes (1,0), (1,0) becomes (0,0), (1,1)
  // becomes (0,1) and (0,1) becomes (1,1). The square is flipped left to right and so runs the
  // wrong way round.
  const CornerOffsets mirrored = {1, 0, -1, 0, -1, 0, 1, 0};
  auto warped = warp_mask_projective(FloatMask{2, 2, {0, 0, 0, 0}}, mirrored, EdgeMode::Clamped);
  ASSERT_FALSE(warped.has_value());
  EXPECT_EQ(warped.error().message(),
            "rapid preview failed: projective corners must form a non-degenerate convex quadrilateral");
}

TEST(Samplers, TransparentEdgesFadeAndClampedEdgesRepeat) {
  const RgbaImage image{2, 1, {0.2f, 0.4f, 0.6f, 1, 0.8f, 0.6f, 0.4f, 0.5f}};
  // Half a pixel left of the first: two of four taps outside.
  const auto half_out = sample_rgba_bilinear_transparent(image, -0.5f, 0.0f);
  EXPECT_NEAR(half_out[3], 0.5f, 1e-6f);
  // Alpha halves but the colour stays: the weighted 0.1 is divided by the alpha of 0.5. Without
  // that division, edges would darken as they fade.
  EXPECT_NEAR(half_out[0], 0.2f, 1e-6f);
  // A full pixel outside, no weight is left, and the result is zero in all four channels.
  EXPECT_EQ(sample_rgba_bilinear_transparent(image, -1.0f, 0.0f), (std::array<float, 4>{0, 0, 0, 0}));
  EXPECT_EQ(sample_rgba_bilinear_clamped(image, -3.0f, 7.0f), (std::array<float, 4>{0.2f, 0.4f, 0.6f, 1}));
  // Between the two: premultiplied mean (0.5 * 0.2 * 1 + 0.5 * 0.8 * 0.5) / 0.75.
  const auto middle = sample_rgba_bilinear_transparent(image, 0.5f, 0.0f);
  EXPECT_NEAR(middle[0], 0.3f / 0.75f, 1e-6f);
  EXPECT_NEAR(middle[3], 0.75f, 1e-6f);
  const FloatMask mask{2, 1, {1, 0.5f}};
  // Half a pixel past the last value of 0.5, the transparent form mixes in zero and gives 0.25,
  // while the clamped form repeats 0.5.
  EXPECT_NEAR(sample_mask_bilinear_transparent(mask, 1.5f, 0), 0.25f, 1e-6f);
  EXPECT_NEAR(sample_mask_bilinear_clamped(mask, 1.5f, 0), 0.5f, 1e-6f);
}

}  // namespace
}  // namespace ambrisa::render

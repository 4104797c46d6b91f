/*
 * Runs the image and mask warps on tiny inputs whose results can be worked out by hand, first with
 * settings that must change nothing, then with a known move or an invalid transform. The
 * flat-field gain and the affine validity check are tested in the same way. Each test builds its
 * own input, so nothing is shared and the order is free.
 */
#include "ambrisa/render/resampling_warps.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "test_images.hpp"

namespace ambrisa::render {
namespace {

TEST(BilinearQuadWarp, ZeroOffsetsReproduceTheImageAndTheMask) {
  const RgbaImage image{4, 3, testing::ramp_pixels(12, 0, 1)};
  EXPECT_EQ(warp_rgba_bilinear_quad(image, {}).pixels, image.pixels);
  const FloatMask mask{4, 3, {0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1, 0.25f}};
  // The corners are unit coordinates, clockwise from the top left, so this quad is the whole mask
  // and must return it.
  const FloatMask warped = warp_mask_bilinear_quad(mask, {0, 0, 1, 0, 1, 1, 0, 1});
  for (std::size_t i = 0; i < mask.values.size(); ++i) EXPECT_NEAR(warped.values[i], mask.values[i], 1e-6f);
}

TEST(Rotation, HalfTurnMatchesTheExactTurnInside) {
  FloatMask mask{5, 5, std::vector<float>(25)};
  for (int i = 0; i < 25; ++i) mask.values[i] = i / 24.0f;
  const FloatMask turned = rotate_mask_degrees(mask, 180);
  // A half turn sends (x, y) to (4 - x, 4 - y). The outer ring is left out, since a tiny rounding
  // error in the angle can push its samples past the edge.
  for (int y = 1; y < 4; ++y)
    for (int x = 1; x < 4; ++x) EXPECT_NEAR(turned.values[y * 5 + x], mask.values[(4 - y) * 5 + (4 - x)], 1e-5f);
  const RgbaImage image{3, 3, testing::ramp_pixels(9, 0, 1)};
  // An angle this small counts as no rotation, so the pixels must be exactly equal.
  EXPECT_EQ(rotate_rgba_degrees(image, 0.00005f).pixels, image.pixels);
}

TEST(RadialDistortion, ZeroKeepsTheImageAndTheCentreNeverMoves) {
  const RgbaImage image{5, 5, testing::ramp_pixels(25, 0, 1)};
  const RgbaImage same = radial_distortion_warp(image, 0);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) EXPECT_NEAR(same.pixels[i], image.pixels[i], 1e-6f);
  const RgbaImage pulled = radial_distortion_warp(image, 0.35f);
  // Pixel 12 is (2, 2), the centre of 5 x 5, where the radius is zero.
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(pulled.pixels[12 * 4 + c], image.pixels[12 * 4 + c], 1e-6f);
  EXPECT_NE(pulled.pixels[4], image.pixels[4]);  // pixel (1, 0) samples (0.72, 0)
}

TEST(MaskAffine, IdentityTranslationAndSingular) {
  const FloatMask mask{4, 1, {0.1f, 0.2f, 0.3f, 0.4f}};
  auto same = transform_mask_affine(mask, {});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->values, mask.values);
  auto shifted = transform_mask_affine(mask, {1, 0, 2, 0, 1, 0});
  ASSERT_TRUE(shifted.has_value());
  // The matrix maps source to target, so target x reads source x - 2, held at the edge: 0, 0, 0,
  // 1. Since it has to be inverted, the first matrix below, with 2 * 2 - 1 * 4 = 0, is refused.
  EXPECT_EQ(shifted->values, (std::vector<float>{0.1f, 0.1f, 0.1f, 0.2f}));
  for (MaskAffine bad : {MaskAffine{2, 1, 0, 4, 2, 0}, MaskAffine{1, 0, NAN, 0, 1, 0}}) {
    auto refused = transform_mask_affine(mask, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "rapid mask is invalid");
  }
}

TEST(FlatField, DividesByAtLeast1e4) {
  const RgbaImage image{2, 1, {0.5f, 0.5f, 0.5f, 0.3f, 1, 1, 1, 1}};
  const RgbaImage flat{2, 1, {0.5f, 0, NAN, 9, 1, 2, 4, 9}};
  const RgbaImage out = apply_flat_field_gain(image, flat, {1, 1, 2});
  // Each colour is image * reference / flat, with the flat held at 1e-4 or more: 0.5 * 1 / 0.0001
  // = 5000. NaN takes that floor as well, and the reference of 2 gives 10000. Alpha is copied.
  EXPECT_EQ(out.pixels, (std::vector<float>{1, 5000, 10000, 0.3f, 1, 0.5f, 0.5f, 1}));
  EXPECT_NEAR(mask_from_luma8(2, 1, std::vector<std::uint8_t>{255, 51}).values[1], 0.2f, 1e-7f);
}

TEST(AffineTransformValidity, Cases) {
  const std::string invalid = "invalid or non-finite transform", singular = "transform is not invertible";
  struct Case {
    AffineTransform t;
    std::string error;
  };
  // The third and sixth numbers are the translation, which may be large but must be finite. A
  // determinant of 1e-18 already counts as singular.
  const Case cases[] = {
      {{1, 0, 0, 0, 1, 0}, ""},
      {{1, 0, 250.5, 0, 1, -30}, ""},
      {{0, 0, 5, 0, 0, 7}, singular},
      {{1e-9, 0, 0, 0, 1e-9, 0}, singular},
      {{1, 0, NAN, 0, 1, 0}, invalid},
      {{1, 0, 0, 0, 1, INFINITY}, invalid},
      {{1e200, 0, 0, 0, 1e200, 0}, invalid},  // the determinant overflows
  };
  for (const Case& c : cases) {
    auto result = validate_affine_transform(c.t);
    EXPECT_EQ(result.has_value() ? "" : result.error(), c.error) << c.t.a << " " << c.t.c;
  }
}

}  // namespace
}  // namespace ambrisa::render

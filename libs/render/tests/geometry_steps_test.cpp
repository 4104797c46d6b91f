/*
 * Checks the pixel geometry of a render: turning normalised crops into pixel rectangles,
 * recognising quarter turns, and turning, flipping and cropping rasters. A small raster of
 * distinct values makes each rearrangement visible in the order of its output.
 */
#include "ambrisa/render/geometry_steps.hpp"

#include <gtest/gtest.h>

namespace ambrisa::render {
namespace {

bool same(const PixelRect& a, const PixelRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(GeometryRounding, OutwardForTheCropInwardForTheConstrainedCrop) {
  // On 10 pixels the crop spans 2.5 to 7.5. Outward rounding gives 2 to 8, six pixels; inward
  // rounding gives 3 to 7, four pixels.
  const NormalizedRect quarter{0.25f, 0.25f, 0.5f, 0.5f};
  EXPECT_TRUE(same(crop_rect_outward(quarter, 10, 10), {2, 2, 6, 6}));
  EXPECT_TRUE(same(*constrained_crop_pixel_rect(quarter, 10, 10), {3, 3, 4, 4}));
  EXPECT_TRUE(same(*constrained_crop_pixel_rect({0.5f, 0, 0, 1}, 10, 10), {5, 0, 1, 10}));  // zero width: one column
  // The span 9.5 to 14.5 starts at column 9 and is cut at the image edge, leaving one column.
  EXPECT_TRUE(same(crop_rect_outward({0.95f, 0, 0.5f, 1}, 10, 10), {9, 0, 1, 10}));
  EXPECT_EQ(constrained_crop_pixel_rect(quarter, 0, 10).error().message(),
            "rapid preview failed: constrained crop has no visible pixels");
}

TEST(GeometryTurns, QuarterTurnsAndFlips) {
  struct Case {
    float degrees;
    std::optional<std::int32_t> turns;
  };
  // An angle 0.005 degrees off still counts as a quarter turn, 0.02 does not. Negative angles wrap
  // into 0 to 3, so -90 is 3.
  const Case cases[] = {{90.005f, 1}, {90.02f, std::nullopt}, {-90, 3}, {-270, 1}, {180, 2}, {0, 0}, {360, 0}};
  for (const Case& c : cases) EXPECT_EQ(quarter_turns_of(c.degrees), c.turns) << c.degrees;

  // 3 x 2:  a b c / d e f
  const Raster r{3, 2, 1, {1, 2, 3, 4, 5, 6}};
  const Raster cw = quarter_turns(r, 1);  // d a / e b / f c
  EXPECT_EQ(cw.width, 2u);
  EXPECT_EQ(cw.values, (std::vector<float>{4, 1, 5, 2, 6, 3}));
  EXPECT_EQ(quarter_turns(r, 2).values, (std::vector<float>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(quarter_turns(r, 3).values, (std::vector<float>{3, 6, 2, 5, 1, 4}));
  EXPECT_EQ(quarter_turns(quarter_turns(r, 1), 3).values, r.values);
  EXPECT_EQ(flip_raster(r, true, false).values, (std::vector<float>{3, 2, 1, 6, 5, 4}));
  EXPECT_EQ(flip_raster(r, false, true).values, (std::vector<float>{4, 5, 6, 1, 2, 3}));
  EXPECT_EQ(crop_raster(r, {1, 0, 2, 2}).values, (std::vector<float>{2, 3, 5, 6}));
}

}  // namespace
}  // namespace ambrisa::render

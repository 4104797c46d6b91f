#include "ambrisa/render/point_color.hpp"

#include <gtest/gtest.h>

namespace ambrisa::render {
namespace {

TEST(PointColor, NoShiftLeavesPixelsBitForBit) {
  std::vector<float> pixels = {-0.5f, 2.0f, 0.3f, 0.7f};
  apply_point_color(pixels, {0, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0});
  EXPECT_EQ(pixels, (std::vector<float>{-0.5f, 2.0f, 0.3f, 0.7f}));
  apply_point_color(pixels, {0, 0.5f, 0.5f, 0.5f, 0.0001f, 10, 0, 0});  // variance below its range: invalid
  EXPECT_EQ(pixels, (std::vector<float>{-0.5f, 2.0f, 0.3f, 0.7f}));
}

TEST(PointColor, ZeroWeightStillRebuildsThePixel) {
  // Far from the sample: weight 0, but the pixel goes through HSV with its
  // smallest channel taken as 0: V = 1.5, C = 1.5, hue 0.6333 (sector 3, f = 0.8)
  // gives (0, 0.2 * 1.5, 1.5).
  std::vector<float> pixels = {-0.2f, 0.1f, 1.5f, 1};
  apply_point_color(pixels, {0, 0, 0, 0.01f, 0.01f, 30, 0, 0});
  EXPECT_EQ(pixels[0], 0.0f);
  EXPECT_NEAR(pixels[1], 0.3f, 1e-5f);
  EXPECT_EQ(pixels[2], 1.5f);
}

TEST(PointColor, HueAndValueShiftsAtFullWeight) {
  // A red pixel at the sample: hue 0, saturation 1, value 0.8.
  std::vector<float> red = {0.8f, 0, 0, 1};
  apply_point_color(red, {0, 1, 0.8f, 0.5f, 0.5f, 120, 0, 0});
  EXPECT_NEAR(red[0], 0, 1e-6f);
  EXPECT_NEAR(red[1], 0.8f, 1e-6f);
  EXPECT_NEAR(red[2], 0, 1e-6f);
  std::vector<float> darker = {0.8f, 0, 0, 1};
  apply_point_color(darker, {0, 1, 0.8f, 0.5f, 0.5f, 0, 0, -100});
  EXPECT_NEAR(darker[0], 0, 1e-6f);  // max(0.8 - 1, 0)
  // sampleHue -90 and a pixel hue of 270 degrees are the same hue.
  std::vector<float> violet = {0.5f, 0, 1, 1};
  apply_point_color(violet, {-90, 1, 1, 0.01f, 0.5f, 0, -100, 0});
  EXPECT_NEAR(violet[0], 1.0f, 1e-6f);  // saturation 0 at full weight: grey at value 1
  EXPECT_NEAR(violet[1], 1.0f, 1e-6f);
}

TEST(PointColor, GreyStaysGreyUnderAHueShift) {
  std::vector<float> grey = {0.4f, 0.4f, 0.4f, 1};
  apply_point_color(grey, {0, 0, 0.4f, 1, 1, 90, 0, 0});
  EXPECT_EQ(grey, (std::vector<float>{0.4f, 0.4f, 0.4f, 1}));
}

}  // namespace
}  // namespace ambrisa::render

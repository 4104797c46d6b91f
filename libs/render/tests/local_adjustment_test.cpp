/*
 * Pins the per-pixel steps of a local adjustment to hand-worked numbers: the basic adjustment,
 * curves, colour grading, the HSV shift, detail, and the final blend onto the pixel below. The
 * adjustment steps change an Rgb3 in place, so the tests set up a fresh pixel wherever an earlier
 * result would get in the way. The blend returns a new Rgba instead and carries the alpha of its
 * first argument through. Colours are compared per channel within a small tolerance.
 */
#include "ambrisa/render/local_adjustment.hpp"

#include <gtest/gtest.h>

namespace ambrisa::render {
namespace {

void expect_rgb(const Rgb3& got, const Rgb3& want, float tolerance = 1e-5f) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << "channel " << c;
}

TEST(LocalBasicAdjustment, StartValuesKeepThePixelAndTintGoesToRedOnly) {
  Rgb3 pixel{0.3f, 0.6f, 0.1f};
  apply_local_basic_adjustment(pixel, {});
  expect_rgb(pixel, {0.3f, 0.6f, 0.1f});
  LocalAdjustment tint;
  // At 100 the tint lifts red by 0.02, from 0.3 to 0.32; green and blue must stay put.
  tint.tint = 100;
  pixel = {0.3f, 0.6f, 0.1f};
  apply_local_basic_adjustment(pixel, tint);
  expect_rgb(pixel, {0.32f, 0.6f, 0.1f});
  Rgb3 negative{-0.2f, 0.5f, 0.5f};
  apply_local_basic_adjustment(negative, {});
  // Even start values are not a pure pass-through: a negative channel comes out as exactly 0.
  EXPECT_EQ(negative[0], 0.0f);
}

TEST(LocalColorStage, CurvesByChannelKind) {
  const CurveSet luma{CurveChannel::Luma, {{0, 0}, {0.5f, 0.25f}, {1, 1}}, {}};
  // Black has a luma of 0, so scaling by new over old luma must not divide by it.
  Rgb3 grey{0.5f, 0.5f, 0.5f}, black{0, 0, 0};
  apply_curve_set(grey, luma);
  apply_curve_set(black, luma);
  expect_rgb(grey, {0.25f, 0.25f, 0.25f});
  expect_rgb(black, {0, 0, 0});

  const CurveSet extrapolated{CurveChannel::Rgb, {{0, 0}, {0.5f, 0.25f}}, {{CurveChannel::Green, {{0.5f, 0.9f}}}}};
  Rgb3 pixel{0.8f, 0.4f, 0.2f};
  apply_curve_set(pixel, extrapolated);
  // 0.8 is past the last point: 0.25 + 0.25 * 0.3 / 0.5; green's one-point curve passes through.
  expect_rgb(pixel, {0.4f, 0.2f, 0.1f});
}

TEST(LocalColorStage, GradingWeightsAtBlending50) {
  LocalColorGrading shadows;
  // The shadow offset reaches 0.1 at full weight and 0.7 not at all.
  shadows.shadows = {0.1f, 0, 0};
  Rgb3 dark{0.1f, 0.1f, 0.1f}, bright{0.7f, 0.7f, 0.7f};
  apply_local_color_grading(dark, shadows);
  apply_local_color_grading(bright, shadows);
  expect_rgb(dark, {0.2f, 0.1f, 0.1f});
  expect_rgb(bright, {0.7f, 0.7f, 0.7f});
  LocalColorGrading mids;
  mids.midtones = {0, 0.1f, 0};
  Rgb3 mid{0.5f, 0.5f, 0.5f}, white{1, 1, 1};
  apply_local_color_grading(mid, mids);
  apply_local_color_grading(white, mids);
  expect_rgb(mid, {0.5f, 0.6f, 0.5f});
  expect_rgb(white, {1, 1, 1});
}

TEST(LocalColorStage, HsvShiftTurnsTheHue) {
  Rgb3 red{0.8f, 0, 0};
  shift_hsv(red, 120, 0, 0);
  expect_rgb(red, {0, 0.8f, 0});
  Rgb3 wrap{0.8f, 0, 0};
  shift_hsv(wrap, -480, 0, -100);  // -480 degrees wraps to 240; value drops to 0
  expect_rgb(wrap, {0, 0, 0});
}

TEST(LocalDetail, ColourNoiseReductionPullsTowardTheNeighbourhoodGrey) {
  std::vector<float> copy;
  for (int i = 0; i < 9; ++i) copy.insert(copy.end(), {0.5f, 0.5f, 0.5f, 1});
  LocalAdjustment a;
  a.color_noise_reduction = 100;
  Rgb3 pixel{0.6f, 0.4f, 0.2f};
  apply_local_detail(pixel, {copy, 3, 3}, 1, 1, a);
  // c = (0.5 + 0.5) * 0.45 = 0.45: current * 0.55 + 0.5 * 0.45.
  expect_rgb(pixel, {0.555f, 0.445f, 0.335f});
  a.sharpness = 100;
  Rgb3 untouched{0.6f, 0.4f, 0.2f};
  apply_local_detail(untouched, {}, 1, 1, a);  // no neighbourhood copy: skipped
  expect_rgb(untouched, {0.6f, 0.4f, 0.2f});
}

TEST(BlendLocalResult, Modes) {
  struct Case {
    BlendMode mode;
    float p, q, want;
  };
  // Soft light with q = 1 lifts p to its square root, 0.25 to 0.5 and 0.36 to 0.6. Add may exceed
  // 1, subtract stops at 0, and an unknown mode value acts as Normal.
  const Case cases[] = {
      {BlendMode::Normal, 0.3f, 0.7f, 0.7f},   {BlendMode::Multiply, 0.5f, 0.4f, 0.2f},
      {BlendMode::Screen, 0.5f, 0.5f, 0.75f},  {BlendMode::Overlay, 0.5f, 1.0f, 1.0f},
      {BlendMode::Overlay, 0.75f, 0.5f, 0.75f}, {BlendMode::SoftLight, 0.25f, 1.0f, 0.5f},
      {BlendMode::SoftLight, 0.36f, 1.0f, 0.6f}, {BlendMode::SoftLight, 0.5f, 0.0f, 0.25f},
      {BlendMode::Add, 0.8f, 0.7f, 1.5f},      {BlendMode::Subtract, 0.3f, 0.7f, 0.0f},
      {static_cast<BlendMode>(9), 0.3f, 0.7f, 0.7f},
  };
  for (const Case& c : cases) {
    const Rgba out = blend_local_result({c.p, c.p, c.p, 0.4f}, {c.q, c.q, c.q}, c.mode);
    EXPECT_NEAR(out[0], c.want, 1e-6f) << static_cast<int>(c.mode) << " " << c.p << " " << c.q;
    EXPECT_EQ(out[3], 0.4f);
  }
}

}  // namespace
}  // namespace ambrisa::render

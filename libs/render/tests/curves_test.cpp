/*
 * Checks tone-curve baking, curve merging and gradient masks against values worked out by hand. A
 * parametric part that has an effect is sampled into a 33-point luma curve, with the point curves
 * either folded into it or carried along as further curves; without one the point curves pass
 * through as they are. Merging pairs curves by channel, wherever each side stores them. The masks
 * are flat float arrays in row order, sampled at x / width.
 */
#include "ambrisa/render/curves.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "ambrisa/render/gradient_masks.hpp"

namespace ambrisa::render {
namespace {

TEST(CurveLanes, ZeroParametricAmountsKeepTheCurvesWhateverTheSplits) {
  ToneCurve curve;
  // The main curve is red, so an unneeded bake would show at once: it would put a luma curve in
  // front and push red down the list.
  curve.curves = {CurveChannel::Red, {{0, 0.1f}, {1, 0.9f}}, {{CurveChannel::Blue, {{0, 0}, {0.5f, 0.7f}, {1, 1}}}}};
  curve.parametric = ParametricToneCurve{0, 0, 0, 0, 10, 20, 90};
  EXPECT_EQ(build_curve_lanes(curve), curve.curves);
}

TEST(CurveLanes, ShadowsLiftTheBakedCurveAndItEndsAtOne) {
  ToneCurve curve;
  curve.curves = {CurveChannel::Luma, {}, {}};
  // The sample x = 4 / 32 = 0.125 lies midway between 0 and the first split at 0.25, where the
  // lift is checked.
  curve.parametric = ParametricToneCurve{100, 0, 0, 0, 25, 50, 75};
  const CurveSet lanes = build_curve_lanes(curve);
  ASSERT_EQ(lanes.channel, CurveChannel::Luma);
  ASSERT_EQ(lanes.points.size(), 33u);
  EXPECT_FLOAT_EQ(lanes.points[4].x, 0.125f);
  EXPECT_NEAR(lanes.points[4].y, 0.1775f, 1e-6f);  // 0.125 + 4 * 0.125 * 0.875 * 0.12
  EXPECT_EQ(lanes.points[32].x, 1.0f);
  EXPECT_EQ(lanes.points[32].y, 1.0f);
  EXPECT_EQ(lanes.points[0].y, 0.0f);
  for (int i = 1; i < 33; ++i) EXPECT_GE(lanes.points[i].y, lanes.points[i - 1].y) << i;
  EXPECT_TRUE(lanes.additional.empty());
}

TEST(CurveLanes, ARedCurveWithAParametricPartBecomesAFurtherCurve) {
  ToneCurve curve;
  curve.curves = {CurveChannel::Red, {{0, 0}, {1, 0.8f}}, {}};
  // The parametric part acts on luma, so the baked curve takes the main slot and red moves to the
  // further curves with its own points intact.
  curve.parametric = ParametricToneCurve{0, 0, 0, -50, 25, 50, 75};
  const CurveSet lanes = build_curve_lanes(curve);
  EXPECT_EQ(lanes.channel, CurveChannel::Luma);
  EXPECT_EQ(lanes.points.size(), 33u);
  ASSERT_EQ(lanes.additional.size(), 1u);
  EXPECT_EQ(lanes.additional[0], (ChannelCurve{CurveChannel::Red, {{0, 0}, {1, 0.8f}}}));
}

TEST(CurveLanes, TheBakedPointsGoThroughTheLumaCurve) {
  ToneCurve curve;
  curve.curves = {CurveChannel::Luma, {{0, 0}, {1, 0.5f}}, {}};
  curve.parametric = ParametricToneCurve{0, 0, 0, 20, 25, 50, 75};
  const CurveSet lanes = build_curve_lanes(curve);
  // The parametric term 4 x (1 - x) is 0 at both ends, so these two values show the luma curve
  // alone.
  EXPECT_FLOAT_EQ(lanes.points[32].y, 0.5f);  // 1 through the halving luma curve
  EXPECT_FLOAT_EQ(lanes.points[0].y, 0.0f);
}

TEST(MergeCurveSet, ReplacesOrAppendsChannelByChannel) {
  CurveSet target{CurveChannel::Luma, {{0, 0}, {1, 1}}, {{CurveChannel::Red, {{0, 0.5f}, {1, 0.5f}}}}};
  // The channels sit in opposite slots on purpose: incoming red must reach the target's further
  // curve, incoming luma its main points, and green, which has no partner, is appended.
  const CurveSet incoming{CurveChannel::Red, {{0, 0.1f}, {1, 0.2f}}, {{CurveChannel::Luma, {{0, 0.3f}, {1, 0.4f}}},
                                                                    {CurveChannel::Green, {{0, 1}, {1, 0}}}}};
  merge_curve_set(target, incoming);
  EXPECT_EQ(target.points, (std::vector<CurvePoint>{{0, 0.3f}, {1, 0.4f}}));
  ASSERT_EQ(target.additional.size(), 2u);
  EXPECT_EQ(target.additional[0], (ChannelCurve{CurveChannel::Red, {{0, 0.1f}, {1, 0.2f}}}));
  EXPECT_EQ(target.additional[1], (ChannelCurve{CurveChannel::Green, {{0, 1}, {1, 0}}}));
}

TEST(GradientMasks, LinearRunsFromOneBeforeTheStartToZeroPastTheEnd) {
  const auto mask = linear_gradient_mask(5, 1, {0, 0}, {1, 0}, 0);
  ASSERT_EQ(mask.size(), 5u);
  // x = 2: t = 0.4, v = 0.4, 1 - 0.4^2 (3 - 0.8) = 0.648.
  EXPECT_NEAR(mask[2], 0.648f, 1e-3f);
  EXPECT_NEAR(mask[0], 1.0f, 1e-6f);
  // The last pixel is at t = 0.8 and still holds about 1 - 0.64 * 1.4 = 0.104, so the fall is
  // strict along the whole row.
  for (int x = 1; x < 5; ++x) EXPECT_LT(mask[x], mask[x - 1]);
}

TEST(GradientMasks, DegenerateGeometryStaysFinite) {
  struct Case {
    std::vector<float> mask;
    std::size_t size;
  };
  const Case cases[] = {
      {linear_gradient_mask(4, 3, {0.5f, 0.5f}, {0.5f, 0.5f}, 0.2f), 12},  // start equal to end
      {radial_gradient_mask(4, 3, {0.25f, 0}, {0, 0}, 0), 12},             // radius 0 counts as 0.0001
      {linear_gradient_mask(0, 5, {0, 0}, {1, 1}, 0.1f), 0},
      {radial_gradient_mask(1, 1, {0, 0}, {1, 1}, 0.1f), 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.mask.size(), c.size);
    for (float v : c.mask) {
      EXPECT_TRUE(std::isfinite(v));
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 1.0f);
    }
  }
}

TEST(GradientMasks, RadialIsOneInsideAndZeroOutside) {
  const auto tiny = radial_gradient_mask(4, 1, {0.25f, 0}, {0, 0}, 0);
  EXPECT_EQ(tiny[1], 1.0f);  // exactly at the centre
  EXPECT_EQ(tiny[0], 0.0f);
  // Pixel (5, 5) samples exactly (0.5, 0.5), the centre; pixel 0 lies 0.5 / 0.3 radii away on each
  // axis, well past the feather.
  const auto mask = radial_gradient_mask(10, 10, {0.5f, 0.5f}, {0.3f, 0.3f}, 0.1f);
  EXPECT_EQ(mask[5 * 10 + 5], 1.0f);
  EXPECT_EQ(mask[0], 0.0f);
}

}  // namespace
}  // namespace ambrisa::render

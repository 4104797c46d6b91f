/*
 * Checks the preview pass in three steps. The CPU form is first held to results worked out by
 * hand, so that it can then serve as the reference. The packing functions are tested next: they
 * turn document values into the parameter blocks that both forms read, and they refuse values
 * outside their limits. The GPU form is then run stage by stage against the CPU form on the same
 * pixels, with a tolerance chosen for each stage. The device tests take their context from the
 * shared fixture, and nearly every pass test starts from `blank()` and `no_curves()`, so that only
 * the fields it sets are active.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "ambrisa/render/preview_shader.hpp"
#include "gpu_context_test.hpp"
#include "test_images.hpp"

namespace ambrisa::render {
namespace {

using gpu::ZevirCurveParams;
using gpu::ZevirParams;

constexpr std::uint32_t kWidth = 37, kHeight = 23;  // not a multiple of the workgroup

// Keeps pixel_count in step with the size. Every other field stays at its default, and the
// identity tests depend on those defaults leaving the picture alone, so a new parameter needs a
// neutral default too.
ZevirParams blank(std::uint32_t width = kWidth, std::uint32_t height = kHeight) {
  ZevirParams p;
  p.width = width;
  p.height = height;
  p.pixel_count = width * height;
  return p;
}

// A null set is valid input and packs to neutral lanes. Tests change single lanes of this block
// and rely on the rest staying as packed.
ZevirCurveParams no_curves() { return *pack_curve_lanes(nullptr); }

// One pixel's colour through the CPU pass with `p` (a 1x1 image).
std::array<float, 3> one_pixel(const ZevirParams& p, const ZevirCurveParams& curve, std::array<float, 3> rgb) {
  // Alpha is fixed at 1 and dropped from the result, so callers compare colour only.
  const std::vector<float> source = {rgb[0], rgb[1], rgb[2], 1.0f};
  const std::vector<float> out = preview_pass_cpu(p, curve, source);
  return {out[0], out[1], out[2]};
}

TEST(PreviewShaderCpu, AllZeroParametersGiveTheSourceWithNegativesCut) {
  // The ramp goes past 1 on purpose: colours up to 2.5 must come through unclipped, since only the
  // lower end is cut.
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, -0.3f, 2.5f);
  const std::vector<float> out = preview_pass_cpu(blank(), no_curves(), source);
  for (std::size_t i = 0; i < source.size(); ++i) {
    // Each fourth value is alpha, which is expected back exactly as it went in, without the cut at
    // 0 that colours get. The tolerance grows with the value: at 2.5 it is 1e-5 + 2.5e-5 = 3.5e-5.
    const float expected = i % 4 == 3 ? source[i] : std::max(source[i], 0.0f);
    ASSERT_NEAR(out[i], expected, 1e-5f + 1e-5f * std::abs(expected)) << "value " << i;
  }
}

TEST(PreviewShaderCpu, CurveLanesFollowTheirRules) {
  ZevirCurveParams curve = no_curves();
  // Both lanes must lie inside the count, otherwise lane 0 would be left out for that reason and
  // not for having a single point.
  curve.count = 2;
  curve.curves[0].count = 1;  // one point: skipped
  curve.curves[0].points[0] = {0.3f, 0.9f, 0, 0};
  // Channel 4 is the lane for all three colours (the packing test below gets it for an Rgb curve).
  // If this lane were applied, green and blue would move, so their staying at 0.4 and 0.2 shows
  // the skip.
  curve.curves[0].channel = 4;
  curve.curves[1].count = 2;
  curve.curves[1].points[0] = {0, 0, 0, 0};
  // The slope of this only segment is 0.8 / 0.5 = 1.6, which is what the continuation past x = 0.5
  // uses.
  curve.curves[1].points[1] = {0.5f, 0.8f, 0, 0};
  curve.curves[1].channel = 1;  // red only
  // 0.75 continues straight: 0.8 + 0.25 x 1.6; below the first point the first y.
  const auto a = one_pixel(blank(1, 1), curve, {0.75f, 0.4f, 0.2f});
  EXPECT_NEAR(a[0], 1.2f, 1e-5f);
  EXPECT_NEAR(a[1], 0.4f, 1e-5f);
  EXPECT_NEAR(a[2], 0.2f, 1e-5f);
  const auto b = one_pixel(blank(1, 1), curve, {-0.2f, 0.4f, 0.2f});
  EXPECT_NEAR(b[0], 0.0f, 1e-6f);

  // A luma curve leaves black black.
  curve.curves[1].channel = 0;
  const auto black = one_pixel(blank(1, 1), curve, {0, 0, 0});
  // The comparison is exact, so a NaN from dividing by a luma of zero would fail here as well.
  EXPECT_EQ(black, (std::array<float, 3>{0, 0, 0}));
}

TEST(PreviewShaderCpu, SceneToneReinhardOfOneIsOneHalf) {
  ZevirParams p = blank(1, 1);
  // The second lane picks the operator: 0 is filmic, 1 sigmoid, 2 Reinhard and 3 AgX, as the stage
  // table further down uses them. Reinhard is x / (1 + x), so 1 gives 1/2.
  p.scene_tone = {1, 2, 0, 1};
  const auto out = one_pixel(p, no_curves(), {1, 1, 1});
  for (float v : out) EXPECT_NEAR(v, 0.5f, 1e-5f);
}

TEST(PreviewShaderCpu, CalibrationAtHalfStrengthBlendsWithTheUnclampedInput) {
  ZevirParams p = blank(1, 1);
  // Rows 0 to 2 and rows 3 to 5 each form a 3x3 identity matrix, which leaves only the exposure
  // and the blend to change the colour.
  for (int i = 0; i < 6; ++i) p.color_calibration[i] = {i % 3 == 0 ? 1.f : 0.f, i % 3 == 1 ? 1.f : 0.f, i % 3 == 2 ? 1.f : 0.f, 0};
  p.color_calibration[6] = {0, 0, 1, 0};  // +1 EV
  // The last lane is the blend strength. At 0.5 the result is half input and half calibrated
  // colour.
  p.color_calibration[7] = {0, 0, 1, 0.5f};
  // Red -0.2 is cut to 0 for the calibrated half; the blend starts from -0.2.
  // The pass cuts the final negative to 0 (-0.1 -> 0), so look at green and blue.
  const auto out = one_pixel(p, no_curves(), {-0.2f, 0.4f, 0.1f});
  // One EV doubles 0.4 to 0.8, and the half blend gives 0.6. Blue goes from 0.1 to 0.2 and ends at
  // 0.15.
  EXPECT_NEAR(out[1], 0.5f * 0.4f + 0.5f * 0.8f, 1e-5f);
  EXPECT_NEAR(out[2], 0.5f * 0.1f + 0.5f * 0.2f, 1e-5f);
}

TEST(PreviewPacking, CurveLanesTakeTheFixedChannelOrder) {
  CurveSet set;
  set.channel = CurveChannel::Red;
  set.points = {{0, 0}, {1, 0.9f}};
  // The Rgb curve is given second, as an additional one, yet must land in lane 0 ahead of Red. The
  // lane order follows the channels and not the order in the set.
  set.additional = {{CurveChannel::Rgb, {{0, 0.1f}, {0.5f, 0.6f}, {1, 1}}}};
  auto packed = pack_curve_lanes(&set);
  ASSERT_TRUE(packed.has_value()) << packed.error();
  EXPECT_EQ(packed->count, 2u);
  EXPECT_EQ(packed->curves[0].channel, 4u);
  EXPECT_EQ(packed->curves[0].count, 3u);
  EXPECT_EQ(packed->curves[1].channel, 1u);
  EXPECT_FLOAT_EQ(packed->curves[1].points[1].y, 0.9f);
  // Lanes past the count are still filled with a two-point curve that ends at x = 1, so a lane
  // that is switched on later by raising the count already holds a usable curve.
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(packed->curves[i].count, 2u);
    EXPECT_EQ(packed->curves[i].channel, 4u);
    EXPECT_FLOAT_EQ(packed->curves[i].points[1].x, 1.0f);
  }

  // Each set breaks one rule, and the name is printed when packing accepts it.
  struct Refusal {
    const char* name;
    CurveSet set;
  };
  const Refusal refusals[] = {
      {"one point", {CurveChannel::Rgb, {{0, 0}}, {}}},
      {"x not increasing", {CurveChannel::Rgb, {{0, 0}, {0, 1}}, {}}},
      {"not finite", {CurveChannel::Rgb, {{0, 0}, {1, NAN}}, {}}},
      {"channel twice", {CurveChannel::Red, {{0, 0}, {1, 1}}, {{CurveChannel::Red, {{0, 0}, {1, 1}}}}}},
      {"34 points", {CurveChannel::Rgb, [] {
                       // Dividing by 33 spaces the points evenly from 0 to 1, finite and strictly
                       // increasing, so the number of points is the only ground left for refusing
                       // them.
                       std::vector<CurvePoint> pts;
                       for (int i = 0; i < 34; ++i) pts.push_back({i / 33.0f, i / 33.0f});
                       return pts;
                     }(), {}}},
  };
  for (const Refusal& r : refusals) EXPECT_FALSE(pack_curve_lanes(&r.set).has_value()) << r.name;
}

// A 4x3 region on an 8x6 canvas. The coordinates hold the first pixel's position and then the step
// per pixel, 1/8 across and 1/6 down. The last column lies at 0.25 + 3 x 0.125 = 0.625 and the
// last row at 0.25 + 2/6, about 0.583, so both stay below 1.
PreviewGlobals valid_globals() {
  PreviewGlobals g;
  g.width = 4;
  g.height = 3;
  g.canvas_width = 8;
  g.canvas_height = 6;
  g.vignette_coordinates = {0.25f, 0.25f, 0.125f, 1.0f / 6};
  return g;
}

TEST(PreviewPacking, ScalarsAreScaledAndWiderDocumentRangesClamped) {
  PreviewGlobals g = valid_globals();
  // 500, -100 and -200 lie beyond what the pass takes and must be pinned to the ends of their
  // ranges, 1, 0 and -1. They are not grounds for refusal, unlike the values in the case table
  // below.
  g.tint = 500;
  g.luminance_noise_reduction = -100;
  g.color_noise_reduction = 100;
  g.vignette = -200;
  g.finishing[7] = 50;  // HDR compression percent
  g.temperature = 8400;
  g.manual_lens_vignette_midpoint = 100;
  auto p = pack_preview_globals(g);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_FLOAT_EQ(p->tint, 1.0f);
  EXPECT_FLOAT_EQ(p->luminance_noise_reduction, 0.0f);
  EXPECT_FLOAT_EQ(p->color_noise_reduction, 1.0f);
  EXPECT_FLOAT_EQ(p->vignette, -1.0f);
  EXPECT_FLOAT_EQ(p->global_finish.w, 0.5f);
  EXPECT_FLOAT_EQ(p->temperature_offset, 0.5f);
  EXPECT_FLOAT_EQ(p->manual_lens_vignette_midpoint, 1.0f);
  EXPECT_EQ(p->pixel_count, 12u);
  // No harmony was asked for, so the z lanes stay 0. Packing real nodes sets z of the last row to
  // 1, as the triad test shows.
  for (const gpu::Vec4& v : p->color_harmonizer) EXPECT_EQ(v.z, 0.0f);

  // A single change to otherwise valid globals, with the outcome expected for it.
  struct Case {
    const char* name;
    std::function<void(PreviewGlobals&)> change;
    bool accepted;
  };
  // Limits are tested on both sides where that tells something: 32 EV and 12000 K are still
  // accepted, half a unit more is not. In "last column on 1" the step of 0.25 puts the fourth
  // column at 0.25 + 3 x 0.25 = 1, and a position of exactly 1 is already refused.
  const Case cases[] = {
      {"exposure 32", [](PreviewGlobals& v) { v.exposure = 32; }, true},
      {"exposure 32.5", [](PreviewGlobals& v) { v.exposure = 32.5f; }, false},
      {"temperature 12000", [](PreviewGlobals& v) { v.temperature = 12000; }, true},
      {"temperature 12000.5", [](PreviewGlobals& v) { v.temperature = 12000.5f; }, false},
      {"temperature -1", [](PreviewGlobals& v) { v.temperature = -1; }, false},
      {"style 0", [](PreviewGlobals& v) { v.vignette_style = 0; }, false},
      {"style 4", [](PreviewGlobals& v) { v.vignette_style = 4; }, false},
      {"radius 0.49", [](PreviewGlobals& v) { v.finishing[8] = 0.49f; }, false},
      {"radius 3.01", [](PreviewGlobals& v) { v.finishing[8] = 3.01f; }, false},
      {"tint NaN", [](PreviewGlobals& v) { v.tint = NAN; }, false},
      {"last column on 1", [](PreviewGlobals& v) { v.vignette_coordinates = {0.25f, 0.25f, 0.25f, 1.0f / 6}; }, false},
      {"zero canvas", [](PreviewGlobals& v) { v.canvas_width = 0; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    PreviewGlobals changed = valid_globals();
    c.change(changed);
    EXPECT_EQ(pack_preview_globals(changed).has_value(), c.accepted) << c.name;
  }
}

TEST(PreviewPacking, TriadNodesAndTheCountInLaneY) {
  const float none[4] = {0, 0, 0, 0};
  // A triad puts its nodes at 0, 1/3 and 2/3 of the colour wheel. The wheel is not the hue circle,
  // so these positions are converted to hues before they are returned.
  const HarmonizerNodes nodes = harmonizer_nodes(HarmonyRule::Triad, 0.0f, std::span<const float, 4>(none), 0);
  EXPECT_EQ(nodes.count, 3u);
  EXPECT_NEAR(nodes.hues[0], 0.0f, 1e-6f);
  EXPECT_NEAR(nodes.hues[1], 1.0f / 6, 1e-6f);  // wheel 1/3 is yellow
  // Wheel position 2/3 falls between the knots 0.611105 and 0.715271, which stand for hues 3/6 and
  // 4/6. It lies about 0.533 of the way along, so the hue is 0.5 + 0.533 / 6, about 0.589.
  EXPECT_NEAR(nodes.hues[2], 0.5f + (2.0f / 3 - 0.611105f) / (0.715271f - 0.611105f) / 6, 1e-5f);
  // The slot past the count stays zero.
  EXPECT_EQ(nodes.hues[3], 0.0f);
  ZevirParams p;
  const float saturation[4] = {1, 1, 1, 1};
  pack_color_harmonizer(p, nodes, std::span<const float, 4>(saturation), 0.5f, 0, 0.3f, 0);
  EXPECT_EQ(p.color_harmonizer[3].x, 0.0f);
  // The node count travels as a float in y of the last row, where the pass finds it. The
  // harmonizer stage case below writes the same layout by hand.
  EXPECT_EQ(p.color_harmonizer[3].y, 3.0f);
  EXPECT_EQ(p.color_harmonizer[3].z, 1.0f);
}

using PreviewShaderGpu = testing::GpuContextTest;

// One row of the stage table. `set` receives neutral parameters and curves and switches on what
// the row is about. `transcendental` selects the looser relative tolerance, because a device may
// compute these functions less exactly than the CPU's maths library.
struct StageCase {
  const char* name;
  std::function<void(ZevirParams&, ZevirCurveParams&)> set;
  bool transcendental;      // exp, log2, pow, atan2 or sin enter
  double outlier_share = 0; // values allowed outside the tolerance (floor, round, hue-sector edges)
};

TEST_F(PreviewShaderGpu, EachStageMatchesTheCpuPass) {
  // The ramp runs below 0 and above 1, so each stage also meets out-of-range colours.
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, -0.1f, 1.4f, 7);
  // Writes a 3x3 identity into three calibration rows, beginning at `first`.
  const auto identity_rows = [](ZevirParams& p, int first) {
    for (int i = 0; i < 3; ++i) {
      p.color_calibration[first + i] = {i == 0 ? 1.f : 0.f, i == 1 ? 1.f : 0.f, i == 2 ? 1.f : 0.f, 0};
    }
  };
  const StageCase cases[] = {
      {"all zero", [](ZevirParams&, ZevirCurveParams&) {}, false, 0.0},
      {"global scalars",
       [](ZevirParams& p, ZevirCurveParams&) {
         // These scalars are switched on together, so the order in which the two forms apply them
         // is compared too.
         p.exposure_ev = 0.7f;
         p.contrast = 0.3f;
         p.shadows = 0.4f;
         p.highlights = -0.3f;
         p.temperature_offset = 0.2f;
         p.tint = -0.1f;
         p.hue_degrees = 25;
         p.saturation_adjust = 0.2f;
         p.luminance_adjust = -0.1f;
         p.global_advanced = {0.3f, -0.2f, 0.4f, 0};
       },
       true, 0.002},
      {"capture sharpen",
       [](ZevirParams& p, ZevirCurveParams&) { p.capture_sharpen = {0.8f, 0.05f, 0.5f, 0.2f}; }, false, 0.0},
      {"colour primaries",
       [](ZevirParams& p, ZevirCurveParams&) {
         for (int k = 0; k < 6; ++k) p.color_primaries[k] = {k / 6.0f + 0.02f, 0.1f, 0.2f, 0};
         p.color_primaries[6] = {0.5f, 0.4f, 0.3f, 0.5f};
         p.color_primaries[7] = {0.1f, 0.5f, 1, 1};
       },
       true, 0.002},
      {"colour harmonizer (three nodes in lane y)",
       [](ZevirParams& p, ZevirCurveParams&) {
         p.color_harmonizer[0] = {0.05f, 0.4f, 0.7f, 0.9f};
         p.color_harmonizer[1] = {1.2f, 0.8f, 1.1f, 1.5f};
         p.color_harmonizer[2] = {0.7f, 0.3f, 0.4f, 0.2f};
         // y is the node count and z is 1, the same values pack_color_harmonizer writes for a
         // triad.
         p.color_harmonizer[3] = {0, 3, 1, 0};
       },
       true, 0.002},
      {"colour calibration",
       [identity_rows](ZevirParams& p, ZevirCurveParams&) {
         p.color_calibration[0] = {1.05f, -0.03f, 0.01f, 0};
         p.color_calibration[1] = {0.02f, 0.97f, 0.01f, 0};
         p.color_calibration[2] = {-0.01f, 0.04f, 0.92f, 0};
         // The identity goes in first and row 3 is then overwritten, which leaves rows 4 and 5 as
         // plain identity rows. Swapping the two statements would lose row 3.
         identity_rows(p, 3);
         p.color_calibration[3] = {1.3f, -0.4f, 0.1f, 0};
         // The third lane is the exposure in EV, here a quarter stop. The last lane of the next
         // row blends the result in at 0.75.
         p.color_calibration[6] = {0.8f, 0.3f, 0.25f, 0.2f};
         p.color_calibration[7] = {0, 0.7f, 1, 0.75f};
       },
       true, 0.0},
      {"point colour",
       [](ZevirParams& p, ZevirCurveParams&) {
         p.point_color[0] = {0.1f, 0.5f, 0.6f, 0.4f};
         p.point_color[1] = {0.6f, 0.05f, 0.2f, -0.1f};
         p.point_color[2] = {1, 0, 0, 0};
       },
       false, 0.002},
      {"colour transfer",
       [](ZevirParams& p, ZevirCurveParams&) {
         p.color_transfer_source_mean = {0.6f, 0.01f, -0.02f, 0};
         p.color_transfer_source_std = {0.2f, 0.05f, 0.06f, 0};
         p.color_transfer_target_mean = {0.55f, 0.03f, 0.02f, 0};
         p.color_transfer_target_std = {0.25f, 0.04f, 0.08f, 0};
         p.color_transfer_controls = {0.8f, 0, 0, 0};
       },
       true, 0.0},
      {"colour balance",
       [](ZevirParams& p, ZevirCurveParams&) {
         p.color_balance[0] = {0.2f, 0.18f, 0.1f, 0.2f};
         p.color_balance[1] = {-0.1f, 0.15f, 0.02f, 0.1f};
         p.color_balance[2] = {0.05f, 0.02f, 0.01f, 0.03f};
         p.color_balance[3] = {0.05f, -0.03f, 0.1f, 0.2f};
         p.color_balance[4] = {0.1f, 1, 0, 0};
       },
       true, 0.002},
      {"HDR compression", [](ZevirParams& p, ZevirCurveParams&) { p.global_finish.w = 0.6f; }, false, 0.0},
      {"scene tone filmic", [](ZevirParams& p, ZevirCurveParams&) { p.scene_tone = {0.9f, 0, 0.5f, 1.1f}; }, false, 0.0},
      {"scene tone sigmoid", [](ZevirParams& p, ZevirCurveParams&) { p.scene_tone = {0.9f, 1, -0.5f, 0.9f}; }, true, 0.0},
      {"scene tone agx", [](ZevirParams& p, ZevirCurveParams&) { p.scene_tone = {1, 3, 0, 1}; }, true, 0.0},
      {"HSL mixer",
       [](ZevirParams& p, ZevirCurveParams&) {
         // The eight bands get different values, so a band index that is off in one form shows up.
         // The first lane runs from 10 down to -11, the second cycles through -5, 0 and 5, and the
         // third runs from 4 down to -3.
         for (int i = 0; i < 8; ++i) p.hsl_mixer[i] = {10.0f - 3 * i, 5.0f * (i % 3) - 5, 4.0f - i, 0};
       },
       false, 0.002},
      {"colour grading",
       [](ZevirParams& p, ZevirCurveParams&) {
         p.grading_shadows = {0.02f, -0.01f, 0.03f, 0.01f};
         p.grading_midtones = {-0.02f, 0.02f, 0.0f, -0.01f};
         p.grading_highlights = {0.01f, 0.01f, -0.03f, 0.02f};
         p.grading_balance = {0.4f, 30, 0, 0};
       },
       false, 0.0},
      {"curves",
       [](ZevirParams&, ZevirCurveParams& c) {
         // Only the differences from the neutral lanes are written. Lane 0 keeps its packed
         // channel and first point, and lane 2 keeps its packed count and second point.
         c.count = 3;
         c.curves[0].count = 3;
         c.curves[0].points[1] = {0.4f, 0.5f, 0, 0};
         c.curves[0].points[2] = {1, 1, 0, 0};
         c.curves[1].channel = 0;
         c.curves[1].count = 2;
         c.curves[1].points[1] = {0.8f, 1, 0, 0};
         c.curves[2].channel = 3;
         c.curves[2].points[0] = {0.1f, 0.05f, 0, 0};
       },
       false, 0.0},
      {"noise reduction and sharpening",
       [](ZevirParams& p, ZevirCurveParams&) {
         p.sharpening = 0.6f;
         p.sharpening_mask = 0.4f;
         p.luminance_noise_reduction = 0.5f;
         p.color_noise_reduction = 0.7f;
         p.luminance_noise_detail = 0.6f;
         p.luminance_noise_contrast = 0.3f;
         p.color_noise_detail = 0.4f;
         p.color_noise_smoothness = 0.5f;
         p.sharpening_controls = {1.7f, 0.3f, 0, 0};
         p.global_advanced.w = 0.3f;
         p.global_finish.x = 0.2f;
         p.global_finish.y = 0.3f;
       },
       false, 0.0},
      {"vignette with protection and lens falloff",
       [](ZevirParams& p, ZevirCurveParams&) {
         p.vignette = 0.6f;
         p.vignette_style = 1;
         p.vignette_highlights = 0.5f;
         p.vignette_midpoint = 40;
         p.vignette_feather = 0.5f;
         p.vignette_roundness = 0.2f;
         p.lens_vignette = 0.4f;
         p.lens_vignette_midpoint = 0.5f;
         p.manual_lens_vignette = -0.3f;
         p.manual_lens_vignette_midpoint = 0.4f;
         // With these steps the last column lies at 0.1 + 36 x 0.02 = 0.82 and the last row at
         // 0.05 + 22 x 0.035 = 0.82, so the picture is an off-centre part of its canvas.
         p.vignette_coordinates = {0.1f, 0.05f, 0.02f, 0.035f};
       },
       true, 0.0},
      {"vignette towards white",
       [](ZevirParams& p, ZevirCurveParams&) {
         p.vignette = -0.8f;
         p.vignette_style = 3;
         p.vignette_feather = 0.3f;
         p.vignette_coordinates = {0, 0, 1.0f / kWidth, 1.0f / kHeight};
       },
       false, 0.0},
      {"finish noise and film grain",
       [](ZevirParams& p, ZevirCurveParams&) {
         // The canvas is larger than the image. Starting at 0.2 x 400 = 80 and 0.3 x 300 = 90 with
         // steps of one canvas pixel, the image covers columns 80 to 116 and rows 90 to 112.
         p.vignette_canvas_width = 400;
         p.vignette_canvas_height = 300;
         p.vignette_coordinates = {0.2f, 0.3f, 1.0f / 400, 1.0f / 300};
         p.global_finish.z = 0.5f;
         p.film_grain = {2.5f, 0.4f, 0.6f, 0.5f};
         p.film_grain_tone = {0.3f, 0.25f, 0, 0};
         p.film_grain_seed = 0x9E3779B9u;
       },
       true, 0.02},
  };
  for (const StageCase& c : cases) {
    // Parameters and curves are built anew for each case, so no stage stays on from the one
    // before.
    ZevirParams p = blank();
    ZevirCurveParams curve = no_curves();
    c.set(p, curve);
    const std::vector<float> cpu = preview_pass_cpu(p, curve, source);
    auto gpu_out = gpu_preview_pass(*context_, p, curve, source);
    ASSERT_TRUE(gpu_out.has_value()) << c.name << ": " << gpu_out.error().message();
    // For a value of 1 the allowed error is 5.1e-4 with transcendental functions and 2e-5 without.
    // The fixed part of 1e-5 below matters near zero, where a relative bound alone would allow
    // almost nothing.
    const double relative = c.transcendental ? 5e-4 : 1e-5;
    std::size_t outliers = 0;
    double max_absolute = 0, max_relative = 0;
    for (std::size_t i = 0; i < cpu.size(); ++i) {
      const double a = (*gpu_out)[i], b = cpu[i];
      const double error = std::abs(a - b);
      max_absolute = std::max(max_absolute, error);
      // Tiny values are left out because dividing by them would make the printed figure
      // meaningless. This maximum is only reported; the outlier count decides the test.
      if (std::abs(b) > 1e-3) max_relative = std::max(max_relative, error / std::abs(b));
      if (error > 1e-5 + relative * std::abs(b)) ++outliers;
    }
    std::printf("preview stage %-45s max difference %.3g absolute, %.3g relative; outliers %zu of %zu\n", c.name,
                max_absolute, max_relative, outliers, cpu.size());
    // The image has 37 x 23 x 4 = 3404 values, so a share of 0.002 allows 6 outliers and 0.02
    // allows 68. A share of 0 allows none.
    EXPECT_LE(static_cast<double>(outliers), c.outlier_share * static_cast<double>(cpu.size())) << c.name;
  }
}

TEST_F(PreviewShaderGpu, AllZeroParametersAreTheIdentityOnTheDevice) {
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, -0.3f, 2.5f, 3);
  auto out = gpu_preview_pass(*context_, blank(), no_curves(), source);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  for (std::size_t i = 0; i < source.size(); ++i) {
    // The device is held to the known answer here and not to the CPU form, so an error that both
    // forms share would still be found.
    const float expected = i % 4 == 3 ? source[i] : std::max(source[i], 0.0f);
    ASSERT_NEAR((*out)[i], expected, 1e-5f + 1e-5f * std::abs(expected)) << "value " << i;
  }
}

TEST_F(PreviewShaderGpu, GrainStaysOnItsCanvasPixelWhateverTheRegion) {
  // The whole 40x30 canvas, then its 10x6 region from (12, 9): the region's
  // pixels carry the same grain and finish noise.
  const std::uint32_t cw = 40, ch = 30, rw = 10, rh = 6, ox = 12, oy = 9;
  // Both inputs are flat grey, so differences between pixels can come only from the grain and the
  // finish noise, not from the picture.
  std::vector<float> whole(cw * ch * 4, 0.4f), region(rw * rh * 4, 0.4f);
  // The two runs differ only in size and in the position of their first pixel. Canvas size, step
  // and seed must be equal, since the noise is meant to follow the canvas position.
  auto setup = [&](std::uint32_t w, std::uint32_t h, float x0, float y0) {
    ZevirParams p = blank(w, h);
    p.vignette_canvas_width = cw;
    p.vignette_canvas_height = ch;
    p.vignette_coordinates = {x0, y0, 1.0f / cw, 1.0f / ch};
    p.global_finish.z = 0.4f;
    p.film_grain = {1.5f, 0.3f, 0.8f, 0.4f};
    p.film_grain_seed = 77;
    return p;
  };
  auto full = gpu_preview_pass(*context_, setup(cw, ch, 0.5f / cw, 0.5f / ch), no_curves(), whole);
  // The half moves the position to the pixel's centre: the region starts at 12.5 / 40 = 0.3125
  // across and 9.5 / 30, about 0.317, down, just where pixel (12, 9) of the whole canvas lies.
  auto part = gpu_preview_pass(*context_, setup(rw, rh, (ox + 0.5f) / cw, (oy + 0.5f) / ch), no_curves(), region);
  ASSERT_TRUE(full.has_value() && part.has_value());
  for (std::uint32_t y = 0; y < rh; ++y) {
    for (std::uint32_t x = 0; x < rw; ++x) {
      for (int k = 0; k < 3; ++k) {
        // Region pixel (0, 0) is compared with canvas pixel (12, 9), which starts at value (9 x 40
        // + 12) x 4 = 1488. Alpha is not compared.
        ASSERT_FLOAT_EQ((*part)[(y * rw + x) * 4 + k], (*full)[((y + oy) * cw + x + ox) * 4 + k]) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace ambrisa::render

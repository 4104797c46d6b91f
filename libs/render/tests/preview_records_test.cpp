/*
 * Checks how the optional colour tool records are validated and packed into gpu::ZevirParams, the
 * parameter block for the preview shader. A test first fills the block with pack_preview_globals
 * and then lets pack_preview_records add the tool blocks, which stay zero for absent records. An
 * invalid record makes packing fail with a message that names it. The last tests cover two choices
 * made before packing: whether global grain becomes a record, and whether the tone equalizer runs
 * on the CPU.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "ambrisa/render/preview_records.hpp"
#include "ambrisa/render/preview_shader.hpp"

namespace ambrisa::render {
namespace {

// Comparisons with NaN are false, so a check written as "below the minimum or above the maximum"
// would let it through. The NaN rows below guard against that.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The canvas equals the image, so there is no region offset. The vignette coordinates give the
// centre of the first pixel and the step between pixels, here 0.125 and 0.25 across for a width of
// 4.
PreviewGlobals globals(std::uint32_t width = 4, std::uint32_t height = 3) {
  PreviewGlobals g;
  g.width = g.canvas_width = width;
  g.height = g.canvas_height = height;
  g.vignette_coordinates = {0.5f / width, 0.5f / height, 1.0f / width, 1.0f / height};
  return g;
}

editing::ZevirFilmGrain grain() { return {0.5f, 1, 0.5f, 0, 0, 0.25f, 7}; }
editing::ZevirColorTransfer transfer() { return {{0.5f, 0, 0}, {0.2f, 0.1f, 0.1f}, {0.6f, 0.01f, 0}, {0.2f, 0.1f, 0.1f}, 1, 0}; }
// The fulcrum is set because it must be above zero; the checks below accept 0.001 and refuse 0.
editing::ZevirColorBalanceRgb balance() {
  editing::ZevirColorBalanceRgb b;
  b.grey_fulcrum = 0.18f;
  return b;
}
editing::ZevirPointColor point() { return {0, 0.5f, 0.5f, 0.5f, 0.5f, 10, 0, 0}; }
// The channel matrix is the identity, so its packed rows are easy to tell from the adaptation
// rows. The two temperatures are far apart, so the adaptation is clearly not the identity.
editing::ZevirColorCalibration calibration() {
  editing::ZevirColorCalibration c;
  c.method = editing::ZevirCatMethod::bradford;
  c.source_temperature_kelvin = 6504;
  c.target_temperature_kelvin = 3200;
  c.strength = 1;
  c.channel_matrix = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  c.gamut_compression = 1;
  return c;
}

// The check is stored as a function and runs in the loop, where its name is printed if the result
// is wrong.
struct CheckCase {
  const char* name;
  std::function<bool()> check;
  bool expected;
};

// Rows start from a valid record and change one thing, so a refusal points at that field. Limits
// belong to the valid range: hue 180 passes and 180.5 does not. A last matrix row of zeros makes
// the determinant 0, which is refused although its entries are in range. The grain seed has no
// range at all.
TEST(PreviewRecordChecks, RangeEdgesAndNonFiniteValues) {
  const CheckCase cases[] = {
      {"grain size 0.1", [] { auto g = grain(); g.size = 0.1f; return validate_film_grain(g); }, true},
      {"grain size 0.09", [] { auto g = grain(); g.size = 0.09f; return validate_film_grain(g); }, false},
      {"grain shadow bias -1", [] { auto g = grain(); g.shadow_bias = -1; return validate_film_grain(g); }, true},
      {"grain amount NaN", [] { auto g = grain(); g.amount = kNan; return validate_film_grain(g); }, false},
      {"grain seed not checked", [] { auto g = grain(); g.seed = 0xFFFFFFFFu; return validate_film_grain(g); }, true},
      {"transfer std 0.0001", [] { auto t = transfer(); t.source_std[2] = 0.0001f; return validate_color_transfer(t); }, true},
      {"transfer std 0", [] { auto t = transfer(); t.target_std[0] = 0; return validate_color_transfer(t); }, false},
      {"transfer mean 2.01", [] { auto t = transfer(); t.target_mean[1] = 2.01f; return validate_color_transfer(t); }, false},
      {"balance fulcrum 0.001", [] { auto b = balance(); b.grey_fulcrum = 0.001f; return validate_color_balance_rgb(b); }, true},
      {"balance fulcrum 0", [] { auto b = balance(); b.grey_fulcrum = 0; return validate_color_balance_rgb(b); }, false},
      {"balance hue 180", [] { auto b = balance(); b.midtones_hue = 180; return validate_color_balance_rgb(b); }, true},
      {"balance hue 180.5", [] { auto b = balance(); b.midtones_hue = 180.5f; return validate_color_balance_rgb(b); }, false},
      {"balance brilliance 1.01", [] { auto b = balance(); b.brilliance = 1.01f; return validate_color_balance_rgb(b); }, false},
      {"point range 0.001", [] { auto p = point(); p.range = 0.001f; return validate_point_color(p); }, true},
      {"point variance 0", [] { auto p = point(); p.variance = 0; return validate_point_color(p); }, false},
      {"point saturation 100", [] { auto p = point(); p.saturation = 100; return validate_point_color(p); }, true},
      {"point hue -181", [] { auto p = point(); p.hue = -181; return validate_point_color(p); }, false},
      {"calibration as made", [] { return validate_color_calibration(calibration()); }, true},
      {"calibration 1666 K", [] { auto c = calibration(); c.source_temperature_kelvin = 1666; return validate_color_calibration(c); }, false},
      {"calibration singular matrix", [] { auto c = calibration(); c.channel_matrix[2] = {0, 0, 0}; return validate_color_calibration(c); }, false},
      {"calibration entry 8.5", [] { auto c = calibration(); c.channel_matrix[0][0] = 8.5f; return validate_color_calibration(c); }, false},
      {"scene tone strength 1", [] { return editing::validate_scene_tone_map({editing::ZevirSceneToneMapMode::agx, 1, 2, 1}); }, true},
      {"scene tone strength 1.1", [] { return editing::validate_scene_tone_map({editing::ZevirSceneToneMapMode::agx, 1.1f, 0, 1}); }, false},
      {"scene tone exposure NaN", [] { return editing::validate_scene_tone_map({editing::ZevirSceneToneMapMode::filmic, 1, kNan, 1}); }, false},
      {"harmonizer five custom nodes", [] { editing::ZevirColorHarmonizer h; h.num_custom_nodes = 5; return validate_color_harmonizer(h); }, false},
      {"harmonizer infinite hue", [] { editing::ZevirColorHarmonizer h; h.custom_hue[3] = INFINITY; return validate_color_harmonizer(h); }, false},
      {"primaries NaN brightness", [] { editing::ZevirColorPrimaries m; m.brightness[5] = kNan; return validate_color_primaries(m); }, false},
      {"capture sharpen NaN", [] { editing::ZevirCaptureSharpen s; s.boost = kNan; return validate_capture_sharpen(s); }, false},
  };
  for (const CheckCase& c : cases) EXPECT_EQ(c.check(), c.expected) << c.name;
}

// Packing nothing must not touch the block. The byte loop then covers everything from scene_tone
// to the end of the struct, so this test relies on the tool blocks being placed there, after the
// scalar globals.
TEST(PreviewRecordPacking, AbsentRecordsLeaveEveryToolBlockZero) {
  const gpu::ZevirParams scalars = *pack_preview_globals(globals());
  gpu::ZevirParams packed = scalars;
  ASSERT_TRUE(pack_preview_records(packed, {}).has_value());
  EXPECT_EQ(std::memcmp(&packed, &scalars, sizeof packed), 0);
  const std::byte* bytes = reinterpret_cast<const std::byte*>(&packed);
  const std::size_t from = offsetof(gpu::ZevirParams, scene_tone);
  for (std::size_t i = from; i < sizeof packed; ++i) ASSERT_EQ(bytes[i], std::byte{0}) << "byte " << i;
}

// Uses different values wherever it can, so a swapped or shifted lane fails. The shader reads
// these lanes by position, so a change of layout has to be made on both sides.
TEST(PreviewRecordPacking, EachRecordFillsItsLanes) {
  PreviewRecords r;
  r.scene_tone_map = editing::ZevirSceneToneMap{editing::ZevirSceneToneMapMode::reinhard, 0.8f, 0.5f, 1.2f};
  r.color_grading = editing::ZevirLocalColorGrading{{0.1f, 0, 0}, {0, 0.2f, 0}, {0, 0, 0.3f}, {0.01f, 0.02f, 0.03f}, -0.5f, 40};
  editing::ZevirHslMixer mixer;
  // Index 7 is the last channel, so a loop that stops too early would leave its lane zero.
  mixer.channels[7] = {12, -30, 40};
  r.hsl_mixer = mixer;
  auto b = balance();
  b.shadows_hue = -90;
  b.vibrance = 0.4f;
  r.color_balance = b;
  r.color_calibration = calibration();
  editing::ZevirColorPrimaries m;
  m.hue = {-30, 0, 0, 0, 0, 90};
  m.saturation = {50, 0, 0, 0, 0, 0};
  m.brightness = {0.25f, 0, 0, 0, 0, 0};
  m.white_level = 0.5f;
  m.gamut_coverage = 80;
  m.sigma_l = 40;
  m.sigma_rho = 0.3f;
  m.sigma_theta = 0.1f;
  m.neutral_protection = 2;
  m.interpolation = editing::ZevirColorPrimariesInterpolation::pyramid;
  r.color_primaries = m;
  editing::ZevirColorHarmonizer h;
  h.rule = editing::ZevirColorHarmonyRule::complementary;
  h.pull_strength = 0.6f;
  r.color_harmonizer = h;
  r.capture_sharpen = editing::ZevirCaptureSharpen{0.8f, 0.05f, 0.5f, 0.2f, 3};
  r.film_grain = grain();
  r.color_transfer = transfer();

  gpu::ZevirParams p = *pack_preview_globals(globals());
  ASSERT_TRUE(pack_preview_records(p, r).has_value());
  auto lanes = [](const gpu::Vec4& v) { return std::array<float, 4>{v.x, v.y, v.z, v.w}; };
  using A = std::array<float, 4>;
  // The order changes on the way: strength comes first, the mode follows as a number (2 for
  // reinhard), then the exposure.
  EXPECT_EQ(lanes(p.scene_tone), (A{0.8f, 2, 0.5f, 1.2f}));
  // The fourth lane of each tint comes from the separate three-value member, so 0.01 goes with the
  // shadows and 0.03 with the highlights.
  EXPECT_EQ(lanes(p.grading_shadows), (A{0.1f, 0, 0, 0.01f}));
  EXPECT_EQ(lanes(p.grading_highlights), (A{0, 0, 0.3f, 0.03f}));
  EXPECT_EQ(lanes(p.grading_balance), (A{-0.5f, 40, 0, 0}));
  EXPECT_EQ(lanes(p.hsl_mixer[7]), (A{12, -30, 40, 0}));
  // Hue is sent in turns: -90 / 360 = -0.25. Unlike the primaries below, it is not wrapped to a
  // positive value. Vibrance shares this vector as its last lane.
  EXPECT_EQ(lanes(p.color_balance[3]), (A{-0.25f, 0, 0, 0.4f}));
  EXPECT_EQ(lanes(p.color_balance[4]), (A{0, 1, 0, 0}));
  // Calibration: the adaptation rows, the channel matrix rows, the presence mark in [7].z.
  const Matrix3 adaptation = *color_calibration_matrix(calibration());
  // Compared with the matrix function itself, so this checks where the row lands, while the two
  // lines after it check the matrix.
  EXPECT_EQ(lanes(p.color_calibration[1]), (A{adaptation[1][0], adaptation[1][1], adaptation[1][2], 0}));
  EXPECT_GT(adaptation[2][2], 0.0f);
  EXPECT_LT(adaptation[2][2], 0.9f);  // a warmer target takes blue out
  EXPECT_EQ(lanes(p.color_calibration[4]), (A{0, 1, 0, 0}));
  EXPECT_EQ(lanes(p.color_calibration[7]), (A{0, 1, 1, 1}));
  // Primaries: red's -30 degrees wraps to 11/12 of a turn; magenta's 90 lands on 1/12.
  EXPECT_NEAR(p.color_primaries[0].x, 11.0f / 12, 1e-6f);
  // Entry i starts at 60 * i degrees, so the last one is 300 + 90 = 390, which wraps to 30, or
  // 1/12 of a turn.
  EXPECT_NEAR(p.color_primaries[5].x, 1.0f / 12, 1e-6f);
  // Saturation is given in percent and divided by 100, so 50 becomes 0.5, while brightness passes
  // unchanged.
  EXPECT_EQ(p.color_primaries[0].y, 0.5f);
  EXPECT_EQ(p.color_primaries[0].z, 0.25f);
  // Gamut coverage 80 and sigma_l 40 are also divided by 100; white level and sigma_rho are not.
  EXPECT_EQ(lanes(p.color_primaries[6]), (A{0.5f, 0.8f, 0.4f, 0.3f}));
  EXPECT_EQ(lanes(p.color_primaries[7]), (A{0.1f, 2, 1, 2}));
  EXPECT_EQ(lanes(p.color_harmonizer[3]), (A{0, 2, 1, 0}));
  EXPECT_EQ(p.color_harmonizer[2].x, 0.6f);
  // Only the first four values of the record are in this vector; the fifth, 3, is not.
  EXPECT_EQ(lanes(p.capture_sharpen), (A{0.8f, 0.05f, 0.5f, 0.2f}));
  EXPECT_EQ(lanes(p.film_grain), (A{1, 0.5f, 0.5f, 0}));
  EXPECT_EQ(lanes(p.film_grain_tone), (A{0, 0.25f, 0, 0}));
  EXPECT_EQ(p.film_grain_seed, 7u);
  EXPECT_EQ(lanes(p.color_transfer_target_mean), (A{0.6f, 0.01f, 0, 0}));
  EXPECT_EQ(lanes(p.color_transfer_controls), (A{1, 0, 0, 0}));
}

// Size 9 is out of range while the other grain values stay valid, so the message must come from
// the size check.
TEST(PreviewRecordPacking, AnInvalidRecordIsNamed) {
  PreviewRecords r;
  r.film_grain = grain();
  r.film_grain->size = 9;
  gpu::ZevirParams p = *pack_preview_globals(globals());
  auto packed = pack_preview_records(p, r);
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error(), "The film grain parameters are invalid.");
  // Clearing the records removes the bad grain, which would otherwise still be there to fail next
  // to the calibration.
  r = {};
  auto c = calibration();
  c.mix = 1.5f;
  r.color_calibration = c;
  EXPECT_EQ(pack_preview_records(p, r).error(), "The colour calibration parameters are invalid.");
}

// Two ways to get no adaptation: the method none, even with temperatures far apart, and
// temperatures that differ by only 0.005 K. The comparison is exact, so the identity has to be
// returned as such and not computed with rounding errors.
TEST(PreviewRecordPacking, CalibrationWithoutAdaptationIsTheIdentity) {
  auto c = calibration();
  c.method = editing::ZevirCatMethod::none;
  const Matrix3 identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  EXPECT_EQ(*color_calibration_matrix(c), identity);
  c = calibration();
  c.target_temperature_kelvin = c.source_temperature_kelvin + 0.005f;
  EXPECT_EQ(*color_calibration_matrix(c), identity);
}

// Global grain goes out in one of two ways, as a plain amount or as a full record. When one is
// used the other is empty or 0, so the grain is not applied twice. The second argument says that
// the document has its own grain operation, which turns both off.
TEST(GlobalFilmGrain, DefaultsSendThePlainAmountAndAnyChangeMakesARecord) {
  editing::ZevirAdjustment a;
  a.grain = 40;
  GlobalFilmGrain plain = global_film_grain(a, false);
  EXPECT_FALSE(plain.record.has_value());
  EXPECT_EQ(plain.plain_grain, 40.0f);

  a.grain_roughness = 0.5f + 5e-5f;  // within the tolerance of the default
  EXPECT_FALSE(global_film_grain(a, false).record.has_value());

  // The size is what calls for a record here. The amount is scaled from percent and capped, so 150
  // becomes 1.0 and not 1.5.
  a.grain = 150;
  a.grain_size = 2;
  GlobalFilmGrain made = global_film_grain(a, false);
  ASSERT_TRUE(made.record.has_value());
  EXPECT_EQ(made.plain_grain, 0.0f);
  EXPECT_EQ(made.record->amount, 1.0f);
  EXPECT_EQ(made.record->size, 2.0f);
  EXPECT_EQ(made.record->seed, 0x9E3779B9u);

  // Size is back at its default and roughness is still within tolerance, so the seed alone makes
  // the record.
  a.grain_size = 1;
  a.grain_seed = 1;  // the seed counts exactly
  EXPECT_TRUE(global_film_grain(a, false).record.has_value());

  const GlobalFilmGrain with_operation = global_film_grain(a, true);
  EXPECT_FALSE(with_operation.record.has_value());
  EXPECT_EQ(with_operation.plain_grain, 0.0f);
  // Without grain there is nothing to draw, so the changed seed no longer makes a record.
  a.grain = 0;
  EXPECT_FALSE(global_film_grain(a, false).record.has_value());
  EXPECT_EQ(global_film_grain(a, false).plain_grain, 0.0f);
}

// Either limit is enough to move the work to the CPU, and both are still allowed on the GPU:
// radius 64 with exactly 12,000,000 pixels stays there, one more pixel does not, and radius 65
// leaves even for 100 pixels.
TEST(ToneEqualizerRouting, LargeRadiiAndImagesAbove12MegapixelsRunOnTheCpu) {
  ToneEqualizer t;
  t.mask_blur_radius = 64;
  EXPECT_FALSE(tone_equalizer_runs_on_cpu(t, 12'000'000));
  EXPECT_TRUE(tone_equalizer_runs_on_cpu(t, 12'000'001));
  t.mask_blur_radius = 65;
  EXPECT_TRUE(tone_equalizer_runs_on_cpu(t, 100));
}

}  // namespace
}  // namespace ambrisa::render

/*
 * Pins down the rules that decide whether a render request is accepted and where its stages run.
 * The tests build a document and matching options with the helpers below, change one or two
 * fields, and pass them to the estimate, check, placement and validation functions. They compare
 * exact byte counts, error kinds and messages, so a changed limit or wording fails here. Refusals
 * come back as values, not exceptions. Many cases come in pairs, one on a limit and one just past
 * it. No image file is needed, because the source path is only ever expected to be unavailable.
 */
#include "ambrisa/render/render_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ambrisa/render/operation_validation.hpp"

namespace ambrisa::render {
namespace {

namespace ops = editing::operations;

// The revision 3 set here matches the one in options_of, so the pair passes the revision check
// until a test changes one side.
editing::ZevirEditDocument document_of(std::uint32_t width, std::uint32_t height) {
  editing::ZevirEditDocument document;
  document.version = 1;
  document.rapid_build = "build 1";
  document.revision = 3;
  document.source.width = width;
  document.source.height = height;
  document.source.path.text = "/nonexistent/source.jpg";
  return document;
}

// A mask reference that passes its checks on a document_of document.
editing::ZevirMaskRef valid_mask() {
  // source_blob stays unset, and the sky cases below show that such a mask is accepted while one
  // naming a different blob is refused. The blob name is 64 hex digits, the form the LUT cases
  // require.
  editing::ZevirMaskRef mask;
  mask.mask_blob = std::string(64, 'b');
  mask.width = mask.height = 1;
  mask.transform = {1, 0, 0, 0, 1, 0};
  return mask;
}

RapidPreviewOptions options_of(std::uint32_t width, std::uint32_t height, ZevirPreviewQuality quality) {
  RapidPreviewOptions options;
  options.revision = 3;
  options.width = width;
  options.height = height;
  options.quality = quality;
  return options;
}

// The estimate is 32 bytes per source pixel plus 128 per output pixel. Here that is 300,000,000 *
// 32 = 9,600,000,000 plus 98,304,000 * 128 = 12,582,912,000, together 22,182,912,000. The output
// size alone passes the options check, so the refusal comes from the budget of 6 GiB.
TEST(RenderRequest, EstimateOfALargeRefinedRequest) {
  auto document = document_of(20000, 15000);
  auto options = options_of(16384, 6000, ZevirPreviewQuality::Refined);
  EXPECT_EQ(render_resource_estimate(document, options, false), 22'182'912'000ull);
  auto checked = check_render_request(document, options);
  // ASSERT rather than EXPECT: error() may only be read when the result holds no value, so the
  // test has to stop here otherwise.
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "rapid preview resource estimate 22182912000 bytes exceeds the 6442450944 byte budget");
  // At Interactive quality an existing smart preview stands in for the source.
  auto interactive = options_of(2048, 1536, ZevirPreviewQuality::Interactive);
  // With the smart preview as input, both terms use the 2048 x 1536 output size, giving 32 + 128 =
  // 160 bytes per pixel.
  EXPECT_EQ(render_resource_estimate(document, interactive, true), 3'145'728ull * 160);
  // Raw denoise cancels that saving: the source term goes back to the full 300,000,000 pixels
  // although a smart preview is still reported as present.
  document.operations.push_back(ops::RawDenoise{});
  EXPECT_EQ(render_resource_estimate(document, interactive, true), 300'000'000ull * 32 + 3'145'728ull * 128);
}

// Super resolution adds a third term, 32 bytes per pixel of the enlarged image. The enlargement
// factor applies to both sides, so factor 4 means 16 times the pixels.
TEST(RenderRequest, EstimateCountsTheSuperResolutionResult) {
  auto document = document_of(6000, 4000);
  auto full = options_of(6000, 4000, ZevirPreviewQuality::Full);
  // The base is 3,840,000,000 bytes and fits the 6,442,450,944 byte budget. The factor 4 result
  // adds 12,288,000,000, so that term alone turns the request into a refusal.
  const std::uint64_t base = 24'000'000ull * 32 + 24'000'000ull * 128;
  EXPECT_EQ(render_resource_estimate(document, full, false), base);
  ops::Detail detail;
  detail.super_resolution = 60;  // factor 4
  document.operations.push_back(detail);
  EXPECT_EQ(render_resource_estimate(document, full, false), base + 24'000'000ull * 16 * 32);
  auto checked = check_render_request(document, full);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, RapidErrorKind::PreviewResourceBudgetExceeded);
  // Outside Full quality the input is first brought to 2048 x 1365.
  std::get<ops::Detail>(document.operations.back()).super_resolution = 50;  // factor 2
  // The long side goes from 6000 to 2048, and 4000 * 2048 / 6000 is 1365.33, cut to 1365. The
  // enlarged term starts from this reduced size, while the first term still counts the 24,000,000
  // source pixels.
  auto refined = options_of(2048, 1365, ZevirPreviewQuality::Refined);
  EXPECT_EQ(render_resource_estimate(document, refined, false),
            24'000'000ull * 32 + 2048ull * 1365 * 128 + 2048ull * 1365 * 4 * 32);
}

// The pixel count, 1.6e19, still fits in 64 bits, but multiplying it by 32 does not. A wrapped
// product could look small and slip under the budget, so the estimate has to stick at the maximum.
TEST(RenderRequest, EstimateSaturates) {
  auto document = document_of(4'000'000'000u, 4'000'000'000u);
  document.source.resource_dimensions = std::pair<std::uint32_t, std::uint32_t>{4'000'000'000u, 4'000'000'000u};
  EXPECT_EQ(render_resource_estimate(document, options_of(100, 100, ZevirPreviewQuality::Full), false),
            std::numeric_limits<std::uint64_t>::max());
}

// Each step breaks several rules at once or repairs one of them, so the message that comes back
// shows which check runs first.
TEST(RenderRequest, ChecksInOrderDocumentOptionsRevision) {
  auto document = document_of(100, 100);
  document.version = 2;
  EXPECT_EQ(validate_render_document(document).error().message(), "rapid document is invalid");
  document.version = 1;
  // A build string of blanks counts as missing, and gives the same message as the wrong version.
  document.rapid_build = "   ";
  EXPECT_EQ(validate_render_document(document).error().message(), "rapid document is invalid");
  document.rapid_build = "b";
  document.revision = 8;
  // Width 0 and the revision mismatch of 7 against 8 are both wrong here. The options message
  // wins, and the stale revision only appears once the width is repaired.
  auto options = options_of(0, 10, ZevirPreviewQuality::Refined);
  options.revision = 7;
  EXPECT_EQ(check_render_request(document, options).error().message(), "rapid preview request is invalid");
  options.width = 10;
  auto stale = check_render_request(document, options);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "rapid revision is stale: expected 8, got 7");
  // A source that is not there is refused when the source is checked.
  EXPECT_EQ(validate_render_document_with_source(document).error().message(), "rapid source is unavailable or changed");
}

// Above 12,000,000 output pixels both equalizers move to the CPU. Above 25,000,000 the diffuse
// stage takes its fallback, leaves the GPU, and atmosphere moves to the CPU. Both limits are
// inclusive, as the rows one pixel apart show. At Interactive quality the diffuse stage is neither
// on the GPU nor on the fallback.
TEST(RenderPlacement, SizeThresholds) {
  struct Case {
    std::uint64_t pixels;
    ZevirPreviewQuality quality;
    bool equalizers_on_cpu, diffuse_fallback, diffuse_on_gpu, atmosphere_on_cpu;
  };
  const Case cases[] = {
      {12'000'000, ZevirPreviewQuality::Refined, false, false, true, false},
      {12'000'001, ZevirPreviewQuality::Refined, true, false, true, false},
      {25'000'000, ZevirPreviewQuality::Refined, true, false, true, false},
      {25'000'001, ZevirPreviewQuality::Refined, true, true, false, true},
      {25'000'001, ZevirPreviewQuality::Full, true, true, false, true},
      {4'000'000, ZevirPreviewQuality::Interactive, false, false, false, false},
  };
  for (const auto& c : cases) {
    PlacementInputs inputs;
    inputs.output_pixels = c.pixels;
    inputs.quality = c.quality;
    inputs.tone_equalizer = inputs.contrast_equalizer = true;
    // A radius of 16 is well under the blur limit tested at the end, so in this loop only the
    // pixel count can push the tone equalizer to the CPU.
    inputs.tone_equalizer_blur_radius = 16;
    inputs.valid_diffuse_sharpen = true;
    inputs.atmosphere = true;
    StagePlacement placement = place_render_stages(inputs);
    SCOPED_TRACE(c.pixels);
    EXPECT_EQ(placement.tone_equalizer_on_cpu, c.equalizers_on_cpu);
    EXPECT_EQ(placement.contrast_equalizer_on_cpu, c.equalizers_on_cpu);
    EXPECT_EQ(placement.diffuse_fallback, c.diffuse_fallback);
    // The denoise fallback is independent of the diffuse one: it stays off even in the rows where
    // diffuse falls back.
    EXPECT_FALSE(placement.denoise_fallback);
    EXPECT_EQ(placement.diffuse_and_denoise_on_gpu, c.diffuse_on_gpu);
    EXPECT_EQ(placement.atmosphere_on_cpu, c.atmosphere_on_cpu);
  }
  // At 1000 pixels the size rule cannot apply, which isolates the radius rule: 64 still runs off
  // the CPU, 65 does not.
  PlacementInputs wide_blur;
  wide_blur.output_pixels = 1000;
  wide_blur.tone_equalizer = true;
  wide_blur.tone_equalizer_blur_radius = 65;
  EXPECT_TRUE(place_render_stages(wide_blur).tone_equalizer_on_cpu);
  wide_blur.tone_equalizer_blur_radius = 64;
  EXPECT_FALSE(place_render_stages(wide_blur).tone_equalizer_on_cpu);
}

struct ValidationCase {
  const char* name;
  editing::ZevirOperation operation;
  // Empty means the operation must be accepted; otherwise the exact error kind is compared, not
  // just the failure.
  std::optional<RapidErrorKind> refusal;
};

TEST(OperationValidation, RefusalsPerKind) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Applies one change to default adjustments, so a refusal can be traced to the changed field.
  auto global_with = [](auto change) {
    ops::Global global;
    change(global.adjustment);
    return editing::ZevirOperation{global};
  };
  auto curve_of = [](std::vector<editing::Float2> points) {
    ops::Curve curve;
    curve.curve.points = std::move(points);
    return editing::ZevirOperation{curve};
  };
  // The main curve and an additional curve both claim red. Each is valid alone; the clash of
  // channels is what gets refused.
  ops::Curve repeated;
  repeated.curve.points = {{0, 0}, {1, 1}};
  repeated.curve.channel = editing::ZevirCurveChannel::red;
  repeated.curve.additional_curves = {{editing::ZevirCurveChannel::red, {{0, 0}, {1, 1}}}};
  ops::LinearGradientLocal same_ends;
  same_ends.start = same_ends.end = {0.5f, 0.5f};
  ops::LinearGradientLocal gradient;
  gradient.start = {0, 0};
  gradient.end = {1, 1};
  ops::Retouch tiny;
  tiny.radius = 0.00005f;
  ops::PortraitRetouch focus;
  focus.body_contour_focus = 0.8f;
  focus.mask = valid_mask();
  ops::PortraitRetouch focus_high;
  focus_high.body_contour_focus = 0.81f;
  ops::DiffuseSharpen sharpen;
  sharpen.params = {64, 64, 0.5f, 0.5f};
  ops::DiffuseSharpen too_many = sharpen;
  too_many.params.iterations = 65;
  ops::PerspectiveTransform identity;
  ops::PerspectiveTransform small_scale;
  small_scale.params.scale = 0.5f;
  ops::Geometry folded;
  folded.perspective_warp = editing::ZevirPerspectiveWarp::projective;
  folded.perspective = {1, 0, -1, 0, 0, 0, 0, 0};  // the top corners swapped: a crossed quad
  ops::Geometry crop_out;
  // The third number is a width, not a right edge: 0.5 + 0.6 = 1.1 runs past 1, although both
  // values are in range by themselves.
  crop_out.crop = editing::Float4{0.5f, 0, 0.6f, 1};
  ops::CameraProfile camera;
  camera.profile.profile_id = "cam";
  camera.profile.matrix = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  ops::CameraProfile strong_camera = camera;
  strong_camera.profile.strength = 1.2f;
  ops::SkyReplacement sky;
  sky.sky_blob = std::string(64, 'c');
  sky.scale = 1;
  sky.mask = valid_mask();
  // Copies of the accepted sky with one field changed, so the base case passing proves that the
  // change causes the refusal. A bad scale reports InvalidParameter, a mask from a different
  // source InvalidMask.
  ops::SkyReplacement sky_scaled = sky;
  sky_scaled.scale = 0.001f;
  ops::SkyReplacement sky_foreign_mask = sky;
  sky_foreign_mask.mask.source_blob = std::string(64, 'e');
  // The six values are amount, hue centre and width for purple, then the same three for green.
  // Amounts run from 0 to 100, centres and widths reach up to 360.
  auto lens_with_defringe = [](editing::ZevirDefringeParams defringe) {
    ops::LensCorrection lens;
    lens.defringe = defringe;
    return editing::ZevirOperation{lens};
  };
  // NaN rows matter because a NaN compares false with both bounds, so a check written as "below
  // minimum or above maximum" would let it through. The LUT rows separate length from alphabet: 63
  // digits fail, 63 digits plus G have the right length but fail too, and upper case A passes.
  const ValidationCase cases[] = {
      {"defringe at its limits", lens_with_defringe({100, 360, 360, 0, 0, 0}), {}},
      {"defringe purple 100.5", lens_with_defringe({100.5f, 300, 60, 0, 0, 0}), RapidErrorKind::InvalidParameter},
      {"defringe green below 0", lens_with_defringe({0, 300, 60, -1, 120, 60}), RapidErrorKind::InvalidParameter},
      {"defringe hue centre 361", lens_with_defringe({10, 361, 60, 0, 0, 0}), RapidErrorKind::InvalidParameter},
      {"defringe green width 400", lens_with_defringe({10, 300, 60, 10, 120, 400}), RapidErrorKind::InvalidParameter},
      {"defringe NaN width", lens_with_defringe({10, 300, nan, 0, 0, 0}), RapidErrorKind::InvalidParameter},
      {"camera profile", camera, {}},
      {"camera profile strength 1.2", strong_camera, RapidErrorKind::InvalidParameter},
      {"sky", sky, {}},
      {"sky scale 0.001", sky_scaled, RapidErrorKind::InvalidParameter},
      {"sky mask of another source", sky_foreign_mask, RapidErrorKind::InvalidMask},
      {"global at the temperature limits", global_with([](auto& a) { a.temperature_kelvin = 12000; }), {}},
      {"global below 2000 K", global_with([](auto& a) { a.temperature_kelvin = 1999.9f; }),
       RapidErrorKind::InvalidParameter},
      {"global NaN", global_with([&](auto& a) { a.contrast = nan; }), RapidErrorKind::InvalidParameter},
      {"vignette style 4", global_with([](auto& a) { a.vignette_style = 4; }), RapidErrorKind::InvalidParameter},
      {"exposure -32", global_with([](auto& a) { a.exposure_ev = -32; }), {}},
      {"transfer std with a 0", global_with([](auto& a) {
         a.color_transfer_source_std = {0, 1, 2};
       }),
       RapidErrorKind::InvalidParameter},
      {"hsl hue 360", ops::Hsl{360, 0, 0}, {}},
      {"hsl hue 360.5", ops::Hsl{360.5f, 0, 0}, RapidErrorKind::InvalidParameter},
      {"lut blob of 63", ops::Lut3d{std::string(63, 'a'), {}, 0.5f}, RapidErrorKind::InvalidParameter},
      {"lut blob with G", ops::Lut3d{std::string(63, 'a') + "G", {}, 0.5f}, RapidErrorKind::InvalidParameter},
      {"lut blob upper case", ops::Lut3d{std::string(64, 'A'), {}, 0.5f}, {}},
      {"curve", curve_of({{0, 0}, {0.5f, 0.6f}, {1, 1}}), {}},
      {"curve not increasing", curve_of({{0, 0}, {0.5f, 0.6f}, {0.5f, 0.7f}, {1, 1}}), RapidErrorKind::InvalidCurve},
      {"curve channel twice", repeated, RapidErrorKind::InvalidCurve},
      {"gradient", gradient, {}},
      {"gradient with equal ends", same_ends, RapidErrorKind::InvalidParameter},
      {"retouch radius 0.00005", tiny, RapidErrorKind::InvalidParameter},
      {"portrait focus 0.8", focus, {}},
      {"portrait focus 0.81", focus_high, RapidErrorKind::InvalidParameter},
      {"diffuse sharpen 64", sharpen, {}},
      {"diffuse sharpen 65 iterations", too_many, RapidErrorKind::InvalidParameter},
      {"manual perspective identity", identity, {}},
      {"manual perspective scale 0.5", small_scale, RapidErrorKind::InvalidParameter},
      {"folded projective geometry", folded, RapidErrorKind::InvalidParameter},
      {"crop beyond the right edge", crop_out, RapidErrorKind::InvalidParameter},
      {"detail radius 0.4", ops::Detail{0, 0, 0.4f, 25, 0, 0, 0, 0, 1}, RapidErrorKind::InvalidParameter},
      {"auto enhance 1", ops::AutoEnhance{1}, {}},
      {"auto enhance 1.01", ops::AutoEnhance{1.01f}, RapidErrorKind::InvalidParameter},
      {"scene tone map strength 1", ops::SceneToneMap{{editing::ZevirSceneToneMapMode::agx, 1, -2, 1.5f}}, {}},
      {"scene tone map strength 1.01", ops::SceneToneMap{{editing::ZevirSceneToneMapMode::filmic, 1.01f, 0, 1}},
       RapidErrorKind::InvalidParameter},
      {"scene tone map NaN contrast", ops::SceneToneMap{{editing::ZevirSceneToneMapMode::sigmoid, 0.5f, 0, nan}},
       RapidErrorKind::InvalidParameter},
  };
  auto document = document_of(100, 100);
  for (const auto& c : cases) {
    auto checked = validate_operation(c.operation, document);
    if (c.refusal) {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().kind, *c.refusal) << c.name;
    } else {
      // The streamed message is evaluated only when the expectation fails, which is when there is
      // an error to read.
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().message();
    }
  }
}

TEST(OperationValidation, ToneCurveRules) {
  // Spaces the x values evenly from 0 to 1 at a constant y of 0.5. The std::max keeps a count of 1
  // from dividing 0 by 0, which would yield a NaN x and hide the point-count rule under test.
  auto points = [](int count) {
    std::vector<editing::Float2> out;
    for (int i = 0; i < count; ++i) out.push_back({float(i) / float(std::max(count - 1, 1)), 0.5f});
    return out;
  };
  auto curve = [&](std::vector<editing::Float2> main) {
    editing::ZevirToneCurve c;
    c.points = std::move(main);
    return c;
  };
  auto with_extras = [&](editing::ZevirCurveChannel main, std::vector<editing::ZevirCurveChannel> extras) {
    auto c = curve(points(2));
    c.channel = main;
    for (auto channel : extras) c.additional_curves.push_back({channel, points(3)});
    return c;
  };
  // The four amounts stay fixed and in range, leaving the three split positions as the only thing
  // that varies.
  auto with_splits = [&](float a, float b, float c) {
    auto t = curve(points(2));
    t.parametric = editing::ZevirParametricToneCurve{10, -10, 5, -5, a, b, c};
    return t;
  };
  using C = editing::ZevirCurveChannel;
  // Limits shown by the rows: 2 to 33 points, x strictly rising, y free to stay level but not
  // above 1. The value 1.0000001f is the next float after 1, so there is no tolerance. One curve
  // per channel is allowed, main curve included, which makes four extras the maximum. Splits must
  // rise strictly, may touch 0 and 100, and negative zero counts as 0.
  const std::pair<editing::ZevirToneCurve, bool> cases[] = {
      {curve({{0, 0}, {1, 1}}), true},
      {curve(points(1)), false},
      {curve(points(33)), true},
      {curve(points(34)), false},
      {curve({{0, 0}, {0.5f, 0.4f}, {0.5f, 0.6f}, {1, 1}}), false},
      {curve({{0, 0}, {1, 1.0000001f}}), false},
      {curve({{0, 0}, {1, 0}}), true},
      {with_extras(C::rgb, {C::rgb}), false},
      {with_extras(C::luma, {C::red, C::red}), false},
      {with_extras(C::luma, {C::red, C::green, C::blue, C::rgb}), true},
      {with_extras(C::luma, {C::red, C::green, C::blue, C::rgb, C::luma}), false},
      {with_splits(25, 50, 75), true},
      {with_splits(25, 25, 75), false},
      {with_splits(-0.0f, 50, 100), true},
  };
  int index = 0;
  for (const auto& [tone, valid] : cases) {
    auto checked = validate_tone_curve(tone);
    EXPECT_EQ(checked.has_value(), valid) << "case " << index;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "rapid curve is invalid");
    }
    ++index;
  }
}

// Matching the source is necessary but not sufficient. A width of 7999 fails against 8000, while
// 8001 x 8000 fails although base and source agree, because 8000 x 8000 is accepted and this is
// beyond the permitted size.
TEST(OperationValidation, ExternalEditBaseMustMatchTheSource) {
  auto document = document_of(8000, 8000);
  ops::ExternalEditBase base;
  base.output_blob = std::string(64, 'f');
  base.width = 8000, base.height = 8000;
  EXPECT_TRUE(validate_operation(base, document).has_value());
  base.width = 7999;
  EXPECT_FALSE(validate_operation(base, document).has_value());
  document.source.width = base.width = 8001;
  EXPECT_FALSE(validate_operation(base, document).has_value());
}

}  // namespace
}  // namespace ambrisa::render

namespace ambrisa::render {
namespace {

// Overlaying works per channel, whichever slot a curve sits in. The later main curve is red and
// the accumulated main curve is rgb, so red lands among the additional curves and the rgb points
// stay untouched. The parametric part survives because the later curve brings none.
TEST(ToneCurveOverlay, LaterCurvesReplaceChannelByChannel) {
  using C = editing::ZevirCurveChannel;
  editing::ZevirToneCurve accumulated;
  accumulated.channel = C::rgb;
  accumulated.points = {{0, 0}, {1, 1}};
  accumulated.parametric = editing::ZevirParametricToneCurve{10, 0, 0, 0, 25, 50, 75};
  editing::ZevirToneCurve later;
  later.channel = C::red;
  later.points = {{0, 0.1f}, {1, 0.9f}};
  later.additional_curves = {{C::luma, {{0, 0.2f}, {1, 0.8f}}}};
  overlay_tone_curves(accumulated, later);
  EXPECT_EQ(accumulated.channel, C::rgb);
  EXPECT_EQ(accumulated.points, (std::vector<editing::Float2>{{0, 0}, {1, 1}}));
  ASSERT_EQ(accumulated.additional_curves.size(), 2u);
  // Appended in channel order: luma before red.
  EXPECT_EQ(accumulated.additional_curves[0].channel, C::luma);
  EXPECT_EQ(accumulated.additional_curves[1].channel, C::red);
  EXPECT_TRUE(accumulated.parametric.has_value());

  // The same channel as the accumulated main curve, so its points are replaced in place and the
  // two additional curves remain.
  editing::ZevirToneCurve on_rgb;
  on_rgb.channel = C::rgb;
  on_rgb.points = {{0, 0.5f}, {1, 0.5f}};
  overlay_tone_curves(accumulated, on_rgb);
  EXPECT_EQ(accumulated.points, on_rgb.points);
  EXPECT_EQ(accumulated.additional_curves.size(), 2u);
  // Red already has an entry at index 1 by now. It must be overwritten there, since a second red
  // entry would break the one-curve-per-channel rule that validate_tone_curve enforces.
  editing::ZevirToneCurve red_again;
  red_again.channel = C::red;
  red_again.points = {{0, 0.3f}, {1, 0.3f}};
  overlay_tone_curves(accumulated, red_again);
  EXPECT_EQ(accumulated.additional_curves[1].points, red_again.points);
}

}  // namespace
}  // namespace ambrisa::render

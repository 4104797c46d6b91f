/*
 * Tests the mask overlay preview from its small rules up to whole requests. The first tests call
 * the pure steps directly: merging painted strokes, the cutout matte, perspective and crop
 * geometry, coverage combination and range shapes. The MaskOverlay fixture then stores real PNG
 * masks under their content hash in a temporary folder, renders layers and ranges over them, and
 * decodes the returned data URL to check each pixel's alpha. Refusals are compared by message
 * text, so rewording an error breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ambrisa/render/mask_image.hpp"
#include "ambrisa/render/mask_overlay.hpp"
#include "ambrisa/render/overlay_geometry.hpp"
#include "ambrisa/render/overlay_images.hpp"
#include "ambrisa/render/painted_refinement.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;
using Mode = editing::ZevirMaskCombineMode;
using editing::ZevirPerspectiveWarp;
using namespace overlays;

// NaN fails ordinary range comparisons and is unequal to itself, so expected NaN results need
// isnan rather than an equality check.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Has the length of a SHA-256 digest in hex. stored_mask writes it into each reference and render
// passes it as the current source, so a layer is accepted only while the two agree.
const std::string kSource(64, 'c');

// ---- painted refinement and cutout matte ----

TEST(PaintedRefinement, PaintKeepsTheLargerAndEraseNeverGoesBelowZero) {
  struct Case {
    float base, painted;
    bool erase;
    float merged;
  };
  // Painting takes the larger of the two values, so 0.5 with 0.3 stays 0.5. Erasing subtracts the
  // stroke: 0.9 - 0.25 = 0.65, while 0.2 - 0.3 is held at 0.
  for (const Case& c : {Case{0.7f, 1, true, 0}, Case{0.2f, 0.3f, true, 0}, Case{0.5f, 0.3f, false, 0.5f},
                        Case{0.2f, 0.9f, false, 0.9f}, Case{0.9f, 0.25f, true, 0.65f}}) {
    auto merged = merge_painted_refinement(std::vector{c.base}, std::vector{c.painted}, c.erase);
    ASSERT_TRUE(merged.has_value());
    EXPECT_FLOAT_EQ((*merged)[0], c.merged) << c.base << " " << c.painted << " " << c.erase;
  }
  struct Refusal {
    std::vector<float> base, painted;
    const char* message;
  };
  // Two empty inputs agree in size and are still refused. Coverage has no tolerance around 0..1:
  // 1.0000001 is already too large, and one bad value in either input refuses the whole merge.
  const Refusal refusals[] = {
      {{}, {}, "painted mask refinement dimensions do not match"},
      {{0.5f}, {0.5f, 0.5f}, "painted mask refinement dimensions do not match"},
      {{1.0000001f, 0}, {0, 0}, "painted mask refinement contains invalid coverage"},
      {{0.5f, 0.5f}, {0.5f, kNaN}, "painted mask refinement contains invalid coverage"},
      {{-0.01f}, {0}, "painted mask refinement contains invalid coverage"},
  };
  for (const Refusal& r : refusals) {
    auto merged = merge_painted_refinement(r.base, r.painted, false);
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error(), r.message);
  }
}

TEST(CutoutMatte, TheMatteMultipliesAlphaAndABadAmountTouchesNothing) {
  std::vector<float> pixels = {0.2f, 0.4f, 0.6f, 1, 0.2f, 0.4f, 0.6f, 0.5f};
  const std::vector<float> matte = {0.5f, 2.0f};
  // An amount of 0 does not switch the matte off: the first alpha still becomes 1 * 0.5 = 0.5. The
  // second pixel starts at 0.5 and keeps it, because its matte value of 2.0 counts as 1.
  auto done = apply_cutout_matte({pixels, 2, 1}, matte, 0, nullptr);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_FLOAT_EQ(pixels[3], 0.5f);
  EXPECT_FLOAT_EQ(pixels[7], 0.5f);  // the matte is held to 1
  EXPECT_FLOAT_EQ(pixels[0], 0.2f);

  std::vector<float> untouched = {0.2f, 0.4f, 0.6f, 1};
  // The same buffer is reused for each bad amount, so a partial write before a refusal would show
  // up in its alpha.
  for (float amount : {1.5f, -0.1f, kNaN}) {
    auto refused = apply_cutout_matte({untouched, 1, 1}, std::vector{0.5f}, amount, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "cutout matte dimensions or values are invalid");
    EXPECT_EQ(untouched[3], 1.0f);
  }
  auto short_matte = apply_cutout_matte({untouched, 1, 1}, std::vector<float>{}, 0.5f, nullptr);
  ASSERT_FALSE(short_matte.has_value());
  EXPECT_EQ(short_matte.error(), "cutout matte dimensions or values are invalid");
  CancelToken token;
  // The token is cancelled before the call, so the refusal does not depend on timing.
  token.cancel();
  auto cancelled_matte = apply_cutout_matte({untouched, 1, 1}, std::vector{0.5f}, 0, &token);
  ASSERT_FALSE(cancelled_matte.has_value());
  EXPECT_EQ(cancelled_matte.error(), "export canceled");
}

// ---- geometry ----

TEST(OverlayGeometry, ManualPerspectiveFoldsIntoTheCorners) {
  RapidMaskOverlayGeometry g;
  // With manual settings at their defaults, the geometry's own offsets and warp must come back
  // unchanged, so a non-zero offset and an explicit bilinear warp are set to make any loss
  // visible.
  g.perspective = {0.01f, 0, 0, 0, 0, 0, 0, 0};
  g.perspective_warp = ZevirPerspectiveWarp::bilinear;
  g.manual_perspective = editing::ZevirManualPerspective{};
  auto rest = manual_perspective_corner_offsets(g);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->offsets, g.perspective);
  EXPECT_EQ(rest->warp, ZevirPerspectiveWarp::bilinear);

  g.perspective = {};
  g.manual_perspective->scale = 200;  // every corner halfway to the centre
  auto half = manual_perspective_corner_offsets(g);
  ASSERT_TRUE(half.has_value()) << half.error();
  // Once the manual settings move a corner, the result turns projective although the geometry
  // still says bilinear.
  EXPECT_EQ(half->warp, ZevirPerspectiveWarp::projective);
  // The offsets are x, y pairs running clockwise from the top left corner. Halfway from a corner
  // to the centre is 0.25 of the frame on each axis, with the sign pointing inwards.
  const CornerOffsets halfway = {0.25f, 0.25f, -0.25f, 0.25f, -0.25f, -0.25f, 0.25f, -0.25f};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(half->offsets[i], halfway[i], 1e-6f) << i;

  g.manual_perspective->scale = 100;
  g.manual_perspective->x_offset = 100;  // half the frame to the right
  auto moved = manual_perspective_corner_offsets(g);
  ASSERT_TRUE(moved.has_value());
  // Even indices hold x and odd ones y, so a pure shift to the right changes only the even
  // entries, each by 0.5.
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(moved->offsets[i], i % 2 == 0 ? 0.5f : 0.0f, 1e-6f) << i;

  g.manual_perspective = editing::ZevirManualPerspective{};
  g.manual_perspective->scale = 200;
  // Asking for a constrained crop changes the warp kind that is returned, which tells the later
  // steps to cut away the empty border.
  g.manual_perspective->constrain_crop = true;
  auto constrained = manual_perspective_corner_offsets(g);
  ASSERT_TRUE(constrained.has_value()) << constrained.error();
  EXPECT_EQ(constrained->warp, ZevirPerspectiveWarp::constrained_projective);

  // The other settings are still the accepted ones from the step before, so the vertical value
  // alone causes the refusal.
  g.manual_perspective->vertical = 150;
  auto refused = manual_perspective_corner_offsets(g);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "manual perspective parameters are invalid");
}

TEST(OverlayGeometry, TheWarpChecksGeometryAndTransformFirst) {
  const FloatMask mask{4, 2, {0, 0, 1, 1, 0, 0, 1, 1}};
  const editing::AffineTransform identity{1, 0, 0, 0, 1, 0};
  struct Case {
    const char* name;
    // Receives the geometry, the rotation and the transform by reference, so each case can damage
    // one of them and leave the other two valid.
    std::function<void(RapidMaskOverlayGeometry&, float&, editing::AffineTransform&)> spoil;
    std::string message;
  };
  // The crop starts at 0.5 and is 0.6 wide, which ends at 1.1, beyond the frame. The all-zero
  // transform has a determinant of 0 and therefore no inverse; its message carries the reason
  // after the general prefix.
  const Case cases[] = {
      {"crop past the right edge", [](auto& g, float&, auto&) { g.crop = std::array{0.5f, 0.0f, 0.6f, 1.0f}; },
       "mask overlay geometry is invalid"},
      {"rotation 361", [](auto&, float& r, auto&) { r = 361; }, "mask overlay geometry is invalid"},
      {"corner offset NaN", [](auto& g, float&, auto&) { g.perspective[3] = kNaN; }, "mask overlay geometry is invalid"},
      {"no inverse", [](auto&, float&, auto& t) { t = {0, 0, 0, 0, 0, 0}; },
       "mask overlay affine transform is invalid: transform is not invertible"},
  };
  for (const Case& c : cases) {
    RapidMaskOverlayGeometry g;
    float rotation = 0;
    editing::AffineTransform t = identity;
    c.spoil(g, rotation, t);
    auto out = transform_mask_for_overlay(mask, t, g, rotation, false, false, g.perspective, g.perspective_warp);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), c.message) << c.name;
  }
  // A swap of the axes is invertible.
  RapidMaskOverlayGeometry plain;
  // The determinant here is 0 * 0 - 1 * 1 = -1. A check that looked only at the diagonal entries
  // would wrongly refuse it.
  auto swapped = transform_mask_for_overlay(mask, {0, 1, 0, 1, 0, 0}, plain, 0, false, false, {}, plain.perspective_warp);
  ASSERT_TRUE(swapped.has_value()) << swapped.error();
  // A quarter turn swaps the sides; the horizontal mirror then puts the
  // selected columns on the other side.
  auto turned = transform_mask_for_overlay(mask, identity, plain, 90, false, false, {}, plain.perspective_warp);
  ASSERT_TRUE(turned.has_value());
  // The mask is 4 x 2, so after 90 degrees it must be 2 wide and 4 high.
  EXPECT_EQ(turned->width, 2u);
  EXPECT_EQ(turned->height, 4u);
  auto mirrored = transform_mask_for_overlay(mask, identity, plain, 0, true, false, {}, plain.perspective_warp);
  ASSERT_TRUE(mirrored.has_value());
  // Each source row is 0, 0, 1, 1 and reads backwards after the mirror.
  EXPECT_EQ(mirrored->values, (std::vector<float>{1, 1, 0, 0, 1, 1, 0, 0}));
}

TEST(OverlayGeometry, MaskGeometryRoundsTheCropOutwardsAndTheConstrainedCropInwards) {
  FloatMask mask{10, 10, std::vector<float>(100, 1.0f)};
  MaskGeometry crop;
  crop.crop = std::array{0.25f, 0.25f, 0.5f, 0.5f};
  auto cropped = apply_mask_geometry(crop, mask);
  ASSERT_TRUE(cropped.has_value());
  // The crop runs from 2.5 to 7.5 pixels on each axis; rounded outwards that is 2 to 8, or 6
  // pixels.
  EXPECT_EQ(cropped->width, 6u);
  EXPECT_EQ(cropped->height, 6u);
  // No geometry at all is accepted and returns the mask values as they are.
  EXPECT_EQ(apply_mask_geometry(std::nullopt, mask)->values, mask.values);
  // A geometry that moves nothing leaves the mask for every warp; the
  // constrained one still runs its identity warp and its whole-frame crop.
  FloatMask ramp{7, 5, {}};
  // Every pixel gets its own value, from 0 to 1, so a shift by even one pixel would be caught; a
  // flat mask would hide it.
  for (int i = 0; i < 35; ++i) ramp.values.push_back(float(i) / 34);
  for (auto warp : {ZevirPerspectiveWarp::bilinear, ZevirPerspectiveWarp::projective,
                    ZevirPerspectiveWarp::constrained_projective}) {
    MaskGeometry still;
    still.warp = warp;
    auto same = apply_mask_geometry(still, ramp);
    ASSERT_TRUE(same.has_value()) << int(warp);
    ASSERT_EQ(same->values.size(), ramp.values.size()) << int(warp);
    for (std::size_t i = 0; i < ramp.values.size(); ++i) EXPECT_NEAR(same->values[i], ramp.values[i], 1e-6f) << int(warp);
  }

  // The constrained warp of a frame pulled in by a quarter keeps a centred
  // square inside the source frame.
  MaskGeometry pulled;
  // These offsets move every corner a quarter of the frame away from the centre, so the corners
  // span 1.5 frames in each direction.
  pulled.perspective = {-0.25f, -0.25f, 0.25f, -0.25f, 0.25f, 0.25f, -0.25f, 0.25f};
  pulled.warp = ZevirPerspectiveWarp::constrained_projective;
  auto region = constrained_crop_for_perspective(pulled.perspective, 0, false, false);
  ASSERT_TRUE(region.has_value()) << region.error();
  // The source covers 1 / 1.5 = 2/3 of the output, and the margin left on each side is (1 - 2/3) /
  // 2 = 1/6.
  EXPECT_NEAR(region->width, 2.0f / 3, 1e-4f);
  EXPECT_NEAR(region->x, 1.0f / 6, 1e-4f);
  auto constrained = apply_mask_geometry(pulled, mask);
  ASSERT_TRUE(constrained.has_value()) << constrained.error();
  // The result must be smaller than the input, otherwise the check for full coverage below would
  // pass without any crop having happened.
  EXPECT_LT(constrained->width, 10u);
  for (float v : constrained->values) EXPECT_NEAR(v, 1.0f, 1e-5f);  // nothing of the transparent outside

  auto identity = constrained_crop_for_perspective({}, 0, false, false);
  ASSERT_TRUE(identity.has_value());
  // Without offsets, rotation or mirrors the largest crop is the whole frame.
  EXPECT_FLOAT_EQ(identity->width, 1.0f);
  auto spun = constrained_crop_for_perspective({}, 400, false, false);
  ASSERT_FALSE(spun.has_value());
  EXPECT_EQ(spun.error(), "constrained crop rotation is outside the supported range");
}

TEST(OverlayGeometry, PatchesGoThroughTheSameSequenceAsMasks) {
  // A mask and a patch whose channels all hold the mask's values come out
  // of every geometry alike (the alpha channel is the mask).
  FloatMask mask{12, 8, {}};
  // The pattern has no mirror or turn symmetry that would let a wrong flip or a swapped axis go
  // unnoticed.
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 12; ++x) mask.values.push_back(float((x * 7 + y * 3) % 11) / 10);
  RgbaImage patch{12, 8, {}};
  for (float v : mask.values) patch.pixels.insert(patch.pixels.end(), {v, v, v, v});
  // Between them these cover a crop with a quarter turn, a perspective with a free angle and a
  // mirror under two warp settings, and the constrained warp with a vertical mirror. The third
  // copies the second, so only the warp differs between them.
  std::vector<MaskGeometry> geometries(4);
  geometries[0].crop = std::array{0.1f, 0.2f, 0.7f, 0.6f};
  geometries[0].rotation_degrees = 90;
  geometries[1].perspective = {0.05f, 0, -0.05f, 0.02f, 0, 0, 0.03f, -0.02f};
  geometries[1].rotation_degrees = 20;
  geometries[1].flip_horizontal = true;
  geometries[2] = geometries[1];
  geometries[2].warp = ZevirPerspectiveWarp::projective;
  geometries[3].perspective = {-0.1f, -0.1f, 0.1f, -0.1f, 0.1f, 0.1f, -0.1f, 0.1f};
  geometries[3].warp = ZevirPerspectiveWarp::constrained_projective;
  geometries[3].flip_vertical = true;
  for (std::size_t k = 0; k < geometries.size(); ++k) {
    auto m = apply_mask_geometry(geometries[k], mask);
    auto p = apply_patch_geometry(geometries[k], patch);
    ASSERT_TRUE(m.has_value() && p.has_value()) << k;
    ASSERT_EQ(m->width, p->width) << k;
    ASSERT_EQ(m->height, p->height) << k;
    // Alpha is the fourth float of each patch pixel, hence i * 4 + 3. Sizes are asserted first,
    // because the loop indexes the patch by the mask's pixel count.
    for (std::size_t i = 0; i < m->values.size(); ++i) ASSERT_NEAR(p->pixels[i * 4 + 3], m->values[i], 1e-5f) << k;
  }
  // On 12 x 8 pixels the crop spans 1.2 to 9.6 and 1.6 to 6.4, which rounds outwards to 9 x 6. The
  // quarter turn then makes the width 6.
  EXPECT_EQ(apply_mask_geometry(geometries[0], mask)->width, 6u);  // 9 x 6 outwards, turned

  // Unlike constrained_crop_for_perspective, which reports a plain string, this call wraps the
  // same text in an error with a kind.
  auto refused = apply_constrained_crop(patch, {}, 400, false, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RapidErrorKind::Preview);
  EXPECT_EQ(refused.error().text, "constrained crop rotation is outside the supported range");
  auto empty = apply_constrained_crop(RgbaImage{}, {}, 0, false, false);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "constrained crop has no visible pixels");
  auto whole = apply_constrained_crop(patch, {}, 0, false, false);
  ASSERT_TRUE(whole.has_value());
  // A crop that covers the whole frame must return the pixels bit for bit, not resampled ones.
  EXPECT_EQ(whole->pixels, patch.pixels);
}

// ---- coverage rules ----

TEST(MaskOverlayRules, CanvasSizesAndCombineModes) {
  // The longer side is brought down to 2048 and the other follows: 3000 * 2048 / 4000 = 1536. A
  // side of exactly 2048 is left alone, and a very thin image keeps a short side of at least 1.
  EXPECT_EQ(overlay_canvas_size(4000, 3000), (OverlaySize{2048, 1536}));
  EXPECT_EQ(overlay_canvas_size(4001, 1), (OverlaySize{2048, 1}));
  EXPECT_EQ(overlay_canvas_size(2048, 7), (OverlaySize{2048, 7}));
  EXPECT_EQ(overlay_canvas_size(3, 4097), (OverlaySize{1, 2048}));

  const std::vector<float> a = {0.2f, 0.8f, kNaN, 0.5f}, b = {0.5f, 0.3f, 0.4f, kNaN};
  struct Case {
    Mode mode;
    std::vector<float> expected;  // NaN compared as NaN
  };
  // NaN is handled differently by each mode. Replace copies it from the new layer, add prefers
  // whichever value is a number, subtract turns it into 0, and intersect keeps the existing value,
  // so an existing NaN survives but a new one is ignored.
  const Case cases[] = {
      {Mode::replace, {0.5f, 0.3f, 0.4f, kNaN}},
      {Mode::add, {0.5f, 0.8f, 0.4f, 0.5f}},
      {Mode::subtract, {0, 0.5f, 0, 0}},
      {Mode::intersect, {0.2f, 0.3f, kNaN, 0.5f}},
  };
  for (const Case& c : cases) {
    auto merged = combine_overlay_coverage(a, b, c.mode, nullptr);
    ASSERT_TRUE(merged.has_value());
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan((*merged)[i])) << int(c.mode) << " " << i;
      } else {
        EXPECT_FLOAT_EQ((*merged)[i], c.expected[i]) << int(c.mode) << " " << i;
      }
    }
  }
  auto mismatched = combine_overlay_coverage(a, std::vector<float>(3), Mode::add, nullptr);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error(), "mask overlay layers have mismatched dimensions");
}

TEST(MaskOverlayRules, RangeChecksAndGeometries) {
  // False means accepted here, the opposite of validate_range_geometry below. The inner two
  // falloff points must equal the range itself, the four points must not decrease, and the feather
  // must be 0. The calls after this one break those rules one at a time.
  EXPECT_FALSE(check_luminance_falloff({0.2f, 0.6f}, 0, {0.1f, 0.2f, 0.6f, 0.7f}));
  EXPECT_TRUE(check_luminance_falloff({0.2f, 0.6f}, 0.05f, {0.1f, 0.2f, 0.6f, 0.7f}));
  EXPECT_TRUE(check_luminance_falloff({0.2f, 0.6f}, 0, {0.3f, 0.2f, 0.6f, 0.7f}));
  EXPECT_TRUE(check_luminance_falloff({0.2f, 0.6f}, 0, {0.1f, 0.25f, 0.6f, 0.7f}));
  EXPECT_TRUE(color_samples_out_of_range(std::vector<std::array<float, 3>>{{0.2f, 1.5f, 0.1f}}));
  // Both ends of 0..1 are allowed for a sample.
  EXPECT_FALSE(color_samples_out_of_range(std::vector<std::array<float, 3>>{{0.2f, 1.0f, 0.0f}}));

  using namespace editing::range_geometry;
  const editing::ZevirRangeGeometry linear = Linear{{0, 0}, {1, 0}};
  const editing::ZevirRangeGeometry radial = Radial{{0.5f, 0.5f}, {0.25f, 0.25f}, 0.5f, false};
  EXPECT_TRUE(validate_range_geometry(linear));
  // A radius this close to zero is refused, before anything could divide by it.
  EXPECT_FALSE(validate_range_geometry(Radial{{0.5f, 0.5f}, {0.00001f, 0.25f}, 0.5f, false}));
  // A composite needs at least two parts. Replace followed by intersect passes, while replace
  // followed by subtract, and a stack that begins with add, are refused.
  EXPECT_FALSE(validate_range_geometry(Composite{{{linear, Mode::replace}}}));
  EXPECT_FALSE(validate_range_geometry(Composite{{{linear, Mode::replace}, {radial, Mode::subtract}}}));
  EXPECT_FALSE(validate_range_geometry(Composite{{{linear, Mode::add}, {radial, Mode::add}}}));
  EXPECT_TRUE(validate_range_geometry(Composite{{{linear, Mode::replace}, {radial, Mode::intersect}}}));

  // The linear ramp is 1 at its start and falls to 0 at its end; the radial
  // one is 1 at its centre and 0 outside its radius.
  const std::vector<float> ramp = rasterize_range_geometry(4, 1, linear);  // u = 0, 0.25, 0.5, 0.75
  EXPECT_NEAR(ramp[0], 1.0f, 1e-3f);
  EXPECT_NEAR(ramp[2], 0.5f, 1e-3f);
  EXPECT_GT(ramp[1], ramp[3]);
  const std::vector<float> disc = rasterize_range_geometry(20, 20, radial);
  // Sample positions are x / width, so column 10 of 20 lies exactly on the centre at 0.5. The
  // first pixel is 0.5 away on both axes, twice the radius.
  EXPECT_NEAR(disc[10 * 20 + 10], 1.0f, 1e-6f);
  EXPECT_EQ(disc[0], 0.0f);
}

// ---- the whole request over stored files ----

class MaskOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and neighbouring tests out of each
    // other's folders.
    folder_ = fs::temp_directory_path() / ("ambrisa-mask-overlay-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  static std::string png_of(std::uint32_t width, std::uint32_t height,
                            const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& grey) {
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t v = grey(x, y);
        rgba.insert(rgba.end(), {v, v, v, 255});
      }
    // The encoder's result is dereferenced unchecked, so a caller must pass a size that can be
    // encoded.
    return *encode_png_rgba8(rgba, width, height);
  }

  // A stored mask under its hash, and its reference.
  editing::ZevirMaskRef stored_mask(std::uint32_t width, std::uint32_t height,
                                    const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& grey,
                                    const char* extension = ".png") {
    // The final name is the hash of the content, which is known only after encoding, so the bytes
    // first go to a temporary name in the same folder.
    const fs::path staged = folder_ / "staged";
    // The stream is a temporary and closes at the end of this statement. That matters because the
    // next line reads the file back to hash it, and buffered bytes would otherwise be missing.
    std::ofstream(staged, std::ios::binary) << png_of(width, height, grey);
    const std::string blob = *sha256_file_hex(staged);
    // The bytes are PNG whatever extension is passed; only the name changes.
    fs::rename(staged, folder_ / (blob + extension));
    editing::ZevirMaskRef ref;
    ref.mask_blob = blob;
    ref.source_blob = kSource;
    ref.width = width;
    ref.height = height;
    // The identity transform in row order, so the mask lands on the canvas unmoved.
    ref.transform = {1, 0, 0, 0, 1, 0};
    return ref;
  }

  std::expected<MaskOverlayResult, std::string> render(std::span<const RapidMaskOverlayLayer> layers,
                                                       std::optional<std::string> guide = std::nullopt,
                                                       std::optional<RapidRangeOverlay> ranges = std::nullopt,
                                                       const CancelToken* token = nullptr) {
    // Geometry and source are fixed here, so the request tests differ only in layers, guide,
    // ranges and cancellation.
    return render_mask_overlay_preview(folder_, kSource, layers, RapidMaskOverlayGeometry{}, guide, ranges, token);
  }

  // The alpha of every pixel of a result, 0..255.
  static std::vector<int> alphas(const MaskOverlayResult& result) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_EQ(result.data_url.substr(0, prefix.size()), prefix);
    // Takes the result apart the way a viewer would: strips the data URL prefix, decodes the
    // base64, then decodes the PNG.
    auto png = base64_decode(result.data_url.substr(prefix.size()));
    EXPECT_TRUE(png.has_value());
    auto image = decode_image_bytes(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
    EXPECT_TRUE(image.has_value());
    EXPECT_EQ(image->width, result.width);
    std::vector<int> out;
    for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
      // The overlay colour must be 255, 44, 58 at every pixel, even where alpha is 0; only alpha
      // carries the selection.
      EXPECT_EQ(std::lround(image->pixels[i] * 255), 255);
      EXPECT_EQ(std::lround(image->pixels[i + 1] * 255), 44);
      EXPECT_EQ(std::lround(image->pixels[i + 2] * 255), 58);
      out.push_back(static_cast<int>(std::lround(image->pixels[i + 3] * 255)));
    }
    return out;
  }

  static std::string guide_of(std::uint32_t width, std::uint32_t height,
                              const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& grey) {
    // Returns bare base64 without a data URL prefix, which the guide parameter accepts as well.
    return base64_encode(png_of(width, height, grey));
  }

  fs::path folder_;
};

auto right_half(std::uint32_t width) {
  return [width](std::uint32_t x, std::uint32_t) { return static_cast<std::uint8_t>(x < width / 2 ? 0 : 255); };
}

TEST_F(MaskOverlay, AMaskLayerIsDrawnInRedAt160ForAFullSelection) {
  const RapidMaskOverlayLayer layer{stored_mask(40, 20, right_half(40))};
  auto result = render(std::span(&layer, 1));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->width, 40u);
  EXPECT_EQ(result->height, 20u);
  EXPECT_FALSE(result->guided_refinement);
  const std::vector<int> a = alphas(*result);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(a[39], 160);
  // The last row, column 25: selection must hold down the whole height, not just in the first row.
  EXPECT_EQ(a[19 * 40 + 25], 160);

  // Inverted, and a first layer that subtracts still starts the stack.
  const RapidMaskOverlayLayer inverted{layer.mask, true, Mode::subtract};
  auto flipped = render(std::span(&inverted, 1));
  ASSERT_TRUE(flipped.has_value());
  EXPECT_EQ(alphas(*flipped)[0], 160);
  // A later subtract of everything leaves nothing, never below zero.
  const RapidMaskOverlayLayer stack[] = {layer, {layer.mask, false, Mode::subtract}};
  auto none = render(stack);
  ASSERT_TRUE(none.has_value());
  for (int alpha : alphas(*none)) ASSERT_EQ(alpha, 0);
}

TEST_F(MaskOverlay, RequestRefusalsInTheirOrder) {
  const editing::ZevirMaskRef good = stored_mask(40, 20, right_half(40));
  // An empty stack is refused only when no range is requested; the range tests below render
  // without any mask layer.
  EXPECT_EQ(render({}).error(), "mask overlay stack is empty or exceeds 64 layers");
  // One more than the limit of 64.
  const std::vector<RapidMaskOverlayLayer> many(65, RapidMaskOverlayLayer{good});
  EXPECT_EQ(render(many).error(), "mask overlay stack is empty or exceeds 64 layers");

  struct Case {
    const char* name;
    std::function<void(RapidMaskOverlayLayer&)> spoil;
    std::string message;
  };
  // The stored file stays as it is and only the reference is altered, so each refusal comes from
  // comparing the two.
  const Case cases[] = {
      {"another source", [](auto& l) { l.mask.source_blob = std::string(64, 'd'); }, "mask overlay layer metadata is invalid"},
      {"contrast 5", [](auto& l) { l.mask.contrast = 5; }, "mask overlay layer metadata is invalid"},
      {"no stored file", [](auto& l) { l.mask.mask_blob = std::string(64, 'e'); }, "managed mask content is unavailable"},
      {"another size", [](auto& l) { l.mask.width = 80; }, "managed mask dimensions do not match the edit recipe"},
  };
  for (const Case& c : cases) {
    RapidMaskOverlayLayer layer{good};
    c.spoil(layer);
    auto out = render(std::span(&layer, 1));
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), c.message) << c.name;
  }
  // A file whose content is not the one its name promises.
  std::ofstream(folder_ / (std::string(64, 'f') + ".png"), std::ios::binary) << png_of(4, 4, right_half(4));
  RapidMaskOverlayLayer forged{good};
  forged.mask.mask_blob = std::string(64, 'f');
  EXPECT_EQ(render(std::span(&forged, 1)).error(), "managed mask content hash does not match the selected mask");

  CancelToken token;
  token.cancel();
  const RapidMaskOverlayLayer layer{good};
  EXPECT_EQ(render(std::span(&layer, 1), std::nullopt, std::nullopt, &token).error(),
            "mask overlay preview was cancelled");
}

TEST_F(MaskOverlay, AStoredRasterOfAnotherResolutionIsResampledWhenAskedAndOfTheSameShape) {
  // The last field asks for resampling. The raster is 20 x 10 and the recipe says 40 x 20, both
  // 2:1, so it may be scaled up.
  RapidMaskOverlayLayer layer{stored_mask(20, 10, right_half(20)), false, Mode::replace, true};
  layer.mask.width = 40;
  layer.mask.height = 20;
  auto resized = render(std::span(&layer, 1));
  ASSERT_TRUE(resized.has_value()) << resized.error();
  EXPECT_EQ(resized->width, 40u);
  EXPECT_EQ(alphas(*resized)[39], 160);

  // 40 x 22 is no longer 2:1, so resampling is refused. With resampling off, the same mismatch is
  // reported as a plain difference in dimensions.
  layer.mask.height = 22;
  EXPECT_EQ(render(std::span(&layer, 1)).error(), "managed mask aspect ratio does not match the source zevir");
  layer.resample_to_canvas = false;
  EXPECT_EQ(render(std::span(&layer, 1)).error(), "managed mask dimensions do not match the edit recipe");
}

TEST_F(MaskOverlay, TheGuideIsDecodedWithOrWithoutItsDataUrlPrefixAndRefusedWhenNotAnImage) {
  RapidMaskOverlayLayer layer{stored_mask(40, 20, right_half(40))};
  // Marks the mask as a semantic one. With this set and a guide of matching shape, the result
  // reports guided refinement.
  layer.mask.semantic_kind = editing::ZevirSemanticMaskKind{};
  const std::string guide = guide_of(40, 20, right_half(40));
  auto bare = render(std::span(&layer, 1), guide);
  auto prefixed = render(std::span(&layer, 1), "data:image/png;base64," + guide);
  ASSERT_TRUE(bare.has_value() && prefixed.has_value());
  EXPECT_EQ(bare->data_url, prefixed->data_url);
  EXPECT_TRUE(bare->guided_refinement);

  // A guide 3 % off the canvas shape is left out of the refinement.
  auto off = render(std::span(&layer, 1), guide_of(40, 21, right_half(40)));
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->guided_refinement);

  // The guide is still decoded for a layer without a semantic kind, so a broken one refuses the
  // request here too.
  layer.mask.semantic_kind.reset();
  auto text = render(std::span(&layer, 1), base64_encode("plain words"));
  ASSERT_FALSE(text.has_value());
  // Only the start of the message is compared, since the rest comes from the decoder. Valid base64
  // that is not an image fails at this stage, while "abc" below already fails as base64 because
  // its length is not a multiple of 4.
  EXPECT_EQ(text.error().rfind("cannot decode mask overlay edge guide: ", 0), 0u) << text.error();
  EXPECT_EQ(render(std::span(&layer, 1), std::string("abc")).error().rfind("invalid mask overlay guide PNG: ", 0), 0u);
  // A PNG of 126 bytes whose header says 12000 x 9000 (one row of data) is
  // refused from its header, before any pixel is decoded.
  const std::string huge = "iVBORw0KGgoAAAANSUhEUgAALuAAACMoCAYAAADNKXHoAAAARUlEQVR4nO3BMQEAAADCoPVP7WsIoAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAADgDLuBAAFBA7FuAAAAAElFTkSuQmCC";
  // 12000 * 9000 = 108000000 pixels, over the limit of 100000000.
  EXPECT_EQ(render(std::span(&layer, 1), huge).error(),
            "cannot decode mask overlay edge guide: the image has 108000000 pixels, more than the 100000000 a "
            "preview takes");
}

TEST_F(MaskOverlay, FindsTheStoredPngBeforeTheExr) {
  const std::string blob(64, 'a');
  EXPECT_FALSE(find_managed_mask_file(folder_, blob).has_value());
  // The content is not an image at all: the lookup goes by name and existence, and checking the
  // hash is left to the render.
  std::ofstream(folder_ / (blob + ".exr")) << "x";
  EXPECT_EQ(find_managed_mask_file(folder_, blob), folder_ / (blob + ".exr"));
  std::ofstream(folder_ / (blob + ".png")) << "x";
  EXPECT_EQ(find_managed_mask_file(folder_, blob), folder_ / (blob + ".png"));
}

TEST_F(MaskOverlay, RangeLayersSelectFromTheGuideAndNarrowThePaintedMask) {
  // The guide is dark on the left and bright on the right.
  const std::string guide = guide_of(40, 20, [](std::uint32_t x, std::uint32_t) { return x < 20 ? 40 : 230; });
  RapidRangeOverlayLayer bright;
  bright.kind = "luminance";
  // The guide's greys are 40 / 255, about 0.16, and 230 / 255, about 0.90, well to either side of
  // the lower bound.
  bright.luminance_range = std::array{0.5f, 1.0f};
  bright.amount = 1;
  auto selected = render({}, guide, RapidRangeOverlay{kSource, {bright}});
  ASSERT_TRUE(selected.has_value()) << selected.error();
  const std::vector<int> a = alphas(*selected);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(a[30], 160);

  // A half-strength layer over a painted mask that keeps only the top rows.
  RapidRangeOverlayLayer half = bright;
  half.amount = 0.5f;
  const RapidMaskOverlayLayer painted{stored_mask(40, 20, [](std::uint32_t, std::uint32_t y) { return y < 5 ? 255 : 0; })};
  auto narrowed = render(std::span(&painted, 1), guide, RapidRangeOverlay{kSource, {half}});
  ASSERT_TRUE(narrowed.has_value()) << narrowed.error();
  const std::vector<int> n = alphas(*narrowed);
  // Inside both selections the alpha is 160 * 0.5 = 80. The next two pixels each fail one
  // condition: row 10 is unpainted, and column 5 is dark.
  EXPECT_EQ(n[0 * 40 + 30], 80);
  EXPECT_EQ(n[10 * 40 + 30], 0);
  EXPECT_EQ(n[0 * 40 + 5], 0);

  struct Case {
    const char* name;
    std::function<void(RapidRangeOverlayLayer&)> spoil;
    std::string message;
  };
  // Each case starts from a copy of the working bright layer, so a refusal can only come from the
  // change made here.
  const Case cases[] = {
      {"capital kind", [](auto& l) { l.kind = "Luminance"; }, "unsupported range overlay kind"},
      {"no amount", [](auto& l) { l.amount.reset(); }, "luminance range amount is missing"},
      {"feather 2", [](auto& l) { l.feather = 2; }, "range mask feather is invalid"},
      {"falloff with feather", [](auto& l) {
         // The inner points 0.5 and 1.0 match the range and the order is right, so it is the
         // non-zero feather that makes this falloff invalid.
         l.feather = 0.05f;
         l.luminance_trapezoid = std::array{0.4f, 0.5f, 1.0f, 1.0f};
       }, "luminance range falloff is invalid"},
      {"a sample above 1", [](auto& l) {
         // Hue, saturation and amount are all filled in, which leaves the sample value of 1.5 as
         // the only bad setting.
         l.kind = "color";
         l.hue_center = 0;
         l.hue_width = 30;
         l.saturation_range = std::array{0.0f, 1.0f};
         l.color_samples = {{0.2f, 1.5f, 0.1f}};
         l.color_amount = 0.5f;
       }, "sampled color range settings are invalid"},
      {"a depth map nobody stored", [](auto& l) {
         l.kind = "depth";
         l.depth_blob = std::string(64, '9');
         l.depth_range = std::array{0.0f, 0.5f};
       }, "managed depth range map is unavailable"},
      {"a composite of one", [](auto& l) {
         l.spatial_geometry = editing::range_geometry::Composite{
             {{editing::range_geometry::Linear{{0, 0}, {1, 1}}, Mode::replace}}};
       }, "range spatial geometry is invalid"},
  };
  for (const Case& c : cases) {
    RapidRangeOverlayLayer layer = bright;
    c.spoil(layer);
    auto out = render({}, guide, RapidRangeOverlay{kSource, {layer}});
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), c.message) << c.name;
  }
  // A painted mask can be narrowed by a single range layer, as above, but not by a stack of two.
  EXPECT_EQ(render(std::span(&painted, 1), guide, RapidRangeOverlay{kSource, {bright, bright}}).error(),
            "painted mask preview can only be intersected with the selected range");
  EXPECT_EQ(render({}, std::nullopt, RapidRangeOverlay{kSource, {bright}}).error(),
            "range overlay needs the current preview guide");
  // The guide is 4:3 and the canvas 2:1. A shape mismatch that merely turns off the edge
  // refinement for a mask layer is an error here, because the range is selected from the guide's
  // pixels.
  EXPECT_EQ(render(std::span(&painted, 1), guide_of(40, 30, right_half(40)), RapidRangeOverlay{kSource, {bright}}).error(),
            "range guide aspect ratio does not match the mask canvas");
}

TEST_F(MaskOverlay, AColourRangeSelectsByHueAndADepthRangeByItsStoredMap) {
  // Red on the left, blue on the right.
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) rgba.insert(rgba.end(), {std::uint8_t(x < 10 ? 220 : 20), 20, std::uint8_t(x < 10 ? 20 : 220), 255});
  const std::string guide = base64_encode(*encode_png_rgba8(rgba, 20, 10));
  RapidRangeOverlayLayer red;
  red.kind = "color";
  // The distance has to be measured around the hue circle: 350 to 0 is 10 degrees, not 350. The
  // blue half sits at 240, which is 110 degrees away.
  red.hue_center = 350;  // 10 degrees from pure red
  red.hue_width = 20;
  red.saturation_range = std::array{0.2f, 1.0f};
  auto hue = render({}, guide, RapidRangeOverlay{kSource, {red}});
  ASSERT_TRUE(hue.has_value()) << hue.error();
  EXPECT_EQ(alphas(*hue)[0], 160);
  EXPECT_EQ(alphas(*hue)[15], 0);

  // A depth map near on the left: the range 0..0.5 selects it.
  const editing::ZevirMaskRef depth = stored_mask(20, 10, [](std::uint32_t x, std::uint32_t) { return x < 10 ? 50 : 200; });
  RapidRangeOverlayLayer near;
  near.kind = "depth";
  // The depth map is stored like a mask and found by its hash alone. Its values are 50 / 255,
  // about 0.20, inside the range, and 200 / 255, about 0.78, outside it.
  near.depth_blob = depth.mask_blob;
  near.depth_range = std::array{0.0f, 0.5f};
  auto selected = render({}, guide, RapidRangeOverlay{kSource, {near}});
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(alphas(*selected)[0], 160);
  EXPECT_EQ(alphas(*selected)[15], 0);
}

TEST(OverlayImages, Base64IsStandardWithCanonicalPadding) {
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  EXPECT_EQ(base64_encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(*base64_decode("Zm9vYmE="), "fooba");
  EXPECT_EQ(*base64_decode(""), "");
  // In order: a missing padding character, leftover bits that are not zero ('h' where 'g' would be
  // canonical), a character from the URL-safe alphabet, padding in the middle of a group, and more
  // data after the padding.
  for (const char* bad : {"Zm9vYg=", "Zm9vYh==", "Zm9v-A==", "Zm=vYg==", "Zm9vYmE=Zm9v"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ambrisa::render

/*
 * Checks the import of Lightroom brush masks in three stages. rasterize_lightroom_paint turns dabs
 * or composite shapes into a raster of one byte per pixel, which is probed at chosen pixels.
 * paint_correction_operations then turns a mask, its rendered raster and an optional depth map
 * into edit operations, where the refinements decide which kind of operation results. Last,
 * lightroom_depth_range_operation inserts depth constraints into an existing operation list.
 * Refusals are compared by their exact message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambrisa/editing/lightroom_paint.hpp"

namespace ambrisa::editing {
namespace {

namespace ops = operations;
using Combine = ZevirMaskCombineMode;

// Point and radius are fractions of the frame, not pixels; the two remaining fields stay empty.
ZevirPaintDabSource dab(float x, float y, float radius) { return ZevirPaintDabSource{{x, y}, radius, {}, {}}; }

// A single hard stroke (hardness 1, no feather, full flow and value).
LightroomPaintMask hard_stroke(std::vector<ZevirPaintDabSource> dabs) {
  LightroomPaintMask mask;
  mask.dabs = std::move(dabs);
  mask.hardness = 1;
  return mask;
}

// The numbers give a hard brush at full strength, so a lone shape paints 255 inside its dabs. They
// are matched by position and must follow the field order of the struct.
ZevirPaintShapeSource shape(std::vector<ZevirPaintDabSource> dabs, Combine combine, bool invert = false) {
  return ZevirPaintShapeSource{std::move(dabs), combine, 1, 1, 1, 0, invert};
}

// The raster is stored row by row. The row offset is computed in size_t so that it cannot wrap in
// 32 bits; the coordinates are not checked.
std::uint8_t at(const std::vector<std::uint8_t>& raster, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  return raster[std::size_t{y} * width + x];
}

TEST(LightroomPaintRaster, AHardDabFillsItsDiscAndNothingElse) {
  const auto raster = rasterize_lightroom_paint(hard_stroke({dab(0.5f, 0.5f, 0.1f)}), 100, 100);
  ASSERT_TRUE(raster) << raster.error();
  ASSERT_EQ(raster->size(), 10'000u);
  // The centre falls on the corner shared by pixels 49 and 50, so both lie equally close to it and
  // must be full.
  EXPECT_EQ(at(*raster, 100, 50, 50), 255);
  EXPECT_EQ(at(*raster, 100, 49, 49), 255);
  for (std::uint32_t y = 0; y < 100; ++y) {
    for (std::uint32_t x = 0; x < 100; ++x) {
      // Distances are measured from pixel centres, hence the added 0.5. The dab has a radius of
      // 0.1 x 100 = 10 pixels, so a squared distance of 100 or more is outside.
      const float dx = x + 0.5f - 50, dy = y + 0.5f - 50;
      if (dx * dx + dy * dy >= 100) {
        // An assertion that stops at the first wrong pixel, where an expectation could print
        // thousands of lines.
        ASSERT_EQ(at(*raster, 100, x, y), 0) << x << "," << y;
      }
    }
  }
  // A dab far outside the frame is accepted and draws nothing.
  const auto outside = rasterize_lightroom_paint(hard_stroke({dab(-2, 0.5f, 0.1f)}), 100, 100);
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_EQ(std::count(outside->begin(), outside->end(), 0), 10'000);
}

TEST(LightroomPaintRaster, DabsAccumulateShapesCombineAndInvert) {
  // Two overlapping dabs of value one half give three quarters where they meet.
  LightroomPaintMask halves = hard_stroke({dab(0.5f, 0.5f, 0.3f), dab(0.5f, 0.5f, 0.3f)});
  // Each dab covers half of what is still uncovered: 1 - 0.5 x 0.5 = 0.75, and 0.75 x 255 =
  // 191.25, which rounds to 191. Plain addition would give 255.
  halves.mask_value = 0.5f;
  const auto overlap = rasterize_lightroom_paint(halves, 20, 20);
  ASSERT_TRUE(overlap) << overlap.error();
  EXPECT_EQ(at(*overlap, 20, 10, 10), 191);  // round(0.75 x 255)

  // An inverted single stroke selects everything outside its dabs.
  LightroomPaintMask inverted = hard_stroke({dab(0.5f, 0.5f, 0.1f)});
  inverted.invert = true;
  const auto flipped = rasterize_lightroom_paint(inverted, 40, 40);
  ASSERT_TRUE(flipped) << flipped.error();
  EXPECT_EQ(at(*flipped, 40, 0, 0), 255);
  EXPECT_EQ(at(*flipped, 40, 20, 20), 0);

  // Shapes merge by their combine mode.
  const auto left = dab(0.25f, 0.5f, 0.2f), right = dab(0.75f, 0.5f, 0.2f), middle = dab(0.5f, 0.5f, 0.2f);
  // The three values are read at columns 25, 50 and 75, the centres of the three dabs.
  // Intersecting two discs that do not meet leaves nothing. Subtracting the middle dab removes it
  // from the stroke that drew left and middle. An inverted right shape covers the left dab too, so
  // subtracting it clears that as well.
  const struct {
    std::vector<ZevirPaintShapeSource> shapes;
    std::uint8_t left, middle, right;
  } cases[] = {
      {{shape({left}, Combine::replace), shape({right}, Combine::add)}, 255, 0, 255},
      {{shape({left}, Combine::replace), shape({right}, Combine::intersect)}, 0, 0, 0},
      {{shape({left, middle}, Combine::replace), shape({middle}, Combine::subtract)}, 255, 0, 0},
      {{shape({left}, Combine::replace), shape({right}, Combine::subtract, true)}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    LightroomPaintMask mask;
    // The mask has no dabs of its own; the shapes alone are enough to draw from.
    mask.composite_shapes = c.shapes;
    const auto raster = rasterize_lightroom_paint(mask, 100, 20);
    ASSERT_TRUE(raster) << raster.error();
    EXPECT_EQ(at(*raster, 100, 25, 10), c.left);
    EXPECT_EQ(at(*raster, 100, 50, 10), c.middle);
    EXPECT_EQ(at(*raster, 100, 75, 10), c.right);
  }
}

TEST(LightroomPaintRaster, FeatherKeepsTheInnerDiscAndFallsToTheRim) {
  LightroomPaintMask mask = hard_stroke({dab(0.5f, 0.5f, 0.5f)});
  mask.feather = 0.5f;
  // An odd size puts the centre of pixel 100 exactly on the dab's centre, at 100.5, so distances
  // along the row are whole pixels.
  const auto raster = rasterize_lightroom_paint(mask, 201, 201);
  ASSERT_TRUE(raster) << raster.error();
  // The radius is 100.5 pixels; pixel 100 is the centre.
  EXPECT_EQ(at(*raster, 201, 100, 100), 255);
  EXPECT_EQ(at(*raster, 201, 140, 100), 255);       // distance 0.4: full falloff of a hard brush
  // Pixel 175 is 75 / 100.5 = 0.746 of the radius away, so (1 - 0.746) / 0.5 = 0.507 of 255 gives
  // about 129, within the tolerance of 3. Close to the rim, pixel 199 is at 0.985 and keeps only
  // about 4.
  EXPECT_NEAR(at(*raster, 201, 175, 100), 128, 3);  // distance 0.75: about (1 - 0.75) / 0.5 of the value
  EXPECT_LT(at(*raster, 201, 199, 100), 5);
}

TEST(LightroomPaintRaster, Refusals) {
  const std::string canvas = "Lightroom brush mask dimensions exceed Ambrisa's supported canvas limit";
  const std::string limits = "Lightroom brush parameters or dab count are outside Ambrisa's supported limits";
  const LightroomPaintMask one = hard_stroke({dab(0.5f, 0.5f, 0.1f)});
  // A zero on either side is refused. 65537 x 1 has few pixels but too long a side, while 10001 x
  // 10000 is refused at 100,010,000 pixels.
  const struct {
    std::uint32_t width, height;
    std::string message;
  } sizes[] = {{0, 10, canvas}, {65537, 1, canvas}, {10001, 10000, canvas}, {10, 0, canvas}};
  for (const auto& s : sizes) {
    const auto raster = rasterize_lightroom_paint(one, s.width, s.height);
    ASSERT_FALSE(raster) << s.width << "x" << s.height;
    EXPECT_EQ(raster.error(), s.message);
  }

  // Six copies of an accepted mask, each spoiled in one way: no dabs, a radius too small, a point
  // too far out, a flow above 1, nine shapes, and a second replace. They share one message, so a
  // copy with two faults would hide which rule refused it.
  std::vector<LightroomPaintMask> invalid(6, one);
  invalid[0].dabs.clear();
  invalid[1].dabs[0].radius = 0.00001f;
  invalid[2].dabs[0].point = {3.5f, 0.5f};
  invalid[3].flow = 1.5f;
  invalid[4].composite_shapes.assign(9, shape({dab(0.5f, 0.5f, 0.1f)}, Combine::add));
  // Makes the list begin with replace, as the accepted ones do, so that the count of nine is its
  // only fault.
  invalid[4].composite_shapes[0].combine = Combine::replace;
  invalid[5].composite_shapes = {shape({dab(0.5f, 0.5f, 0.1f)}, Combine::replace),
                                 shape({dab(0.5f, 0.5f, 0.1f)}, Combine::replace)};
  for (const auto& mask : invalid) {
    const auto raster = rasterize_lightroom_paint(mask, 10, 10);
    ASSERT_FALSE(raster);
    EXPECT_EQ(raster.error(), limits);
  }

  // The drawing work is bounded (and checked before anything is drawn): 40
  // dabs covering a 4000 x 4000 frame each.
  LightroomPaintMask heavy = hard_stroke(std::vector<ZevirPaintDabSource>(40, dab(0.5f, 0.5f, 1.0f)));
  // 40 dabs over 16,000,000 pixels come to 640,000,000 pixel visits. The frame size and the number
  // of dabs are both acceptable here, since the message is the one about work and not one of the
  // two above.
  const auto raster = rasterize_lightroom_paint(heavy, 4000, 4000);
  ASSERT_FALSE(raster);
  EXPECT_EQ(raster.error(), "Lightroom brush raster work exceeds the bounded import limit");
}

// Stands in for a stored raster. The repeated letter differs from the one in depth_map(), so a
// mix-up of the two blobs shows in the checks.
ZevirMaskRef rendered_mask() {
  ZevirMaskRef mask;
  mask.mask_blob = std::string(64, 'a');
  mask.width = 64;
  mask.height = 48;
  mask.label = "Lightroom XMP: Brush";
  return mask;
}

// The default size differs from that of the rendered mask, which the accepted cases below show to
// be allowed. A zero side serves the refusal.
ZevirMaskRef depth_map(std::uint32_t width = 32, std::uint32_t height = 24) {
  ZevirMaskRef depth;
  depth.mask_blob = std::string(64, 'd');
  depth.mask_path = RecordedPath{"/edit-assets/masks/depth.png"};
  depth.width = width;
  depth.height = height;
  return depth;
}

TEST(LightroomPaintOperations, APlainCorrectionIsOneLocalOperationOnTheRenderedMask) {
  LightroomPaintMask mask = hard_stroke({dab(0.5f, 0.5f, 0.1f)});
  mask.adjustment.exposure_ev = 0.5f;
  const auto operations = paint_correction_operations(mask, rendered_mask(), std::nullopt);
  ASSERT_TRUE(operations) << operations.error();
  ASSERT_EQ(operations->size(), 1u);
  // get_if gives null for another kind of operation, so the assertion below also proves which kind
  // was made.
  const auto* local = std::get_if<ops::Local>(&(*operations)[0]);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->mask.mask_blob, std::string(64, 'a'));
  EXPECT_EQ(local->adjustment.exposure_ev, 0.5f);
  EXPECT_FALSE(local->invert);
  EXPECT_EQ(local->combine, Combine::replace);
  ASSERT_TRUE(local->paint_source.has_value());
  // The strokes are kept beside the raster they were rendered to, linked by the same blob name,
  // with the brush settings copied onto the stored shape.
  EXPECT_EQ(local->paint_source->raster_blob, local->mask.mask_blob);
  ASSERT_EQ(local->paint_source->shapes.size(), 1u);
  EXPECT_EQ(local->paint_source->shapes[0].dabs.size(), 1u);
  EXPECT_EQ(local->paint_source->shapes[0].hardness, 1.0f);

  // The stored strokes of an inverted single stroke are not inverted again:
  // its raster holds the inversion. Composite shapes are kept as they are.
  mask.invert = true;
  EXPECT_FALSE(paint_mask_source(mask, "blob").shapes[0].invert);
  mask.composite_shapes = {shape({dab(0.5f, 0.5f, 0.1f)}, Combine::replace, true),
                           shape({dab(0.2f, 0.2f, 0.1f)}, Combine::add)};
  const auto composite = paint_mask_source(mask, "blob");
  ASSERT_EQ(composite.shapes.size(), 2u);
  EXPECT_TRUE(composite.shapes[0].invert);
  EXPECT_EQ(composite.shapes[1].combine, Combine::add);
}

TEST(LightroomPaintOperations, RefinementsChooseTheRangeKind) {
  LightroomPaintMask sky = hard_stroke({dab(0.5f, 0.5f, 0.1f)});
  sky.label = "Sky";
  // Three samples, then a colour amount of 0.25, the inversion, an amount of 0.8 and no depth
  // band.
  sky.color_range = LightroomColorRefinement{
      {{{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f}}, {{0.5f, 0.5f, 0.5f}, {0.1f, 0.1f}}, {{1, 1, 1}, {0.9f, 0.9f}}},
      0.25f,
      true,
      0.8f,
      std::nullopt};
  auto colour = paint_correction_operations(sky, rendered_mask(), std::nullopt);
  ASSERT_TRUE(colour) << colour.error();
  const auto* range = std::get_if<ops::ColorRangeLocal>(&(*colour)[0]);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->label, "Lightroom XMP: Sky");
  EXPECT_EQ(range->sample_point, (Float2{0.4f, 0.5f}));
  EXPECT_EQ(range->sample_rgb, (Float3{0.1f, 0.2f, 0.3f}));
  // The first sample fills sample_point and sample_rgb and the other two go to the additional
  // list, so its index 1 is the third sample.
  ASSERT_EQ(range->additional_samples.size(), 2u);
  EXPECT_EQ(range->additional_samples[1].point, (Float2{0.9f, 0.9f}));
  EXPECT_EQ(range->color_amount, 0.25f);
  EXPECT_EQ(range->amount, 0.8f);
  EXPECT_TRUE(range->invert);
  // The refinement says nothing about saturation, so the full range from 0 to 1 is left open.
  EXPECT_EQ(range->saturation_range, (Float2{0, 1}));
  EXPECT_EQ(range->spatial_mask->mask_blob, std::string(64, 'a'));

  // Without samples the operation is still made, with its point and colour left unset instead of
  // filled with zeros.
  sky.color_range->samples.clear();
  auto unsampled = paint_correction_operations(sky, rendered_mask(), std::nullopt);
  ASSERT_TRUE(unsampled) << unsampled.error();
  EXPECT_FALSE(std::get<ops::ColorRangeLocal>((*unsampled)[0]).sample_point.has_value());
  EXPECT_FALSE(std::get<ops::ColorRangeLocal>((*unsampled)[0]).sample_rgb.has_value());

  // With both refinements the luminance one wins; its disabled depth and the
  // colour refinement's enabled depth give the colour one's band.
  LightroomPaintMask both = sky;
  // With no label of its own, the correction takes the one of the rendered mask, which is checked
  // on the luminance operation below.
  both.label.reset();
  both.luminance_range =
      LightroomLuminanceRefinement{Float2{0.2f, 0.9f}, std::nullopt, std::nullopt, 0.1f, false, 0.7f, std::nullopt};
  both.color_range->depth_refinement = LightroomDepthRefinement{{0.2f, 0.6f}, 0.25f};
  auto refined = paint_correction_operations(both, rendered_mask(), depth_map());
  ASSERT_TRUE(refined) << refined.error();
  // The constraint has to come first: it starts the selection with replace, and the luminance
  // operation then narrows it with intersect. With no constraint in front, as in the later case,
  // the luminance operation itself starts with replace.
  ASSERT_EQ(refined->size(), 2u);
  const auto& constraint = std::get<ops::DepthRangeLocal>((*refined)[0]);
  EXPECT_EQ(constraint.label, "Lightroom XMP depth-range constraint");
  EXPECT_EQ(constraint.depth_blob, std::string(64, 'd'));
  EXPECT_EQ(constraint.depth_path, RecordedPath{"/edit-assets/masks/depth.png"});
  EXPECT_EQ(constraint.depth_range, (Float2{0.2f, 0.6f}));
  EXPECT_EQ(constraint.feather, 0.25f);
  EXPECT_EQ(constraint.combine, Combine::replace);
  const auto& luminance = std::get<ops::RangeLocal>((*refined)[1]);
  EXPECT_EQ(luminance.label, "Lightroom XMP: Brush");
  EXPECT_EQ(luminance.luminance_range, (Float2{0.2f, 0.9f}));
  EXPECT_EQ(luminance.amount, 0.7f);
  EXPECT_EQ(luminance.combine, Combine::intersect);

  // Without the colour refinement's depth no constraint comes.
  both.color_range->depth_refinement.reset();
  auto plain = paint_correction_operations(both, rendered_mask(), std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(std::get<ops::RangeLocal>((*plain)[0]).combine, Combine::replace);

  // A depth band needs a depth map, and a valid band.
  both.luminance_range->depth_refinement = LightroomDepthRefinement{{0.6f, 0.2f}, 0.25f};
  // The band is also reversed here, from 0.6 down to 0.2, so this shows that a missing depth map
  // is reported before the band is looked at. With a map present, the same band gets its own
  // message.
  EXPECT_EQ(paint_correction_operations(both, rendered_mask(), std::nullopt).error(),
            "Lightroom depth refinement needs a generated Ambrisa depth map");
  EXPECT_EQ(paint_correction_operations(both, rendered_mask(), depth_map()).error(),
            "Lightroom depth-range import request is invalid");
  both.luminance_range->depth_refinement = LightroomDepthRefinement{{0.2f, 0.6f}, 0.25f};
  // The band is valid again, which leaves the zero width of the depth map as the only fault.
  EXPECT_EQ(paint_correction_operations(both, rendered_mask(), depth_map(0, 24)).error(),
            "generated Lightroom depth mask has invalid dimensions");
}

TEST(LightroomDepthRange, ConstraintsGoBeforeTheirRangeOperationsAndFailuresChangeNothing) {
  ops::RangeLocal r1;
  r1.label = "R1";
  ops::ColorRangeLocal r2;
  r2.label = "R2";
  ops::RangeLocal added = r1;
  added.combine = Combine::add;
  // The positions matter below: 1 and 3 hold range operations in replace mode, 4 one in add mode,
  // and 0 and 2 are not range operations.
  const std::vector<ZevirOperation> original{ops::Hsl{}, r1, ops::AutoEnhance{}, r2, added};

  std::vector<ZevirOperation> list = original;
  // With no requests there is nothing to do, so even a depth map of size 0 x 0 is accepted and the
  // list stays as it is.
  EXPECT_TRUE(lightroom_depth_range_operation(list, {}, depth_map(0, 0)));
  EXPECT_EQ(list.size(), original.size());

  const auto invalid = "Lightroom depth-range import request is invalid";
  // The invalid requests are, in order, a position given twice, a reversed band, a band ending
  // above 1, a negative feather and a position just past the five operations. The last two name
  // existing positions that cannot be narrowed: one is in add mode, the other is no range
  // operation.
  const struct {
    std::vector<XmpDepthRangeRefinement> requests;
    std::string message;
  } refusals[] = {
      {{{1, {0.2f, 0.4f}, 0.1f}, {1, {0.5f, 0.6f}, 0.1f}}, invalid},
      {{{1, {0.6f, 0.4f}, 0.1f}}, invalid},
      {{{1, {0.2f, 1.5f}, 0.1f}}, invalid},
      {{{1, {0.2f, 0.4f}, -0.1f}}, invalid},
      {{{5, {0.2f, 0.4f}, 0.1f}}, invalid},
      {{{4, {0.2f, 0.4f}, 0.1f}}, "Lightroom depth refinement has no replace range operation to intersect"},
      {{{0, {0.2f, 0.4f}, 0.1f}}, "Lightroom depth refinement has no replace range operation to intersect"},
  };
  for (const auto& c : refusals) {
    list = original;
    const auto done = lightroom_depth_range_operation(list, c.requests, depth_map());
    ASSERT_FALSE(done) << c.message;
    EXPECT_EQ(done.error(), c.message);
    EXPECT_EQ(list.size(), original.size());
    // An operation switched to intersect without its constraint in front would select something
    // else, so a refusal must leave the mode alone as well as the length.
    EXPECT_EQ(std::get<ops::RangeLocal>(list[1]).combine, Combine::replace);
  }

  list = original;
  // Positions refer to the list as it was before the call, and requests may come in any order. The
  // constraint for 1 lands at 1 and moves its operation to 2; the one for 3 then lands at 4, with
  // its operation at 5. A band with equal ends and a feather of 0 are both valid.
  ASSERT_TRUE(lightroom_depth_range_operation(list, {{3, {0.5f, 0.5f}, 0}, {1, {0.1f, 0.3f}, 0.2f}}, depth_map()));
  ASSERT_EQ(list.size(), 7u);
  EXPECT_TRUE(std::holds_alternative<ops::Hsl>(list[0]));
  EXPECT_EQ(std::get<ops::DepthRangeLocal>(list[1]).depth_range, (Float2{0.1f, 0.3f}));
  EXPECT_EQ(std::get<ops::RangeLocal>(list[2]).combine, Combine::intersect);
  EXPECT_TRUE(std::holds_alternative<ops::AutoEnhance>(list[3]));
  EXPECT_EQ(std::get<ops::DepthRangeLocal>(list[4]).depth_range, (Float2{0.5f, 0.5f}));
  EXPECT_EQ(std::get<ops::ColorRangeLocal>(list[5]).combine, Combine::intersect);
  // The operation in add mode was not requested, so it only moves from 4 to 6.
  EXPECT_EQ(std::get<ops::RangeLocal>(list[6]).combine, Combine::add);
}

}  // namespace
}  // namespace ambrisa::editing

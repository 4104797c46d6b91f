/*
 * Checks the rules an edit operation must meet against its document, and the saving that depends
 * on them. Small builders make a valid document, mask, colour range and paint source; each table
 * case then changes a little and names the fault expected, or none. expect_cases runs most tables
 * through check_operation, while range geometry and generated canvases also use validators of
 * their own. The last two tests show that saving and applying edits run these checks first and
 * leave the document alone when they fail.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "ambrisa/editing/edit_save.hpp"
#include "ambrisa/editing/operation_checks.hpp"
#include "ambrisa/editing/read.hpp"
#include "ambrisa/editing/recipe_hash.hpp"

namespace ambrisa::editing {
namespace {

namespace ops = operations;
// NaN makes every ordered comparison false, so a range check has to be written so that it refuses
// NaN as well as values outside the limits.
const float nan = std::numeric_limits<float>::quiet_NaN();
// Shared by document_of and mask, because a mask is accepted only when its source blob is the same
// as the document's.
const std::string source_blob(64, 'a');

// A valid document with no operations; the tests choose the size and add what they need.
ZevirEditDocument document_of(std::uint32_t width, std::uint32_t height) {
  ZevirEditDocument document;
  document.version = 1;
  document.rapid_build = "build-1";
  document.source.source_blob = source_blob;
  document.source.width = width;
  document.source.height = height;
  return document;
}

// A mask that passes each check as it stands, so a case that changes one field tests that field's
// rule. The transform is the identity with a shift of 10 and 20.
ZevirMaskRef mask() {
  ZevirMaskRef m;
  m.mask_blob = std::string(64, 'b');
  m.source_blob = source_blob;
  m.width = 10;
  m.height = 10;
  m.transform = {1, 0, 10, 0, 1, 20};
  return m;
}

// Sets just the fields without which the operation is refused; the optional parts stay empty for
// the cases to fill in.
ops::ColorRangeLocal color_range() {
  ops::ColorRangeLocal op;
  op.hue_center = 120;
  op.hue_width = 30;
  op.saturation_range = {0.2f, 0.8f};
  op.feather = 0.5f;
  return op;
}

// The raster blob is a parameter because paint is accepted only over a spatial mask with the same
// mask blob. mask() uses 64 times b, so that value matches and another does not.
ZevirPaintMaskSource paint(std::string blob) {
  ZevirPaintMaskSource p;
  p.raster_blob = std::move(blob);
  ZevirPaintShapeSource shape;
  // One dab at the centre with radius 0.1; its own flow and hardness stay empty, which is allowed.
  shape.dabs = {{{0.5f, 0.5f}, 0.1f, {}, {}}};
  shape.flow = shape.mask_value = shape.hardness = 1;
  p.shapes = {shape};
  return p;
}

struct Case {
  const char* name;
  std::function<ZevirOperation()> make;
  // Empty means the operation must be accepted; otherwise this exact fault must be reported, not
  // just any refusal.
  std::optional<OperationFault> refusal;
};

// Runs a table against one document. The operation is built inside the loop, so no case can see
// another's changes.
void expect_cases(std::span<const Case> cases, const ZevirEditDocument& document) {
  for (const auto& c : cases) {
    const auto checked = check_operation(c.make(), document);
    if (c.refusal) {
      // The error is read on the next line, so an unexpected success has to stop here. This leaves
      // the helper, and later cases of the same table are not run.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().fault, *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(checked) << c.name;
    }
  }
}

TEST(OperationChecks, MaskReferences) {
  // Turns a change to a mask into a function that builds a local operation with that change. The
  // change is captured by copy, since the function runs later, inside expect_cases.
  auto local_with = [](auto change) {
    return [change] {
      ops::Local local;
      local.mask = mask();
      change(local.mask);
      return ZevirOperation{local};
    };
  };
  // Cases come in pairs around a limit where they can: contrast 0.25 passes and 0.24 fails. Blobs
  // are 64 hex digits in either case, but the source blob is compared letter by letter, so
  // capitals no longer match the document. A transform is judged by a*e - b*d: {2, 4, 0, 1, 2, 0}
  // gives 4 - 4 = 0 and fails, exactly 2^-52 passes and 2^-53 fails.
  const Case cases[] = {
      {"as made", local_with([](auto&) {}), {}},
      {"upper-case mask blob", local_with([](auto& m) { m.mask_blob = std::string(64, 'B'); }), {}},
      {"mask blob of 63", local_with([](auto& m) { m.mask_blob.pop_back(); }), OperationFault::mask},
      {"mask blob with g", local_with([](auto& m) { m.mask_blob[3] = 'g'; }), OperationFault::mask},
      {"source blob in other case", local_with([](auto& m) { m.source_blob = std::string(64, 'A'); }),
       OperationFault::mask},
      {"width 0", local_with([](auto& m) { m.width = 0; }), OperationFault::mask},
      {"contrast 0.25", local_with([](auto& m) { m.contrast = 0.25f; }), {}},
      {"contrast 4", local_with([](auto& m) { m.contrast = 4; }), {}},
      {"contrast 0.24", local_with([](auto& m) { m.contrast = 0.24f; }), OperationFault::mask},
      {"edge -1", local_with([](auto& m) { m.edge = -1; }), {}},
      {"feather -0.01", local_with([](auto& m) { m.feather = -0.01f; }), OperationFault::mask},
      {"opacity NaN", local_with([](auto& m) { m.opacity = nan; }), OperationFault::mask},
      {"singular transform", local_with([](auto& m) { m.transform = {2, 4, 0, 1, 2, 0}; }), OperationFault::mask},
      {"transform at 2^-52", local_with([](auto& m) { m.transform = {0x1p-52, 0, 0, 0, 1, 0}; }), {}},
      {"transform below 2^-52", local_with([](auto& m) { m.transform = {0x1p-53, 0, 0, 0, 1, 0}; }),
       OperationFault::mask},
      {"sky without model profile", local_with([](auto& m) { m.semantic_kind = ZevirSemanticMaskKind::sky; }),
       OperationFault::mask},
      {"sky with a blank model profile",
       local_with([](auto& m) { m.semantic_kind = ZevirSemanticMaskKind::sky, m.model_profile = "   "; }),
       OperationFault::mask},
      {"sky with a 160-byte model profile",
       local_with(
           [](auto& m) { m.semantic_kind = ZevirSemanticMaskKind::sky, m.model_profile = std::string(160, 'p'); }),
       {}},
      {"sky with a 161-byte model profile", local_with([](auto& m) {
         // A model profile may have up to 160 bytes, so one more is refused although the kind is
         // set as required.
         m.semantic_kind = ZevirSemanticMaskKind::sky, m.model_profile = std::string(161, 'p');
       }),
       OperationFault::mask},
      {"model profile without a kind", local_with([](auto& m) { m.model_profile = "sam"; }), OperationFault::mask},
      {"prompt without a kind", local_with([](auto& m) {
         // The point itself is in range; it is refused because a prompt needs a semantic kind
         // beside it.
         m.prompt = Float2{0.5f, 0.5f};
       }),
       OperationFault::mask},
      {"semantic part with spaces around", local_with([](auto& m) { m.semantic_part = "  left eye  "; }), {}},
      {"semantic part with a tab inside", local_with([](auto& m) { m.semantic_part = "left\teye"; }),
       OperationFault::mask},
      {"semantic part with U+0085 inside", local_with([](auto& m) {
         // U+0085 is a control character that takes the two bytes C2 85 in UTF-8, so a check of
         // single ASCII characters would miss it. The literal is split because the e would
         // otherwise be read as a further hex digit.
         m.semantic_part =
             "ey\xc2\x85"
             "e";
       }),
       OperationFault::mask},
  };
  expect_cases(cases, document_of(100, 100));
}

TEST(OperationChecks, SemanticPrompts) {
  // Sets the kind and model profile too, because a prompt without them is refused for that reason
  // and the prompt's own rules would not be reached.
  auto with_prompt = [](ZevirSemanticMaskPrompt prompt) {
    return [prompt] {
      ops::Local local;
      local.mask = mask();
      local.mask.semantic_kind = ZevirSemanticMaskKind::person;
      local.mask.model_profile = "sam";
      local.mask.prompt = prompt;
      return ZevirOperation{local};
    };
  };
  // A box is left, top, width and height: 0.5 + 0.5 = 1 just touches the edge and passes, 0.6 +
  // 0.5 = 1.1 does not. Points need one label each and at least one positive label, so a single
  // label of 0 fails. The case of seventeen points has matching labels, which leaves the number of
  // points as the reason.
  const Case cases[] = {
      {"point", with_prompt(Float2{0, 1}), {}},
      {"point outside", with_prompt(Float2{1.01f, 0}), OperationFault::mask},
      {"points", with_prompt(ZevirSemanticPointsPrompt{{{0.1f, 0.1f}, {0.9f, 0.9f}}, {1, -1}}), {}},
      {"points without a positive label", with_prompt(ZevirSemanticPointsPrompt{{{0.1f, 0.1f}}, {0}}),
       OperationFault::mask},
      {"points and labels differ", with_prompt(ZevirSemanticPointsPrompt{{{0.1f, 0.1f}}, {1, 1}}),
       OperationFault::mask},
      {"seventeen points",
       with_prompt(ZevirSemanticPointsPrompt{std::vector<Float2>(17, {0.5f, 0.5f}), std::vector<float>(17, 1.0f)}),
       OperationFault::mask},
      {"label 3.5", with_prompt(ZevirSemanticPointsPrompt{{{0.1f, 0.1f}}, {3.5f}}), OperationFault::mask},
      {"box to the edge", with_prompt(Float4{0.5f, 0.5f, 0.5f, 0.5f}), {}},
      {"box past the edge", with_prompt(Float4{0.6f, 0, 0.5f, 0.5f}), OperationFault::mask},
      {"box of no width", with_prompt(Float4{0, 0, 0, 0.5f}), OperationFault::mask},
      {"box left of 0", with_prompt(Float4{-0.1f, 0, 0.5f, 0.5f}), OperationFault::mask},
  };
  expect_cases(cases, document_of(100, 100));
}

TEST(OperationChecks, ColorRangeLocalRulesInOrder) {
  // Starts from a fresh valid colour range each time, so the change made by a case is the only
  // thing that can break it.
  auto with = [](auto change) {
    return [change] {
      auto op = color_range();
      change(op);
      return ZevirOperation{op};
    };
  };
  using R = ops::ColorRangeLocal;
  // The mask() and paint() builders agree on the blob made of b, which is why paint over its mask
  // passes and the raster made of c does not. Most broken rules here give the parameter fault; a
  // spatial mask that is broken by itself keeps the mask fault.
  const Case cases[] = {
      {"the required fields only", with([](R&) {}), {}},
      {"protection 1.5", with([](R& o) { o.restoration_protection = 1.5f; }), OperationFault::parameter},
      {"label of spaces", with([](R& o) { o.label = "   "; }), OperationFault::parameter},
      {"label of 160 bytes", with([](R& o) { o.label = std::string(160, 'x'); }), {}},
      {"label of 161 bytes", with([](R& o) { o.label = std::string(161, 'x'); }), OperationFault::parameter},
      {"hue width 361", with([](R& o) { o.hue_width = 361; }), OperationFault::parameter},
      {"saturation range reversed", with([](R& o) {
         // Both ends lie within 0 to 1; the range fails because its low end is above its high end.
         o.saturation_range = {0.8f, 0.2f};
       }),
       OperationFault::parameter},
      {"sample colour alone", with([](R& o) {
         // The sample's colour, point and amount belong together, so the colour without the other
         // two is refused.
         o.sample_rgb = Float3{0.5f, 0.5f, 0.5f};
       }),
       OperationFault::parameter},
      {"a whole sample",
       with([](R& o) {
         // With all three parts of the sample set the operation passes.
         o.sample_rgb = Float3{0.5f, 0.5f, 0.5f}, o.sample_point = Float2{0.1f, 0.1f}, o.color_amount = 1;
       }),
       {}},
      {"32 further samples", with([](R& o) {
         // The first sample is whole here, so the refusal comes from the number of further samples
         // and not from a missing first one.
         o.sample_rgb = Float3{0.5f, 0.5f, 0.5f}, o.sample_point = Float2{0.1f, 0.1f}, o.color_amount = 1;
         o.additional_samples.assign(32, {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f}});
       }),
       OperationFault::parameter},
      {"further samples without a first", with([](R& o) { o.additional_samples.push_back({}); }),
       OperationFault::parameter},
      {"paint without a spatial mask", with([](R& o) { o.paint_source = paint(std::string(64, 'b')); }),
       OperationFault::parameter},
      {"paint over its mask",
       with([](R& o) { o.spatial_mask = mask(), o.paint_source = paint(std::string(64, 'b')); }),
       {}},
      {"paint over another raster",
       with([](R& o) { o.spatial_mask = mask(), o.paint_source = paint(std::string(64, 'c')); }),
       OperationFault::parameter},
      // The adjustment comes before the mask: both broken, the adjustment decides.
      {"adjustment before mask",
       with([](R& o) { o.adjustment.contrast = 101, o.spatial_mask = mask(), o.spatial_mask->width = 0; }),
       OperationFault::parameter},
      {"mask's own error", with([](R& o) { o.spatial_mask = mask(), o.spatial_mask->width = 0; }),
       OperationFault::mask},
      {"hsl hue 361", with([](R& o) {
         // The hue is one degree past a full turn of 360.
         o.hsl = Float3{361, 0, 0};
       }),
       OperationFault::parameter},
      {"grading blending 101", with([](R& o) { o.grading = ZevirLocalColorGrading{}, o.grading->blending = 101; }),
       OperationFault::parameter},
  };
  expect_cases(cases, document_of(100, 100));
}

TEST(OperationChecks, RangeGeometry) {
  using namespace range_geometry;
  // Pairs a geometry with the way it joins the parts before it, to keep the composites in the
  // table short.
  auto component = [](ZevirRangeGeometry g, ZevirMaskCombineMode combine) {
    return ZevirRangeGeometryComponent{std::move(g), combine};
  };
  const Linear linear{{0, 0}, {1, 1}};
  // 0.0001 is the smallest radius accepted on an axis; the table holds 0.00009 as the value just
  // below it.
  const Radial radial{{0.5f, 0.5f}, {0.0001f, 1}, 1, false};
  using M = ZevirMaskCombineMode;
  // A composite of replace then intersect passes. It fails with a single part, with nine parts,
  // when the first part is not replace, when a later part is replace or subtract, and when a part
  // is itself a composite.
  const std::pair<ZevirRangeGeometry, bool> cases[] = {
      {linear, true},
      {Linear{{0, 0}, {1.01f, 1}}, false},
      {radial, true},
      {Radial{{0.5f, 0.5f}, {0.00009f, 1}, 0, false}, false},
      {Composite{{component(linear, M::replace), component(radial, M::intersect)}}, true},
      {Composite{{component(linear, M::replace)}}, false},
      {Composite{std::vector(9, component(linear, M::add))}, false},
      {Composite{{component(linear, M::replace), component(radial, M::subtract)}}, false},
      {Composite{{component(linear, M::add), component(radial, M::add)}}, false},
      {Composite{{component(linear, M::replace), component(radial, M::replace)}}, false},
      {Composite{{component(linear, M::replace),
                  component(Composite{{component(linear, M::replace), component(radial, M::add)}}, M::add)}},
       false},
  };
  int index = 0;
  for (const auto& [geometry, valid] : cases) EXPECT_EQ(validate_range_geometry(geometry), valid) << "case " << index++;
}

TEST(OperationChecks, RecordRanges) {
  // One table for many record types, with records filled by position, so a new or moved field
  // changes what a case tests. A refused value often has an accepted one near it, such as sigma
  // theta 6.3 and 6.28 on either side of a full turn.
  const Case cases[] = {
      {"film grain size 0.05",
       [] {
         return ZevirOperation{ops::FilmGrain{{0.5f, 0.05f, 0.5f, 0.5f, 0, 0.5f, 0}}};
       },
       OperationFault::parameter},
      {"film grain",
       [] {
         // Size 1 in place of 0.05 makes the record valid, which shows that the case above fails
         // on its size.
         return ZevirOperation{ops::FilmGrain{{0.5f, 1, 0.5f, 0.5f, 0, 0.5f, 7}}};
       },
       {}},
      {"point colour saturation 150",
       [] {
         // The saturation of 150 is the only value that is out of range.
         return ZevirOperation{ops::PointColor{{0, 0.5f, 0.5f, 0.5f, 0.5f, 0, 150, 0}}};
       },
       OperationFault::parameter},
      {"colour transfer std 0",
       [] {
         // The first standard deviation of the source is 0. Colour transfer usually scales by the
         // ratio of the two deviations, and a zero would leave nothing to divide by.
         return ZevirOperation{
             ops::ColorTransfer{{{0.5f, 0, 0}, {0, 0.1f, 0.1f}, {0.5f, 0, 0}, {0.1f, 0.1f, 0.1f}, 1, 0}}};
       },
       OperationFault::parameter},
      {"primaries sigma theta 6.3",
       [] {
         ZevirColorPrimaries p{1, 50, 10, 0.5f, 6.3f, 1, {}, {}, {}, {}};
         return ZevirOperation{ops::ColorPrimaries{p}};
       },
       OperationFault::parameter},
      {"primaries sigma theta 6.28",
       [] {
         return ZevirOperation{ops::ColorPrimaries{{1, 50, 10, 0.5f, 6.28f, 1, {}, {}, {}, {}}}};
       },
       {}},
      {"primaries hue 200",
       [] {
         // Only the last hue is changed, so a check that stopped at the first entries of the array
         // would let this pass.
         ZevirColorPrimaries p{1, 50, 10, 0.5f, 1, 1, {}, {}, {}, {}};
         p.hue[2] = 200;
         return ZevirOperation{ops::ColorPrimaries{p}};
       },
       OperationFault::parameter},
      {"harmonizer with five custom nodes",
       [] {
         // The seventh value is the number of custom nodes, and five is more than the rule allows.
         return ZevirOperation{
             ops::ColorHarmonizer{{ZevirColorHarmonyRule::custom, 0.5f, 0.5f, 0.5f, 1, {}, 5, {}, 0}}};
       },
       OperationFault::parameter},
      {"triad with no custom nodes",
       [] {
         // The number of nodes is checked for each rule, not just custom: a triad with 0 fails,
         // while the same record with 2 passes below.
         return ZevirOperation{ops::ColorHarmonizer{{ZevirColorHarmonyRule::triad, 0.5f, 0.5f, 0.5f, 1, {}, 0, {}, 0}}};
       },
       OperationFault::parameter},
      {"harmonizer",
       [] {
         return ZevirOperation{ops::ColorHarmonizer{{ZevirColorHarmonyRule::triad, 0.5f, 0.5f, 0.5f, 1, {}, 2, {}, 0}}};
       },
       {}},
      {"scene tone map strength 1",
       [] {
         // Strength 1 is the upper end and still passes, and the exposure of -3 shows that
         // negative exposures are accepted.
         return ZevirOperation{ops::SceneToneMap{{ZevirSceneToneMapMode::agx, 1, -3, 2}}};
       },
       {}},
      {"scene tone map strength 1.1",
       [] {
         return ZevirOperation{ops::SceneToneMap{{ZevirSceneToneMapMode::filmic, 1.1f, 0, 1}}};
       },
       OperationFault::parameter},
      {"scene tone map strength -0.1",
       [] {
         return ZevirOperation{ops::SceneToneMap{{ZevirSceneToneMapMode::sigmoid, -0.1f, 0, 1}}};
       },
       OperationFault::parameter},
      {"scene tone map infinite contrast",
       [] {
         // An infinite contrast must be refused explicitly, since a check with only a lower limit
         // would let it through.
         return ZevirOperation{
             ops::SceneToneMap{{ZevirSceneToneMapMode::reinhard, 0.5f, 0, std::numeric_limits<float>::infinity()}}};
       },
       OperationFault::parameter},
      {"scene tone map exposure NaN",
       [] {
         // Strength and contrast are valid here, so the NaN exposure alone has to cause the
         // refusal.
         return ZevirOperation{
             ops::SceneToneMap{{ZevirSceneToneMapMode::agx, 0.5f, std::numeric_limits<float>::quiet_NaN(), 1}}};
       },
       OperationFault::parameter},
      {"tone equalizer blur 0",
       [] {
         // The blur must be above 0; 128 in the next case is accepted.
         return ZevirOperation{ops::ToneEqualizer{{{}, {}, 0, 0, 0}}};
       },
       OperationFault::parameter},
      {"tone equalizer blur 128",
       [] {
         return ZevirOperation{ops::ToneEqualizer{{{}, {}, 128, 0, 0}}};
       },
       {}},
      {"capture sharpen 9 iterations",
       [] {
         // Nine iterations fail and eight pass in the next case, so eight is the highest number
         // accepted.
         return ZevirOperation{ops::CaptureSharpen{{1, 0.5f, 1, 0.5f, 9}}};
       },
       OperationFault::parameter},
      {"capture sharpen",
       [] {
         return ZevirOperation{ops::CaptureSharpen{{1, 0.5f, 1, 0.5f, 8}}};
       },
       {}},
      {"atmosphere rays 101",
       [] {
         return ZevirOperation{ops::Atmosphere{{10, 0, 0, 0, 101, 55, {0.5f, 0.35f}}}};
       },
       OperationFault::parameter},
      {"denoise noise B -0.5",
       [] {
         // The two noise terms have different limits: B may be negative, as here with -0.5, while
         // A may not, as the next case shows with -0.1.
         return ZevirOperation{ops::ProfiledDenoise{{1, 0, {0.1f, 0.1f, 0.1f}, {-0.5f, 0, 0}, 0.08f, {}}}};
       },
       {}},
      {"denoise noise A -0.1",
       [] {
         return ZevirOperation{ops::ProfiledDenoise{{1, 0, {-0.1f, 0.1f, 0.1f}, {0, 0, 0}, 0.08f, {}}}};
       },
       OperationFault::parameter},
      {"denoise source of spaces",
       [] {
         // The make is U+3000, the ideographic space, as UTF-8 bytes. It counts as blank, so the
         // blank test has to know Unicode spaces and not only ASCII ones.
         ZevirDenoiseProfile p{1,         0,     {0.1f, 0.1f, 0.1f},
                               {0, 0, 0}, 0.08f, ZevirDenoiseProfileSource{"\xe3\x80\x80", "X", 100}};
         return ZevirOperation{ops::ProfiledDenoise{p}};
       },
       OperationFault::parameter},
      {"draw layer scale 0.005",
       [] {
         ZevirDrawLayer layer;
         // The blob and the opacity are valid, so the scale of 0.005 is what gets refused.
         layer.layer_blob = std::string(64, 'd'), layer.opacity = 1, layer.scale = 0.005f;
         return ZevirOperation{ops::DrawLayer{layer}};
       },
       OperationFault::parameter},
      {"atmosphere local checks its mask",
       [] {
         // The parameters are valid and the mask names another source than the document, so the
         // fault must be mask and not parameter.
         ops::AtmosphereLocal op;
         op.params = {10, 0, 0, 0, 0, 55, {0.5f, 0.35f}};
         op.mask = mask();
         op.mask.source_blob = std::string(64, 'f');
         return ZevirOperation{op};
       },
       OperationFault::mask},
      {"depth range with protection 2",
       [] {
         ops::DepthRangeLocal op;
         // The blob and depth range are valid; the protection of 2 is refused, as 1.5 is for a
         // colour range.
         op.depth_blob = std::string(64, 'd'), op.depth_range = {0, 1}, op.restoration_protection = 2;
         return ZevirOperation{op};
       },
       OperationFault::parameter},
      {"depth relight checks its stack",
       [] {
         // The first layer is valid and the second has a height of 0, so the check has to go
         // through the whole stack and not stop after the first layer.
         ops::DepthRelight op;
         op.mask_stack.push_back({mask(), false, ZevirMaskCombineMode::replace});
         op.mask_stack.push_back({mask(), false, ZevirMaskCombineMode::add});
         op.mask_stack[1].mask.height = 0;
         return ZevirOperation{op};
       },
       OperationFault::mask},
  };
  expect_cases(cases, document_of(100, 100));
}

TEST(OperationChecks, GeneratedCanvas) {
  const auto document = document_of(1000, 800);
  // The first two numbers repeat the size of the document, 1000x800; the canvas size and the
  // offset of the old picture on it follow.
  auto canvas = [](std::uint32_t w, std::uint32_t h, std::uint32_t ox, std::uint32_t oy) {
    return ZevirGeneratedCanvas{1000, 800, w, h, {ox, oy}};
  };
  // An offset must leave room for the source: 200 + 1000 fits a width of 1200, 201 + 1000 does
  // not. 0xFFFFFF00 + 1000 would wrap to 744 in 32 bits and look as if it fitted. 65537x800 is
  // only 52,429,600 pixels, so the side limit refuses it, while 64001x1000 is 64,001,000 and
  // breaks the pixel limit. The last case names a source width of 999 where the document has 1000.
  const std::pair<ZevirGeneratedCanvas, bool> cases[] = {
      {canvas(1200, 800, 200, 0), true},
      {canvas(1000, 800, 0, 0), false},  // no side grows
      {canvas(1200, 800, 201, 0), false},
      {canvas(65536, 800, 0, 0), true},
      {canvas(65537, 800, 0, 0), false},
      {canvas(1200, 800, 0xFFFFFF00u, 0), false},  // the offset would wrap in 32 bits
      {canvas(64000, 1000, 0, 0), true},
      {canvas(64001, 1000, 0, 0), false},  // more than 64,000,000 pixels
      {ZevirGeneratedCanvas{999, 800, 1200, 800, {0, 0}}, false},
  };
  int index = 0;
  for (const auto& [c, valid] : cases) {
    EXPECT_EQ(validate_generated_canvas(c, 1000, 800), valid) << "case " << index;
    // The same canvas wrapped in an operation must get the same answer from check_operation, so
    // both ways in apply one rule.
    ops::GeneratedCanvas op;
    op.canvas = c;
    EXPECT_EQ(check_operation(op, document).has_value(), valid) << "case " << index++;
  }
}

TEST(EditSave, ChecksBeforeWriting) {
  auto document = document_of(100, 100);
  // The first operation is valid and the second has a grain size of 0.05. The message below counts
  // from 1, so index 1 is reported as operation 2.
  document.operations = {ops::Hsl{10, 0, 0}, ops::FilmGrain{{0.5f, 0.05f, 0.5f, 0.5f, 0, 0.5f, 0}}};
  auto saved = save_edit_document_text(document);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "Edit operation 2 (\"filmGrain\") cannot be used: a value is outside its supported range.");
  // Removing the faulty operation leaves only the valid one, and the same document can then be
  // saved.
  document.operations.pop_back();
  saved = save_edit_document_text(document);
  ASSERT_TRUE(saved) << saved.error().text();
  // Reading the saved text back shows that it is a whole document which still holds its one
  // operation.
  auto back = read_edit_document(*saved);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->operations.size(), 1u);
}

TEST(EditSave, ApplyAtRevision) {
  using namespace std::chrono;
  // The 999 milliseconds must be cut off: the saved time is 1,700,000,000 and is not rounded up to
  // the next second.
  const auto now = system_clock::time_point{seconds{1'700'000'000} + milliseconds{999}};
  auto document = document_of(100, 100);
  document.revision = 4;

  // A stale revision changes nothing.
  auto stale = apply_edit_at_revision(document, 3, {ops::Hsl{10, 0, 0}}, now);
  ASSERT_FALSE(stale);
  // The error is a variant, either a RevisionConflict with both revisions or an EditingError for a
  // refused operation, so callers can tell a stale edit from an invalid one.
  const auto* conflict = std::get_if<RevisionConflict>(&stale.error());
  // The pointer is dereferenced next, so a wrong kind of error has to end the test here.
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->current, 4u);
  EXPECT_EQ(conflict->expected, 3u);
  // The document is passed by reference and changed in place, so both its revision and its
  // operations are checked after the failure.
  EXPECT_EQ(document.revision, 4u);
  EXPECT_TRUE(document.operations.empty());

  // An operation out of range changes nothing either; a NaN is refused by
  // its range check before anything could write it as null.
  auto refused = apply_edit_at_revision(document, 4, {ops::Hsl{nan, 0, 0}}, now);
  ASSERT_FALSE(refused);
  // The revision given is the current one, so the failure has to come from the operation check and
  // not from a conflict.
  EXPECT_TRUE(std::holds_alternative<EditingError>(refused.error()));
  EXPECT_EQ(document.revision, 4u);

  // The edit names the current revision and is valid, so it is applied and the revision goes from
  // 4 to 5.
  auto hash = apply_edit_at_revision(document, 4, {ops::Hsl{10, 0, 0}}, now);
  ASSERT_TRUE(hash);
  EXPECT_EQ(document.revision, 5u);
  EXPECT_EQ(document.saved_at_unix_seconds, 1'700'000'000u);
  // The returned hash is that of the document after the edit, so a hash taken before the new
  // operations were set would not match.
  EXPECT_EQ(*hash, *edit_recipe_hash(document));

  // The revision stays at its largest value; a time before 1970 saves as 0.
  document.revision = std::numeric_limits<std::uint64_t>::max();
  // The expected revision equals the current one even at the largest value, so this is no
  // conflict. Adding 1 would wrap to 0, and -5 seconds would become a huge number as an unsigned
  // time.
  ASSERT_TRUE(apply_edit_at_revision(document, document.revision, {}, system_clock::time_point{seconds{-5}}));
  EXPECT_EQ(document.revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(document.saved_at_unix_seconds, 0u);
}

}  // namespace
}  // namespace ambrisa::editing

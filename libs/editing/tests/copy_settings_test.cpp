/*
 * Checks which operations are carried over when edits are copied, how their masks are tied to the
 * new photo, and how masks and names are compared. Small builders make operations that differ in
 * one respect, so each expectation isolates one condition. Copying and rebinding return new
 * values, and rebinding leaves its input unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ambrisa/editing/copy_settings.hpp"
#include "ambrisa/editing/read.hpp"

namespace ambrisa::editing {
namespace {

using namespace operations;

// The semantic flag sets the kind, which is what separates a generated mask from a hand-made one.
// Each mask starts with the blob "source", so a rebound one is easy to spot.
ZevirMaskRef mask(std::string blob, bool semantic = false) {
  ZevirMaskRef m;
  m.mask_blob = std::move(blob);
  m.source_blob = "source";
  m.width = 4;
  m.height = 3;
  m.transform = {1, 0, 0, 0, 1, 0};
  if (semantic) m.semantic_kind = ZevirSemanticMaskKind::sky;
  return m;
}

// The label marks this as a constraint on the range that follows it. Everything else stays at its
// default, which also counts: an adjusted one is treated as an ordinary operation.
ZevirOperation constraint() {
  DepthRangeLocal d;
  d.label = "Lightroom XMP depth-range constraint";
  return d;
}
ZevirOperation constrained_range(ZevirMaskCombineMode combine = ZevirMaskCombineMode::intersect, bool with_mask = true) {
  RangeLocal r;
  if (with_mask) r.spatial_mask = mask("m");
  r.combine = combine;
  return r;
}
ZevirOperation global() { return Global{}; }

// One letter per copied operation in order, then the number of dropped constraints: "CRG/0" means
// all three were copied and none dropped.
std::string kinds(const CopiedOperations& c) {
  std::string out;
  for (const auto& op : c.copied) out += std::holds_alternative<DepthRangeLocal>(op) ? "C" : std::holds_alternative<RangeLocal>(op) ? "R" : "G";
  return out + "/" + std::to_string(c.dropped_constraints);
}

TEST(CopySelectedOperations, DepthConstraintsFollowTheirRange) {
  const std::vector<ZevirOperation> ops = {constraint(), constrained_range(), global()};
  // The constraint was selected but its range was not, so it is dropped and counted. Two lines
  // below, an unselected constraint is simply absent and not counted.
  EXPECT_EQ(kinds(copy_selected_operations(ops, {true, false, true})), "G/1");
  EXPECT_EQ(kinds(copy_selected_operations(ops, {true, true, true})), "CRG/0");
  EXPECT_EQ(kinds(copy_selected_operations(ops, {false, true, true})), "RG/0");
  EXPECT_EQ(kinds(copy_selected_operations(ops, {true})), "/1");  // the range lies beyond the flags
  EXPECT_EQ(kinds(copy_selected_operations({}, {})), "/0");

  auto other_label = constraint();
  std::get<DepthRangeLocal>(other_label).label = "Lightroom XMP depth-range constraints";
  auto protected_ = constraint();
  std::get<DepthRangeLocal>(protected_).restoration_protection = 0.0002f;
  auto adjusted = constraint();
  std::get<DepthRangeLocal>(adjusted).adjustment.exposure_ev = 0.5f;
  // NaN must count as an adjustment, so a test that treats it as zero would wrongly drop this
  // operation.
  auto nan = constraint();
  std::get<DepthRangeLocal>(nan).adjustment.exposure_ev = NAN;
  // Each fails one condition: an exact label, no protection (even 0.0002 counts) and no
  // adjustment. They are therefore copied without their range.
  for (const auto& c : {other_label, protected_, adjusted, nan}) {
    EXPECT_EQ(kinds(copy_selected_operations({c, constrained_range()}, {true, false})), "C/0");
  }
  // The next operation is a partner only if it intersects and has a spatial mask. Otherwise, or
  // with nothing following, the constraint is kept.
  EXPECT_EQ(kinds(copy_selected_operations({constraint(), constrained_range(ZevirMaskCombineMode::replace)}, {true, false})), "C/0");
  EXPECT_EQ(kinds(copy_selected_operations({constraint(), constrained_range(ZevirMaskCombineMode::intersect, false)}, {true, false})),
            "C/0");
  EXPECT_EQ(kinds(copy_selected_operations({global(), constraint()}, {true, true})), "GC/0");
}

TEST(ManualMasks, RebindOnlyHandMadeMasks) {
  DepthRelight relight;
  relight.mask = mask("own");
  relight.mask_stack = {{mask("a", true)}, {mask("b")}, {mask("c")}};
  const ZevirOperation op = relight;  // the references point into this operation
  const auto refs = operation_mask_refs(op);
  // Four masks exist but three are listed: once there is a stack, the operation's own mask is left
  // out.
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0]->mask_blob, "a");
  const auto rebound = rebind_manual_masks(relight, "target");
  ASSERT_TRUE(rebound);
  const auto& stack = std::get<DepthRelight>(*rebound).mask_stack;
  EXPECT_EQ(stack[0].mask.source_blob, "source");
  EXPECT_EQ(stack[1].mask.source_blob, "target");
  EXPECT_EQ(stack[2].mask.source_blob, "target");
  EXPECT_EQ(relight.mask_stack[1].mask.source_blob, "source");  // the source document is untouched

  DepthRelight semantic_only;
  // This mask is hand-made, but the stack hides it. As the stack holds only a generated mask,
  // nothing is left to rebind and the result is empty.
  semantic_only.mask = mask("own");
  semantic_only.mask_stack = {{mask("a", true)}};
  EXPECT_FALSE(rebind_manual_masks(semantic_only, "target"));
  EXPECT_FALSE(rebind_manual_masks(Retouch{}, "target"));
  EXPECT_FALSE(rebind_manual_masks(global(), "target"));
  Local semantic_local;
  semantic_local.mask = mask("s", true);
  EXPECT_FALSE(rebind_manual_masks(semantic_local, "target"));
  EXPECT_TRUE(operation_mask_refs(GeneratedPatch{}).empty());
}

TEST(SemanticMaskKey, ProductionFieldsOnly) {
  auto a = mask("m", true);
  const auto key = semantic_mask_source_key(a);
  ASSERT_TRUE(key);
  // The key is a JSON array, so field order is part of it. Feather is missing on purpose of the
  // comparison below: changing it must leave the key equal.
  EXPECT_EQ(*key, R"(["m","source",4,3,"raw_mosaic",{"a":1.0,"b":0.0,"c":0.0,"d":0.0,"e":1.0,"f":0.0},"sky",null,null,null])");
  auto feathered = a;
  feathered.feather = 0.5f;
  EXPECT_EQ(*semantic_mask_source_key(feathered), *key);
  // The unary plus turns each lambda into a plain function pointer; without it the list would mix
  // types and not compile.
  for (auto change : {+[](ZevirMaskRef& m) { m.source_blob = "x"; }, +[](ZevirMaskRef& m) { m.width = 5; },
                      +[](ZevirMaskRef& m) { m.input_stage = PixelStage::linear_rgb; },
                      +[](ZevirMaskRef& m) { m.transform.f = 0.5; }}) {
    auto other = a;
    change(other);
    EXPECT_NE(*semantic_mask_source_key(other), *key);
  }
  a.prompt = ZevirSemanticMaskPrompt{Float2{0.5f, 0.25f}};
  EXPECT_TRUE(semantic_mask_source_key(a)->ends_with(R"(,{"kind":"point","value":[0.5,0.25]}])")) << *semantic_mask_source_key(a);
}

TEST(NameMatchKey, Table) {
  EXPECT_EQ(name_match_key("Canon EOS R5"), "canoneosr5");
  EXPECT_EQ(name_match_key("CANON eos-r5"), "canoneosr5");
  EXPECT_EQ(name_match_key("R5 (Mark II)"), "r5markii");
  // Lowercasing covers more than ASCII: the bytes c5 a0 become c5 a1, the small form of the same
  // letter.
  EXPECT_EQ(name_match_key("\xc5\xa0koda 2"), "\xc5\xa1koda2");
  // A name with no letters or digits gives no key rather than an empty one, so such names cannot
  // match each other.
  EXPECT_FALSE(name_match_key(" - -"));
  EXPECT_FALSE(name_match_key(std::nullopt));
}

}  // namespace
}  // namespace ambrisa::editing

/*
 * Checks the XML fragments written for retouch spots, colour samples and brush masks, mostly by
 * comparing exact strings. Numbers go through one formatter whose table comes first, and the later
 * expectations rely on its short decimal form. Retouch entries can embed a preserved paint mask,
 * which in turn embeds the dab list, so a change to the dab text also shows up in the retouch
 * test. Input that has no equivalent in the output is skipped or declined.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ambrisa/editing/camera_raw_fragments.hpp"

namespace ambrisa::editing {
namespace {

TEST(CameraRawNumber, Table) {
  // Values are written in plain decimal with no exponent, even for 1e-7 and 2.5e10, and whole
  // numbers have no decimal point. Negative zero keeps its sign. NaN and the infinities still give
  // text, so the formatter itself does not refuse them.
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {1.0f, "1"},          {0.0f, "0"},          {-0.0f, "-0"},       {2.5e10f, "25000000000"},
      {12.34f, "12.34"},    {1e-7f, "0.0000001"}, {0.1f, "0.1"},       {-0.25f, "-0.25"},
      {100.0f, "100"},      {1.5e-3f, "0.0015"},  {123456.7f, "123456.7"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(camera_raw_number(c.value), c.text) << c.text;
}

// Source and target differ only in x, 0.75 against 0.25, so swapped points would show in the text.
// The vertical radius is left unset, and the writer then repeats the radius 0.1 for SizeY.
operations::Retouch retouch(ZevirRetouchMode mode) {
  operations::Retouch r;
  r.mode = mode;
  r.source_point = {0.75f, 0.5f};
  r.target_point = {0.25f, 0.5f};
  r.radius = 0.1f;
  r.feather = 0.5f;
  r.opacity = 1.0f;
  return r;
}

// The single dab has no flow or hardness of its own, so the shape's 0.8 and 0.5 appear in the
// output. The raster blob is 64 characters long, and a target mask must carry the same blob for
// the paint to be written.
ZevirPaintMaskSource paint_source() {
  ZevirPaintShapeSource shape;
  shape.dabs = {ZevirPaintDabSource{{0.5f, 0.5f}, 0.05f, std::nullopt, std::nullopt}};
  shape.flow = 0.8f;
  shape.mask_value = 1;
  shape.hardness = 0.5f;
  return {std::string(64, 'a'), {shape}};
}

TEST(RetouchAreas, EntriesInDocumentOrder) {
  EXPECT_EQ(write_retouch_areas({}), "");
  // A content-aware spot has no entry, and the result is an empty string rather than an error.
  EXPECT_EQ(write_retouch_areas({retouch(ZevirRetouchMode::content_aware)}), "");
  const std::string clone =
      "<rdf:li><rdf:Description crs:SpotType=\"clone\" crs:SourceState=\"sourceSetExplicitly\" crs:Method=\"gaussian\" "
      "crs:SourceX=\"0.75\" crs:OffsetY=\"0.5\" crs:Opacity=\"1\" crs:Feather=\"0.5\"><crs:Masks><rdf:Seq><rdf:li>"
      "<rdf:Description crs:What=\"Mask/Ellipse\" crs:MaskActive=\"true\" crs:MaskBlendMode=\"0\" "
      "crs:MaskInverted=\"false\" crs:X=\"0.25\" crs:Y=\"0.5\" crs:SizeX=\"0.1\" crs:SizeY=\"0.1\"/></rdf:li></rdf:Seq>"
      "</crs:Masks></rdf:Description></rdf:li>";
  EXPECT_EQ(write_retouch_areas({retouch(ZevirRetouchMode::clone)}), clone);

  auto masked_only = retouch(ZevirRetouchMode::heal);
  masked_only.target_mask = ZevirMaskRef{};
  auto painted_only = retouch(ZevirRetouchMode::heal);
  painted_only.paint_source = paint_source();
  auto heal = retouch(ZevirRetouchMode::heal);
  heal.radius_y = 0.2f;
  // Of these five operations only the clone and the last heal are written. A target mask without a
  // paint source, a paint source without a target mask, and an operation that is not a retouch are
  // each skipped. The exact size below proves this, since any extra entry would make the string
  // longer.
  const std::string both = write_retouch_areas(
      {retouch(ZevirRetouchMode::clone), masked_only, painted_only, ZevirOperation{operations::Global{}}, heal});
  EXPECT_TRUE(both.starts_with(clone));
  EXPECT_NE(both.find("crs:SpotType=\"heal\""), std::string::npos);
  EXPECT_NE(both.find("crs:SizeY=\"0.2\""), std::string::npos);
  EXPECT_EQ(both.size(), clone.size() * 2 - 1);  // the heal entry: "heal" one letter shorter, 0.2 as long as 0.1

  auto painted = retouch(ZevirRetouchMode::heal);
  painted.paint_source = paint_source();
  painted.target_mask = ZevirMaskRef{};
  // Equal to the raster blob in the paint source, which lets the strokes stand in for the mask.
  painted.target_mask->mask_blob = std::string(64, 'a');
  const std::string with_paint = write_retouch_areas({painted});
  EXPECT_NE(with_paint.find("<rdf:li crs:What=\"Mask/Paint\" crs:MaskActive=\"true\" crs:MaskName=\"Ambrisa preserved "
                            "Lightroom Paint\" crs:MaskBlendMode=\"0\" crs:MaskValue=\"1\" crs:MaskInverted=\"false\" "
                            "crs:Flow=\"0.8\" crs:Radius=\"0.05\" crs:CenterWeight=\"0.5\" crs:Feather=\"0\"><crs:Dabs>"
                            "<rdf:Seq><rdf:li>r 0.05</rdf:li><rdf:li>f 0.8</rdf:li><rdf:li>h 0.5</rdf:li><rdf:li>d 0.5 "
                            "0.5</rdf:li></rdf:Seq></crs:Dabs></rdf:li>"),
            std::string::npos)
      << with_paint;
  // The mask no longer matches the strokes, so the whole spot is left out, not just its paint.
  painted.target_mask->mask_blob = std::string(64, 'b');
  EXPECT_EQ(write_retouch_areas({painted}), "");
}

TEST(PointModels, Entries) {
  const ZevirColorRangeSample sample{{0.5f, 0.25f, 1}, {0.1f, 0.2f}};
  EXPECT_EQ(write_sample_point_models(sample, {}), "<rdf:li>0.5 0.25 1 0.1 0.2 0</rdf:li>");
  // Equal samples are not merged: two in the list give two entries.
  EXPECT_EQ(write_sample_point_models(std::nullopt, {sample, sample}),
            "<rdf:li>0.5 0.25 1 0.1 0.2 0</rdf:li><rdf:li>0.5 0.25 1 0.1 0.2 0</rdf:li>");
  // The bounds 1 and 3 select the elements at 1 and 2; the one at 0 is left out. Colours and
  // ranges are paired by index.
  EXPECT_EQ(write_point_models({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 0}, {0.5f, 0.5f}, {1, 1}}, 1, 3),
            "<rdf:li>0 1 0 0.5 0.5 0</rdf:li><rdf:li>0 0 1 1 1 0</rdf:li>");
}

TEST(PaintDabs, FlowAndHardness) {
  ZevirPaintShapeSource shape;
  // Without dabs nothing is written, not even the radius, flow or hardness settings.
  EXPECT_EQ(write_paint_dabs(shape), "");
  shape.flow = 1;
  shape.hardness = 0.25f;
  // The first dab falls back to the shape's flow 1 and hardness 0.25, while the second uses its
  // own 0.5 and 0.75. Settings precede the position they apply to.
  shape.dabs = {ZevirPaintDabSource{{0.1f, 0.2f}, 0.05f, std::nullopt, std::nullopt},
                ZevirPaintDabSource{{0.3f, 0.4f}, 0.06f, 0.5f, 0.75f}};
  EXPECT_EQ(write_paint_dabs(shape),
            "<rdf:li>r 0.05</rdf:li><rdf:li>f 1</rdf:li><rdf:li>h 0.25</rdf:li><rdf:li>d 0.1 0.2</rdf:li>"
            "<rdf:li>r 0.06</rdf:li><rdf:li>f 0.5</rdf:li><rdf:li>h 0.75</rdf:li><rdf:li>d 0.3 0.4</rdf:li>");
  // For a subtracting shape the written flow depends on mask_value although shape.flow stays 1: a
  // value of 1 gives 1, 0 gives 0, and 0.5 gives neither.
  shape.combine = ZevirMaskCombineMode::subtract;
  // Drops the dab with its own flow, so the searches below see only the inherited one.
  shape.dabs.resize(1);
  shape.mask_value = 1;
  EXPECT_NE(write_paint_dabs(shape).find("<rdf:li>f 1</rdf:li>"), std::string::npos);
  shape.mask_value = 0;
  EXPECT_NE(write_paint_dabs(shape).find("<rdf:li>f 0</rdf:li>"), std::string::npos);
  shape.mask_value = 0.5f;
  const std::string half = write_paint_dabs(shape);
  EXPECT_EQ(half.find("<rdf:li>f 1</rdf:li>"), std::string::npos) << half;
  EXPECT_EQ(half.find("<rdf:li>f 0</rdf:li>"), std::string::npos) << half;
}

TEST(PreservedPaintMask, DeclinesWhatCannotBeExpressed) {
  EXPECT_TRUE(write_preserved_paint_mask(paint_source(), ZevirMaskCombineMode::replace));
  EXPECT_FALSE(write_preserved_paint_mask(paint_source(), ZevirMaskCombineMode::add));
  auto bad_blob = paint_source();
  // Three characters instead of the 64 used by the accepted source.
  bad_blob.raster_blob = "abc";
  EXPECT_FALSE(write_preserved_paint_mask(bad_blob, ZevirMaskCombineMode::replace));
  auto second_replace = paint_source();
  // A second shape that also replaces is declined; the same shape is accepted once it subtracts.
  second_replace.shapes.push_back(second_replace.shapes[0]);
  EXPECT_FALSE(write_preserved_paint_mask(second_replace, ZevirMaskCombineMode::replace));
  second_replace.shapes[1].combine = ZevirMaskCombineMode::subtract;
  const auto two = write_preserved_paint_mask(second_replace, ZevirMaskCombineMode::replace);
  ASSERT_TRUE(two);
  // The second shape still has mask_value 1, yet as a subtraction it is written with blend mode 1
  // and value 0.
  EXPECT_NE(two->find("crs:MaskBlendMode=\"1\" crs:MaskValue=\"0\""), std::string::npos);
  auto wide = paint_source();
  // One dab with a radius of 2 makes the writer decline the whole mask, not just that dab.
  wide.shapes[0].dabs[0].radius = 2;
  EXPECT_FALSE(write_preserved_paint_mask(wide, ZevirMaskCombineMode::replace));
}

}  // namespace
}  // namespace ambrisa::editing

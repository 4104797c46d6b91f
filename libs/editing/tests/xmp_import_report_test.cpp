/*
 * Pins the exact JSON that write_xmp_import_report gives for reports filled in memory, then the
 * inputs that make it return an error in place of text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ambrisa/editing/xmp_import_report.hpp"

namespace ambrisa::editing {
namespace {

TEST(XmpImportReport, AllSixteenKeysAlways) {
  XmpImportReport report;
  const auto empty = write_xmp_import_report(report);
  ASSERT_TRUE(empty);
  // Comparing the whole string fixes the key order too: unset optionals appear as null and empty
  // lists as [], so no key is dropped.
  EXPECT_EQ(*empty,
            R"({"operations":[],"depthRangeRefinements":[],"keywordPaths":[],"paintMasks":[],"retouchPaintMasks":[],"catalogRating":null,"catalogPickState":null,"catalogColorLabel":null,"globalFields":[],"detailFields":[],"presentFields":[],"unsupportedFields":[],"hasUnsupportedAutomaticPerspective":false,"approximatedFields":[],"retouchAreasPresent":false,"retouchAreasComplete":false})");

  // A rating of 0 is set, so it must be written as 0 and stay distinct from the null of an unset
  // one.
  report.catalog_rating = 0;
  report.operations.push_back(operations::Hsl{1, 0.5f, 1e13f});
  report.depth_range_refinements.push_back({0, Float2{0.25f, std::numeric_limits<float>::infinity()}, 0.1f});
  XmpPaintMask paint;
  paint.dabs.push_back({Float2{0.5f, 0.5f}, 0.01f, std::nullopt, 0.8f});
  paint.label = "Mask 1";
  report.retouch_paint_masks.push_back({2, paint});
  const auto text = write_xmp_import_report(report);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("operations":[{"kind":"hsl","hue":1.0,"saturation":0.5,"luminance":1e+13}])"), std::string::npos) << *text;
  // JSON has no infinity, so that bound becomes null. The float 0.1f must print as 0.1, not as its
  // widened double 0.10000000149011612.
  EXPECT_NE(text->find(R"("depthRangeRefinements":[{"operationIndex":0,"range":[0.25,null],"feather":0.1}])"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("retouchPaintMasks":[{"retouchIndex":2,"paint":{"dabs":[{"point":[0.5,0.5],"radius":0.01,"flow":null,"hardness":0.8}],"compositeShapes":[],"flow":1.0,"maskValue":1.0,"hardness":1.0,"feather":0.0,"invert":false,"hsl":null,"label":"Mask 1"}}])"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("catalogRating":0,)"), std::string::npos);
  // Parsing throws on malformed text, so this also checks the reply as a whole, which the
  // substring searches cannot.
  EXPECT_EQ(nlohmann::ordered_json::parse(*text).size(), 16u);
}

TEST(XmpImportReport, AnOperationThatCannotBeWrittenFailsTheWholeReply) {
  XmpImportReport report;
  // NaN inside an operation is refused, unlike the infinite range bound above, which is written as
  // null.
  report.operations.push_back(operations::Hsl{std::numeric_limits<float>::quiet_NaN(), 0, 0});
  EXPECT_FALSE(write_xmp_import_report(report));

  XmpImportReport paths;
  operations::FlatField flat;
  flat.calibration_blob = "b";
  // The byte 0xff never occurs in UTF-8, so this path has no JSON string form.
  flat.calibration_path = RecordedPath{"C:\\frames\\\xff.tif"};
  paths.operations.push_back(flat);
  const auto refused = write_xmp_import_report(paths);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace ambrisa::editing

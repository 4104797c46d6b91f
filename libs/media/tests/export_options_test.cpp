/*
 * Checks how the export option readers turn parsed JSON into values, and the exact error text they
 * return for what they refuse. Tables pair a JSON text with either an expected value or a complete
 * message, and a loop runs each table through one reader. The text passes through `parse` first,
 * so a reader gets a JSON value and never malformed text. The tests share no state and touch no
 * files, so their order does not matter.
 */
#include "ambrisa/media/export_options.hpp"

#include <gtest/gtest.h>

namespace ambrisa::media {
namespace {

// nlohmann throws on malformed text, so a typing mistake in a table row ends the test with an
// exception instead of passing as a refusal by the reader.
nlohmann::json parse(std::string_view text) { return nlohmann::json::parse(text); }

TEST(ExportSizing, ReadsEveryFormAndRefusesTheRest) {
  // An object is read by member name, an array by position with the variant name first, and both
  // spellings of the 1920 by 1080 row must give equal values. The pixel counts include both ends
  // of the u32 range, 0 and 4294967295.
  const std::pair<const char*, ZevirExportSizing> good[] = {
      // The mode need not come first; members of other names are ignored.
      {R"({"pixels":2048,"mode":"longEdge","allowUpscale":false})", ExportSizingLongEdge{2048, false}},
      {R"({"mode":"longEdge","pixels":4294967295,"allowUpscale":true,"quality":90})",
       ExportSizingLongEdge{4294967295u, true}},
      {R"({"mode":"original","pixels":2048})", ExportSizingOriginal{}},
      {R"({"mode":"fitInside","width":1920,"height":1080,"allowUpscale":false})",
       ExportSizingFitInside{1920, 1080, false}},
      {R"(["fitInside",1920,1080,false])", ExportSizingFitInside{1920, 1080, false}},
      {R"(["original"])", ExportSizingOriginal{}},
      {R"(["longEdge",0,true])", ExportSizingLongEdge{0, true}},
  };
  for (const auto& [text, sizing] : good) {
    auto read = read_export_sizing(parse(text));
    // This has to be an ASSERT, because the next line dereferences the result. It also ends the
    // test at the first bad row, so later rows are not tried.
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message;
    EXPECT_EQ(*read, sizing) << text;
  }
  // Several rows sit just outside what is accepted: 4294967296 is one more than the largest u32,
  // 2048.0 is refused although it is whole, and 0 does not pass for false. For arrays the reported
  // length leaves out the variant name, so ["longEdge",2048] has length 1 and
  // ["longEdge",2048,true,1] has length 3.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"mode":"longEdge","pixels":2048})", "missing field `allowUpscale`"},
      {R"({"mode":"longEdge","pixels":2048.0,"allowUpscale":false})",
       "invalid type: floating point `2048.0`, expected u32"},
      {R"({"mode":"longEdge","pixels":-1,"allowUpscale":false})", "invalid value: integer `-1`, expected u32"},
      {R"({"mode":"longEdge","pixels":4294967296,"allowUpscale":false})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"mode":"longEdge","pixels":1,"allowUpscale":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"mode":"Original"})", "unknown variant `Original`, expected one of `original`, `longEdge`, `fitInside`"},
      {R"({"mode":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"pixels":1})", "missing field `mode`"},
      {R"(["original",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["longEdge",2048])", "invalid length 1, expected struct variant ZevirExportSizing::LongEdge with 2 elements"},
      {R"(["fitInside",1920,1080])",
       "invalid length 2, expected struct variant ZevirExportSizing::FitInside with 3 elements"},
      {R"(["longEdge",2048,true,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"("original")", "invalid type: string \"original\", expected internally tagged enum ZevirExportSizing"},
  };
  for (const auto& [text, message] : bad) {
    auto read = read_export_sizing(parse(text));
    ASSERT_FALSE(read.has_value()) << text;
    // The whole message is compared, so rewording an error in the reader means changing its row
    // here too.
    EXPECT_EQ(read.error().message, message) << text;
  }
}

TEST(ExportWatermark, ReadsArraysObjectsAndNull) {
  const ZevirExportWatermark expected{"© Ada", std::nullopt, "logo.png", ZevirWatermarkPosition::center,
                                      ZevirWatermarkColor::black, 50, 10, 255};
  // Three spellings of one watermark. The second writes the two enum values as one-key maps
  // holding null; the third reorders the members and leaves out logoId, which must read the same
  // as the null in the arrays.
  const char* forms[] = {
      R"(["© Ada",null,"logo.png","center","black",50,10,255])",
      R"(["© Ada",null,"logo.png",{"center":null},{"black":null},50,10,255])",
      R"({"marginPercent":255,"text":"© Ada","logoName":"logo.png","position":"center","color":"black",
          "opacityPercent":50,"sizePercent":10})",
  };
  for (const char* text : forms) {
    auto read = read_export_watermark(parse(text));
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message;
    EXPECT_EQ(*read, expected) << text;
  }
  // Null is a successful read of no watermark: the outer result holds a value, and that value is
  // an empty optional.
  EXPECT_EQ(*read_export_watermark(parse("null")), std::nullopt);
  // The array reader is called directly here. Its three numbers accept 0, and the margin of 255
  // above is the other end of the u8 range.
  EXPECT_EQ(*read_export_watermark_array(parse(R"(["",null,null,"topLeft","white",0,0,0])")),
            (ZevirExportWatermark{"", std::nullopt, std::nullopt, ZevirWatermarkPosition::top_left,
                                  ZevirWatermarkColor::white, 0, 0, 0}));

  // Lengths 7 and 9 surround the required 8, and 256 and -1 lie just outside u8. An enum written
  // as a map needs exactly one key with null as its value. Unlike the sizing reader, this one
  // refuses an object with an unknown member, as the "opacity" row shows.
  const std::pair<const char*, const char*> bad[] = {
      {R"(["t",null,null,"center","white",50,10])", "invalid length 7, expected struct ZevirExportWatermark with 8 elements"},
      {R"(["t",null,null,"center","white",50,10,5,1])", "invalid length 9, expected fewer elements in array"},
      {R"(["t",null,null,"center","white",256,10,5])", "invalid value: integer `256`, expected u8"},
      {R"(["t",null,null,"center","white",-1,10,5])", "invalid value: integer `-1`, expected u8"},
      {R"(["t",null,null,"center","white",50.5,10,5])", "invalid type: floating point `50.5`, expected u8"},
      {R"([1,null,null,"center","white",50,10,5])", "invalid type: integer `1`, expected a string"},
      {R"(["t",false,null,"center","white",50,10,5])", "invalid type: boolean `false`, expected a string"},
      {R"(["t",null,null,{"center":1},"white",50,10,5])", "invalid type: integer `1`, expected unit"},
      {R"(["t",null,null,{},"white",50,10,5])", "invalid value: map, expected map with a single key"},
      {R"(["t",null,null,"middle","white",50,10,5])",
       "unknown variant `middle`, expected one of `topLeft`, `topCenter`, `topRight`, `centerLeft`, `center`, "
       "`centerRight`, `bottomLeft`, `bottomCenter`, `bottomRight`"},
      {R"(["t",null,null,"center","grey",50,10,5])", "unknown variant `grey`, expected `white` or `black`"},
      {R"({"text":"t","position":"center","color":"white","opacityPercent":1,"sizePercent":1})",
       "missing field `marginPercent`"},
      {R"({"text":"t","position":"center","color":"white","opacityPercent":1,"sizePercent":1,"marginPercent":1,
           "opacity":1})",
       "unknown field `opacity`, expected one of `text`, `logoId`, `logoName`, `position`, `color`, "
       "`opacityPercent`, `sizePercent`, `marginPercent`"},
      {R"("watermark")", "invalid type: string \"watermark\", expected struct ZevirExportWatermark"},
  };
  for (const auto& [text, message] : bad) {
    auto read = read_export_watermark(parse(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
  // The single enum readers are tried alone, one with the map form and the other with the plain
  // name.
  EXPECT_EQ(*read_watermark_position_value(parse(R"({"center":null})")), ZevirWatermarkPosition::center);
  EXPECT_EQ(*read_watermark_color(parse(R"("black")")), ZevirWatermarkColor::black);
}

// Null and "off" must stay distinct: null gives an empty optional, while "off" gives a value that
// the caller can see was chosen.
TEST(OutputSharpening, ReadsNamesAndOneKeyMapsOnly) {
  EXPECT_EQ(*read_optional_output_sharpening(parse("null")), std::nullopt);
  EXPECT_EQ(*read_optional_output_sharpening(parse(R"("screenStandard")")), ZevirOutputSharpening::screen_standard);
  EXPECT_EQ(*read_optional_output_sharpening(parse(R"({"screenHigh":null})")), ZevirOutputSharpening::screen_high);
  EXPECT_EQ(*read_optional_output_sharpening(parse(R"("off")")), ZevirOutputSharpening::off);
  // Numbers, booleans and lists are refused for their JSON type. A map fails in two different
  // ways: two keys are an error of the map itself, while a single key holding {} is an error of
  // the value, which must be null.
  const std::pair<const char*, const char*> bad[] = {
      {R"("standard")",
       "unknown variant `standard`, expected one of `off`, `screenLow`, `screenStandard`, `screenHigh`"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {R"({"screenHigh":null,"off":null})", "invalid value: map, expected map with a single key"},
      {R"({"screenHigh":{}})", "invalid type: map, expected unit"},
  };
  for (const auto& [text, message] : bad) {
    auto read = read_optional_output_sharpening(parse(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
}

}  // namespace
}  // namespace ambrisa::media

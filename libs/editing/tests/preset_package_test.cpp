/*
 * Covers the preset package from export to import. Building trims the names, drops operations that
 * cannot travel and packs the LUTs still in use; encoding turns the record into text; importing
 * reads that text and applies the rules on limits, omissions, assets and operations. Small JSON
 * builders supply the operations, and the tests pass nullptr for the operation check except where
 * its refusal is under test. Reading a record without import is tested apart, for its short array
 * form and its defaults.
 */
#include <gtest/gtest.h>

#include <string>

#include "ambrisa/editing/preset_package.hpp"
#include "ambrisa/editing/read.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/sha256.hpp"

#include "test_files.hpp"

namespace ambrisa::editing {
namespace {

using testing::failure;
using nlohmann::json;

const std::string cube = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
// Must stay below cube: within one file these constants are initialised in order of declaration,
// and the hash needs the finished text.
const std::string cube_blob = platform::sha256_hex(cube);
// The title line changes the bytes and therefore the identity, which makes this a second, distinct
// LUT.
const std::string other_cube = "TITLE \"warm\"\n" + cube;

json op(std::string_view text) { return json::parse(text); }
json global_op() { return op(R"({"kind":"global","adjustment":{"exposureEv":0.1}})"); }
// The path stands for a location on the exporting machine, so that tests can see it replaced by
// null in the package.
json lut_op(const std::string& blob) {
  return op(R"({"kind":"lut3d","lutBlob":")" + blob + R"(","lutPath":"/home/me/warm.cube","strength":0.5})");
}
json draw_op() {
  return op(R"({"kind":"drawLayer","params":{"layerBlob":"d","opacity":1,"blendMode":"normal","offset":[0,0],"scale":1,"strokes":[]}})");
}
json retouch_op() {
  return op(R"({"kind":"retouch","mode":"heal","sourcePoint":[0,0],"targetPoint":[0.5,0.5],"radius":0.1,"feather":0,"opacity":1})");
}

// Supplies the header members and leaves a comma after engineBuild, so members must hold at least
// one member, without outer braces or a leading comma.
std::string package_text(const std::string& members) {
  return R"({"format":"ambrisa-preset","schemaVersion":2,"name":"Warm","engineBuild":"rapid-1",)" + members + "}";
}

TEST(PresetPackage, ExportedThenImportedEqual) {
  // Four operations go in: the drawing is dropped, and both LUT operations point to one blob, so
  // three operations and a single asset are expected.
  json operations = json::array({draw_op(), global_op(), lut_op(cube_blob), lut_op(cube_blob)});
  const std::vector<DuvirAzadurLutAsset> offered = {{platform::sha256_hex(other_cube), other_cube}, {cube_blob, cube}};
  // The padded name and engine build show that export trims both.
  auto built = build_preset_package("  Warm look  ", " rapid-1 ", operations, json{{"rating", 3}}, offered, nullptr);
  ASSERT_EQ(failure(built), "ok");
  EXPECT_EQ(built->name, "Warm look");
  EXPECT_EQ(built->engine_build, "rapid-1");
  ASSERT_EQ(built->operations.size(), 3u);
  EXPECT_EQ(built->lut_assets.size(), 1u);  // packed once, the unused offer left out
  EXPECT_EQ(built->omitted_operation_kinds, std::vector<std::string>{"drawLayer"});
  EXPECT_TRUE(built->operations[1]["lutPath"].is_null());
  // Value trees: keys in byte order, floats widened.
  EXPECT_TRUE(ambrisa::json::to_text(built->operations[0]).starts_with(R"({"adjustment":{"blacks":0.0,"clarity":)"));
  // 0.1 is stored as a float, and widening it to double exposes the nearest float value,
  // 0.10000000149011612.
  EXPECT_NE(ambrisa::json::to_text(built->operations[0]).find("\"exposureEv\":0.10000000149011612"), std::string::npos);

  const auto bytes = encode_preset_package(*built);
  ASSERT_EQ(failure(bytes), "ok");
  // The package's own members keep the record's order, format first, unlike the sorted keys inside
  // the operation trees.
  EXPECT_TRUE(bytes->starts_with("{\n  \"format\": \"ambrisa-preset\",\n  \"schemaVersion\": 2,\n  \"name\": \"Warm look\","));
  EXPECT_FALSE(bytes->ends_with("\n"));
  auto imported = import_preset_package(*bytes, nullptr);
  ASSERT_EQ(failure(imported), "ok");
  EXPECT_EQ(imported->operations, built->operations);
  EXPECT_EQ(imported->metadata, built->metadata);
  EXPECT_EQ(imported->lut_assets.size(), 1u);
  EXPECT_EQ(imported->lut_assets[0].cube_text, cube);
  EXPECT_EQ(imported->omitted_operation_kinds, built->omitted_operation_kinds);
  // Encoding the imported package again must give the same bytes, so export and import lose
  // nothing and do not drift.
  EXPECT_EQ(*encode_preset_package(*imported), *bytes);
}

TEST(PresetPackage, ExportOmissions) {
  // Flattens an export into one list: the omitted kinds followed by the number of kept operations,
  // or the error message alone if the build fails.
  const auto kinds = [](json operations, std::vector<DuvirAzadurLutAsset> offered) {
    auto built = build_preset_package("P", "b", operations, json::object(), offered, nullptr);
    if (!built) return std::vector<std::string>{built.error().message};
    auto out = built->omitted_operation_kinds;
    out.push_back(std::to_string(built->operations.size()) + " kept");
    return out;
  };
  using V = std::vector<std::string>;
  // The LUT operation names a blob that nobody offered, so it is left out and reported instead of
  // failing the export.
  EXPECT_EQ(kinds(json::array({draw_op(), global_op(), lut_op(cube_blob)}), {}), (V{"drawLayer", "lut3d", "1 kept"}));
  // Two retouches are reported once, and drawLayer comes first although it stood last: the kinds
  // are unique and sorted by name.
  EXPECT_EQ(kinds(json::array({retouch_op(), retouch_op(), draw_op(), global_op()}), {}),
            (V{"drawLayer", "retouch", "1 kept"}));
  // When nothing portable is left the export fails, rather than producing an empty package.
  EXPECT_EQ(kinds(json::array({retouch_op(), draw_op()}), {}),
            V{"preset contains no portable operations; zevir-bound assets are not packaged"});
  EXPECT_EQ(kinds(json::object(), {{"x", "bad"}}), V{"preset operations must be a JSON array"});
  // No operation uses the offered LUT, yet its wrong identity still stops the export: offers are
  // checked before unused ones are dropped.
  EXPECT_EQ(kinds(json::array({global_op()}), {{"x", cube}}), V{"packaged LUT content does not match its SHA-256 identity"});
  // The first 30 characters are the 29-character prefix and one letter of the reader's own
  // message, whose remaining wording is left open.
  EXPECT_EQ(kinds(json::array({op(R"({"kind":"sparkle"})")}), {}).at(0).substr(0, 30), "preset operation is invalid: u");
  EXPECT_EQ(failure(build_preset_package(std::string(121, 'a'), "b", json::array({global_op()}), json::object(), {}, nullptr)),
            "preset name must contain 1 to 120 characters");
}

TEST(PresetPackage, ImportRules) {
  const std::string one = R"("operations":[{"kind":"global","adjustment":{}}])";
  std::string many = R"("operations":[)";
  // Builds 257 operations, one more than a package may hold; the comma is skipped before the
  // first.
  for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + R"({"kind":"global","adjustment":{}})";
  many += "]";
  // The LUT operation and its asset share a blob, so the cases below can pair them, leave the
  // asset out or repeat it.
  const std::string lut = R"({"kind":"lut3d","lutBlob":")" + cube_blob + R"(","lutPath":"/x.cube","strength":1})";
  const std::string asset = R"({"blob":")" + cube_blob + R"(","cubeText":)" + json(cube).dump() + "}";
  // Most cases break one rule in an otherwise valid package. The 120-letter engine build with two
  // trailing spaces counts as 122 bytes and is refused, so import does not trim as export does. A
  // null metadata is refused as well, although leaving the member out is accepted.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {package_text(one), "ok"},
      {package_text(one + R"(,"extra":1)"), "invalid Ambrisa preset package: unknown field `extra`"},
      {R"({"format":"ambrisa-preset","schemaVersion":3,"name":"","engineBuild":"b",)" + one + "}",
       "unsupported Ambrisa preset package format or schema version"},
      {R"({"format":"ambrisa-preset","schemaVersion":1,"name":"   ","engineBuild":"b",)" + one + "}",
       "preset name must contain 1 to 120 characters"},
      {R"({"format":"ambrisa-preset","schemaVersion":1,"name":"a\tb","engineBuild":"b",)" + one + "}",
       "preset name must contain 1 to 120 characters"},
      {R"({"format":"ambrisa-preset","schemaVersion":1,"name":"a","engineBuild":")" + std::string(120, 'b') + "  \"," +
           one + "}",
       "preset engine build must contain 1 to 120 bytes"},
      {package_text(one + R"(,"metadata":null)"), "preset catalog metadata must be an object at most 64 KiB"},
      {package_text(R"("operations":[])"), "preset must contain between one and 256 operations"},
      {package_text(many), "preset must contain between one and 256 operations"},
      {package_text(one + R"(,"omittedOperationKinds":["lut3d"])"), "ok"},
      {package_text(one + R"(,"omittedOperationKinds":["lut-3d"])"), "preset package omission metadata is invalid"},
      {package_text(R"("operations":[)" + lut + "]"), "preset LUT operation has no matching packaged LUT asset"},
      {package_text(R"("operations":[)" + lut + R"(],"lutAssets":[)" + asset + "]"), "ok"},
      {package_text(R"("operations":[)" + lut + R"(],"lutAssets":[)" + asset + "," + asset + "]"),
       "preset package contains duplicate LUT resources"},
      {package_text(R"("operations":[{"kind":"rangeLocal","luminanceRange":[0,1],"feather":0,"adjustment":{},)"
                    R"("spatialMask":{"maskBlob":"m","sourceBlob":"s","width":1,"height":1,"inputStage":"raw_mosaic",)"
                    R"("transform":{"a":1,"b":0,"c":0,"d":1,"e":0,"f":0}}}])"),
       "preset operation 'rangeLocal' depends on zevir-bound assets and cannot be imported"},
      {package_text(R"("operations":[{"kind":"sparkle"}])"), "preset operation is invalid: "},
      {std::string(preset_package_limit + 1, ' '), "preset package exceeds the 32 MiB limit"},
  };
  // Both branches compare only the beginning of the answer; an expected text ending in a colon and
  // a space leaves the detail after it open.
  for (const auto& c : cases) {
    const std::string got = failure(import_preset_package(c.text, nullptr));
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    } else {
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text.substr(0, 200);
    }
  }
  // A LUT operation comes in without its path; the engine's check runs on every operation.
  const auto imported = import_preset_package(package_text(R"("operations":[)" + lut + R"(],"lutAssets":[)" + asset + "]"),
                                              nullptr);
  EXPECT_TRUE(imported->operations[0]["lutPath"].is_null());
  // Refuses whatever it is given, so the import can only fail through this check; its text must
  // appear after the import's own prefix.
  const PresetOperationCheck refuse = [](const ZevirOperation&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("rapid parameter is invalid"));
  };
  EXPECT_EQ(failure(import_preset_package(package_text(one), refuse)), "preset operation is invalid: rapid parameter is invalid");
  // The metadata limit: 65536 bytes of compact text pass, one more fails.
  const std::string pad(65536 - std::string(R"({"a":""})").size(), 'x');
  // The frame {"a":""} takes 8 bytes, so pad holds 65528 and the compact text comes to exactly
  // 65536.
  EXPECT_EQ(failure(validate_preset_metadata(json{{"a", pad}})), "ok");
  EXPECT_NE(failure(validate_preset_metadata(json{{"a", pad + "x"}})), "ok");
  EXPECT_EQ(failure(validate_preset_name_and_build(std::string(120, 'a'), "b")), "ok");
  // Each round adds one two-byte character. The name reaches 240 bytes but only 120 characters and
  // passes, so names are counted in characters, while the engine build's message speaks of bytes.
  std::string multibyte;
  for (int i = 0; i < 120; ++i) multibyte += "\xc3\xa9";
  EXPECT_EQ(failure(validate_preset_name_and_build(multibyte, "b")), "ok");
  EXPECT_NE(failure(validate_preset_name_and_build(multibyte + "e", "b")), "ok");
}

TEST(PresetPackage, ShortFormsOfTheRecord) {
  // In the array form position decides the member. Five elements end at the operations, so
  // metadata, LUT assets and omitted kinds take their empty defaults.
  const auto read = read_preset_package(R"(["ambrisa-preset",1,"n","b",[{"kind":"global","adjustment":{}}]])");
  ASSERT_EQ(failure(read), "ok");
  EXPECT_TRUE(read->metadata.is_object());
  EXPECT_TRUE(read->lut_assets.empty());
  // Defaults are written out in full, so the short form does not survive encoding.
  const auto written = encode_preset_package(*read);
  EXPECT_NE(written->find("\"metadata\": {},\n  \"lutAssets\": [],\n  \"omittedOperationKinds\": []\n}"), std::string::npos)
      << *written;
  // The extra member sits inside a LUT asset, so strictness has to reach the nested records too.
  EXPECT_NE(failure(read_preset_package(package_text(R"("operations":[],"lutAssets":[{"blob":"a","cubeText":"b","x":1}])"))),
            "ok");
}

}  // namespace
}  // namespace ambrisa::editing

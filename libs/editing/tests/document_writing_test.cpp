/*
 * Pins the stored text of edit documents: how floats are spelled, which keys are left out, the
 * order of keys, and the recipe hash computed from such text. The round-trip tests write a value,
 * read it back and write it again, and the second text must equal the first, because a hash is
 * stable only if the text is. Numbers that are not finite must make the writing functions fail
 * without partial output. The closing test covers the tree of a single operation, whose members
 * are sorted by name, while the tree of a document keeps the written order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambrisa/editing/read.hpp"
#include "ambrisa/editing/recipe_hash.hpp"
#include "ambrisa/editing/write.hpp"
#include "ambrisa/json/format.hpp"
#include "codecs.hpp"

namespace ambrisa::editing {
namespace {

TEST(EditFloatForms, ShortestFormPerWidth) {
  struct Case {
    // Selects the formatter. The value is held as a double in both cases and narrowed to float for
    // the f32 rows.
    bool f32;
    double value;
    std::string_view text;
  };
  // The rows lie on both sides of each switch to exponents. f32 is still plain at 0.000001 and
  // 1e12 but not at 1e-7 and 1e13; f64 is still plain at 0.00001 and 1e15 but not at 1e-6 and
  // 1e16. Positive exponents carry a plus sign, whole numbers in plain form end in .0, and
  // negative zero keeps its sign.
  const Case cases[] = {
      {true, 55.0, "55.0"},          {true, 0.5, "0.5"},
      {true, 12.5, "12.5"},          {true, 1e-7, "1e-7"},
      {true, 1.5e-7, "1.5e-7"},      {true, 1e13, "1e+13"},
      {true, 1e12, "1000000000000.0"}, {true, -0.0, "-0.0"},
      {true, 0.0, "0.0"},            {true, 0.000001, "0.000001"},
      {true, 0.1, "0.1"},            {true, -3.4028234663852886e38, "-3.4028235e+38"},
      {false, 1e15, "1000000000000000.0"}, {false, 1e16, "1e+16"},
      {false, 55.0, "55.0"},         {false, 1e-7, "1e-7"},
      {false, 0.00001, "0.00001"},   {false, 0.000001, "1e-6"},
      {false, -0.0, "-0.0"},         {false, 0.1, "0.1"},
      {false, 1.5e300, "1.5e+300"},  {false, 5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    const std::string text = c.f32 ? json::format_edit_f32(static_cast<float>(c.value)) : json::format_edit_f64(c.value);
    EXPECT_EQ(text, c.text) << (c.f32 ? "f32 " : "f64 ") << c.value;
    // Each form reads back as the same value of its width.
    const double back = std::strtod(text.c_str(), nullptr);
    // The parsed double is narrowed first, since 0.1 as a double is not equal to 0.1f. Equality
    // treats -0.0 and 0.0 as the same, so the sign is covered by the text comparison alone.
    if (c.f32) {
      EXPECT_EQ(static_cast<float>(back), static_cast<float>(c.value)) << text;
    } else {
      EXPECT_EQ(back, c.value) << text;
    }
  }
  // The standard forms of other records stay as they were.
  EXPECT_EQ(json::format_f64(1e16), "1e16");
  // These formatters write no plus sign and use an exponent for 0.000001f already, so replacing
  // the edit forms with them would change stored text and hashes.
  EXPECT_EQ(json::format_f32(0.000001f), "1e-6");
}

TEST(EditFloatForms, OperationsWriteTheirFloatsInTheEditForms) {
  // The members are initialised in the order hue, saturation, luminance, which is also the order
  // in which they are written.
  operations::Hsl hsl{55.0f, 1e-7f, 0.000001f};
  auto text = write_operation(ZevirOperation{hsl});
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, R"({"kind":"hsl","hue":55.0,"saturation":1e-7,"luminance":0.000001})");
  hsl.hue = 1e13f;
  hsl.saturation = -0.0f;
  EXPECT_EQ(*write_operation(ZevirOperation{hsl}), R"({"kind":"hsl","hue":1e+13,"saturation":-0.0,"luminance":0.000001})");
}

TEST(EditWriting, NonFiniteNumbersAreRefusedNotWrittenAsNull) {
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    ZevirEditDocument document;
    document.operations.push_back(operations::Hsl{0.0f, bad, 0.0f});
    const auto text = write_edit_document(document);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(),
              "The edit document cannot be written: it holds a number that is not finite (NaN or infinity).");
    // The tree and the hash have to refuse as well. With null written in place of the number,
    // documents holding NaN and infinity would share one hash.
    EXPECT_FALSE(edit_document_value(document));
    EXPECT_FALSE(edit_recipe_hash(document));
    std::string out = "kept";
    EXPECT_FALSE(append_operation(out, document.operations[0]));
    // The bad number is the second field, so text for the kind and the hue could already have been
    // appended when it is met. The caller's string must still be exactly as before.
    EXPECT_EQ(out, "kept");
  }
  // A refused write leaves the next one unaffected.
  EXPECT_TRUE(write_operation(ZevirOperation{operations::Hsl{1, 2, 3}}));
}

// Every kind written, read back and written again gives the same text on
// every layout, and the value tree keeps the keys in the written order.
template <std::size_t I = 0>
void round_trip_kinds() {
  if constexpr (I < operation_kind_count) {
    // Default values give the short form of each kind, with its optional keys left out.
    const ZevirOperation op{std::in_place_index<I>};
    const auto compact = write_operation(op);
    ASSERT_TRUE(compact) << operation_tags[I];
    const auto read = read_operation(std::string_view(*compact));
    ASSERT_TRUE(read) << *compact << ": " << read.error().text();
    EXPECT_EQ(*write_operation(*read), *compact);
    // Indentation may change white space alone: once read, the operation must give the compact
    // text again.
    const auto indented = write_operation(op, TextLayout::indented);
    const auto from_indented = read_operation(std::string_view(*indented));
    ASSERT_TRUE(from_indented) << *indented;
    EXPECT_EQ(*write_operation(*from_indented), *compact);
    const auto value = operation_value(op);
    ASSERT_TRUE(value);
    // operation_value sorts its members by name, as plain nlohmann::json does, so it is compared
    // with a plain parse and not with an ordered one.
    EXPECT_EQ(*value, nlohmann::json::parse(*compact));
    round_trip_kinds<I + 1>();
  }
}

TEST(EditWriting, EveryKindReadsBackUnchanged) { round_trip_kinds(); }

// One document in many accepted spellings: keys out of order, records as arrays, snake_case keys
// in the color range, ids in upper case or in braces, and integers where floats are stored. The
// two colorCalibration entries differ in mix and method, so both ways of writing mix occur.
constexpr std::string_view mixed_document = R"({
  "savedAtUnixSeconds": 1700000000,
  "version": 1,
  "documentId": "67E55044-10B1-426F-9247-BB680E5FE0C8",
  "assetId": "{67e55044-10b1-426f-9247-bb680e5fe0c9}",
  "source": ["C:\\Photos\\a \"b\".jpg", "blob", null, null, 4032, 3024, [4032, 3024], "display_rgb"],
  "rapidBuild": "rapid-phase1-ui",
  "revision": 7,
  "operations": [
    {"hue": 10, "kind": "hsl", "saturation": 0.25, "luminance": -1},
    ["highlightReconstruction", 0.5],
    {"kind": "colorRangeLocal", "hue_center": 200, "hue_width": 30, "saturation_range": [0.1, 1], "feather": 0.2,
     "adjustment": {"exposureEv": 0.5}},
    ["colorCalibration", [1, "none", "rec2020_d65", 3000, 6500, 0.7, [[1, 0, 0], [0, 1, 0], [0, 0, 1]], 0.1, 0.2, 0.3, true, 0.9]],
    ["colorCalibration", [0.5, "cat16", "rec2020_d65", 3000, 6500, 0.7, [[1, 0, 0], [0, 1, 0], [0, 0, 1]], 0.1, 0.2, 0.3, true, 0.9]],
    {"kind": "profiledDenoise", "params": {"strength": 1, "shadows": 0, "noiseA": [0.001, 0.001, 0.001], "noiseB": [0.00002, 0, 0], "edgeThreshold": 0.3}},
    {"kind": "rangeLocal", "luminanceRange": [0, 1], "feather": 0, "adjustment": {}}
  ]
})";

TEST(EditWriting, DocumentInItsOneStoredForm) {
  const auto read = read_edit_document(mixed_document);
  ASSERT_TRUE(read) << read.error().text();
  const auto text = write_edit_document(*read);
  ASSERT_TRUE(text) << text.error().text();
  const auto& t = *text;
  EXPECT_TRUE(t.starts_with(
      R"({"version":1,"documentId":"67e55044-10b1-426f-9247-bb680e5fe0c8","assetId":"67e55044-10b1-426f-9247-bb680e5fe0c9","source":{"path":"C:\\Photos\\a \"b\".jpg","sourceBlob":"blob","proxyPath":null,"proxyBlob":null,"width":4032,"height":3024,"resourceDimensions":[4032,3024],"inputStage":"display_rgb"},"rapidBuild":"rapid-phase1-ui","revision":7,"operations":[{"kind":"hsl","hue":10.0,"saturation":0.25,"luminance":-1.0},{"kind":"highlightReconstruction","strength":0.5},{"kind":"colorRangeLocal","label":null,"hueCenter":200.0,"hueWidth":30.0,"saturationRange":[0.1,1.0],"feather":0.2,"amount":1.0,"adjustment":{)"))
      << t;
  // savedAtUnixSeconds came first in the input and still has to be written last.
  EXPECT_TRUE(t.ends_with(R"(],"savedAtUnixSeconds":1700000000})")) << t;
  // Left out when absent or default: the range keys, a mix of exactly 1, a missing noise source.
  const auto range_at = t.find(R"({"kind":"colorRangeLocal")");
  // Cuts out the color range alone. Searching the whole text for "hsl" would find the kind of the
  // first operation and report a key that is not there.
  const std::string color_range = t.substr(range_at, t.find(R"({"kind":"colorCalibration")") - range_at);
  for (const std::string_view key : {"sampleRgb", "samplePoint", "colorAmount", "additionalSamples", "spatialMask",
                                     "spatialGeometry", "paintSource", "hsl", "grading"}) {
    EXPECT_EQ(color_range.find(std::string("\"") + std::string(key) + "\""), std::string::npos) << key;
  }
  EXPECT_EQ(t.find("\"profileSource\""), std::string::npos);
  // A luminance range leaves out its absent optional keys too, but writes its label.
  EXPECT_NE(t.find(R"({"kind":"rangeLocal","label":null,"luminanceRange":[0.0,1.0],"feather":0.0,"amount":1.0,"adjustment":{)"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find(R"(},"invert":false,"combine":"replace","blendMode":"normal","restorationProtection":0.0}],"savedAt)"),
            std::string::npos)
      << t;
  // mix is the first field of the parameters. At 1 it is left out and method comes first; at 0.5,
  // in the next check, it is written.
  EXPECT_NE(t.find(R"({"kind":"colorCalibration","params":{"method":"none",)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"({"kind":"colorCalibration","params":{"mix":0.5,"method":"cat16",)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("noiseA":[0.001,0.001,0.001],"noiseB":[0.00002,0.0,0.0],"edgeThreshold":0.3})"), std::string::npos) << t;

  // Read back: the same document, the same text, twice over.
  const auto again = read_edit_document(t);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*write_edit_document(*again), t);
  // Writing the same document a second time must give the same text, so a write may leave no trace
  // in it.
  EXPECT_EQ(*write_edit_document(*read), t);

  // Indented: two spaces a level, ": " after keys, same content.
  const auto indented = write_edit_document(*read, TextLayout::indented);
  ASSERT_TRUE(indented);
  EXPECT_TRUE(indented->starts_with("{\n  \"version\": 1,\n  \"documentId\": ")) << *indented;
  // Reading the indented text and writing it compactly shows that the layout adds or loses no
  // content.
  EXPECT_EQ(*write_edit_document(*read_edit_document(*indented)), t);
  // The value tree: the same keys in the same order and the same numbers.
  const auto tree = edit_document_value(*read);
  ASSERT_TRUE(tree);
  // ordered_json keeps its members in a sequence, so this comparison also fails if two keys change
  // places.
  EXPECT_EQ(*tree, nlohmann::ordered_json::parse(t));
  EXPECT_EQ(tree->begin().key(), "version");
}

// Keys each kind leaves out when they hold their default or nothing.
TEST(EditWriting, KindsLeaveOutTheirDefaults) {
  struct Case {
    ZevirOperation operation;
    // Holds key names, which the loop below puts in quotes. The list after it holds fragments
    // searched for as they stand, so those may include values.
    std::vector<std::string_view> absent;
    std::vector<std::string_view> present;
  };
  operations::PortraitRetouch negative_zero;
  // -0.0 compares equal to 0, so it counts as the default and the key is left out, although a
  // float that is written keeps its minus sign.
  negative_zero.body_shape = -0.0f;
  operations::PortraitRetouch shaped;
  shaped.body_shape = 0.25f;
  operations::DepthRelight lit;
  // Both members differ from their defaults here, so both keys must appear, with invert directly
  // before combine.
  lit.invert = true;
  lit.combine = ZevirMaskCombineMode::subtract;
  operations::Geometry projective;
  projective.perspective_warp = ZevirPerspectiveWarp::projective;
  const Case cases[] = {
      {operations::Geometry{}, {"perspectiveWarp"}, {"crop", "perspective"}},
      {projective, {}, {R"("perspectiveWarp":"projective")"}},
      {operations::LensCorrection{}, {"defringe"}, {"profileId", "profileData"}},
      {operations::Local{}, {"paintSource"}, {"hsl", "curve", "grading"}},
      {operations::Retouch{}, {"radiusY", "targetMask", "paintSource"}, {"radius", "opacity"}},
      {operations::PortraitRetouch{}, {"bodyShape"}, {"faceId", "faceIndex", "bodyContourFocus"}},
      {negative_zero, {"bodyShape"}, {}},
      {shaped, {}, {R"("bodyShape":0.25)"}},
      {operations::DepthRelight{}, {"radius", "mask", "maskStack", "invert", "combine"}, {"depthPath", "brightnessFar"}},
      {lit, {}, {R"("invert":true,"combine":"subtract")"}},
      {operations::GeneratedPatch{},
       {"\"mask\"", "negativePrompt", "denoisingStrength", "contextMargin", "guidanceScale", "inferenceSteps",
        "activeDenoisingSteps"},
       {"prompt", "seed", "candidateId", "inputRecipeHash"}},
  };
  for (const auto& c : cases) {
    const auto text = write_operation(c.operation);
    ASSERT_TRUE(text);
    for (const auto key : c.absent) {
      // The quotes make the search match whole names: without them, mask would also be found
      // inside maskStack.
      const std::string quoted = key.starts_with('"') ? std::string(key) : "\"" + std::string(key) + "\"";
      EXPECT_EQ(text->find(quoted), std::string::npos) << key << " in " << *text;
    }
    for (const auto key : c.present) EXPECT_NE(text->find(key), std::string::npos) << key << " in " << *text;
    const auto back = read_operation(std::string_view(*text));
    ASSERT_TRUE(back) << *text << ": " << back.error().text();
    // Keys that were left out come back as defaults when read, so the second text leaves out the
    // same keys.
    EXPECT_EQ(*write_operation(*back), *text);
  }
}

TEST(EditWriting, PresentOptionalRangeKeysAreWritten) {
  operations::ColorRangeLocal range;
  range.sample_rgb = Float3{0.5f, 0.25f, 1.0f};
  range.additional_samples.push_back({Float3{1, 1, 1}, Float2{0.5f, 0.5f}});
  range.spatial_geometry = range_geometry::Radial{Float2{0.5f, 0.5f}, Float2{0.1f, 0.2f}, 0.3f, true};
  const auto text = write_operation(range);
  ASSERT_TRUE(text);
  // The optional keys stand between label and hueCenter in their declared order. The unset ones,
  // such as samplePoint and spatialMask, leave no null behind, while an unset label is written as
  // null.
  EXPECT_NE(text->find(R"("label":null,"sampleRgb":[0.5,0.25,1.0],"additionalSamples":[{"rgb":[1.0,1.0,1.0],"point":[0.5,0.5]}],"spatialGeometry":{"kind":"radial","center":[0.5,0.5],"radius":[0.1,0.2],"feather":0.3,"invert":true},"hueCenter")"),
            std::string::npos)
      << *text;
  EXPECT_EQ(*write_operation(*read_operation(std::string_view(*text))), *text);
}

// The hashed text and its SHA-256, fixed: any change in how operations are
// written changes every recipe hash.
TEST(RecipeHash, TextAndDigestAreFixed) {
  // Given in upper case, while the expected text has lower case, so the spelling of an id does not
  // affect the hash.
  const auto document_id = *platform::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  const auto asset_id = *platform::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c9");
  struct Case {
    std::string_view blob;
    std::string_view build;
    std::uint64_t revision;
    std::vector<ZevirOperation> operations;
    std::string_view text;
    std::string_view sha256;
  };
  // The hashed text is a compact array: the number 1, both ids, the blob, the build, the revision
  // and the list of operations. The second row adds an escaped quote and backslash, the largest
  // u64 and floats in exponent form. The digest covers these exact bytes, so even an added space
  // would give a different hash.
  const Case cases[] = {
      {"b", "rapid-phase1-ui", 0, {},
       R"([1,"67e55044-10b1-426f-9247-bb680e5fe0c8","67e55044-10b1-426f-9247-bb680e5fe0c9","b","rapid-phase1-ui",0,[]])",
       "93ddca87ef0cc19115dbcd99a6253edf44f148bb97f5e026faf9e2de4b4d8267"},
      {"a\"b\\c", "build", 18446744073709551615u,
       {operations::Hsl{55.0f, 1e-7f, 1e13f}, operations::HighlightReconstruction{0.000001f}},
       R"([1,"67e55044-10b1-426f-9247-bb680e5fe0c8","67e55044-10b1-426f-9247-bb680e5fe0c9","a\"b\\c","build",18446744073709551615,[{"kind":"hsl","hue":55.0,"saturation":1e-7,"luminance":1e+13},{"kind":"highlightReconstruction","strength":0.000001}]])",
       "ea3b8adc12f5ffac2281c9783a422b8eb758f665d9f1aafd57bfa11ea21e9f22"},
  };
  for (const auto& c : cases) {
    const auto text = recipe_text(document_id, asset_id, c.blob, c.build, c.revision, c.operations);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    const auto hash = compute_recipe_hash(document_id, asset_id, c.blob, c.build, c.revision, c.operations);
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, c.sha256);
  }

  ZevirEditDocument document;
  document.document_id = document_id;
  document.asset_id = asset_id;
  document.source.source_blob = "b";
  document.rapid_build = "rapid-phase1-ui";
  // Revision and operations keep their defaults, 0 and an empty list, so the document must give
  // the digest of the first row above.
  EXPECT_EQ(*edit_recipe_hash(document), "93ddca87ef0cc19115dbcd99a6253edf44f148bb97f5e026faf9e2de4b4d8267");
  document.revision = 1;
  // The revision is part of the hashed text, so raising it changes the hash even though the
  // operations are the same.
  EXPECT_NE(*edit_recipe_hash(document), "93ddca87ef0cc19115dbcd99a6253edf44f148bb97f5e026faf9e2de4b4d8267");
}

TEST(RecipeHash, PersistedRevisionMustNotBeNegative) {
  EXPECT_EQ(*persisted_revision(0), 0u);
  // The largest signed 64-bit value passes unchanged and 0 is valid; refusal begins at -1.
  EXPECT_EQ(*persisted_revision(9223372036854775807), 9223372036854775807u);
  ASSERT_FALSE(persisted_revision(-1));
  EXPECT_EQ(persisted_revision(-1).error().text(), "persisted edit revision is negative");
}

}  // namespace
}  // namespace ambrisa::editing

namespace ambrisa::editing {
namespace {

// The value tree of an operation lists every object's members in byte order
// of their names, whatever order the record declares them in.
TEST(EditWriting, OperationValueMembersAreInByteOrder) {
  const auto global = read_operation(std::string_view(R"({"kind":"global","adjustment":{"temperatureKelvin":3200}})"));
  ASSERT_TRUE(global);
  const auto global_value = operation_value(*global);
  ASSERT_TRUE(global_value);
  const std::string dumped = global_value->dump();
  // The written text of an operation starts with kind. Here adjustment comes first, because a
  // sorts before k.
  EXPECT_TRUE(dumped.starts_with(R"({"adjustment":{)")) << dumped;
  EXPECT_TRUE(dumped.ends_with(R"(},"kind":"global"})")) << dumped;

  const auto retouch = read_operation(std::string_view(
      R"({"kind":"retouch","mode":"heal","sourcePoint":[0,0],"targetPoint":[0.5,0.5],"radius":0.1,"feather":0,)"
      R"("opacity":1})"));
  ASSERT_TRUE(retouch);
  const auto text = write_operation(*retouch);
  ASSERT_TRUE(text);
  const auto value = operation_value(*retouch);
  ASSERT_TRUE(value);
  std::vector<std::string> declared, listed;
  // The ordered parse keeps the keys as they stand in the written text, so declared holds the
  // record's order and listed the order of the tree.
  const auto as_written = nlohmann::ordered_json::parse(*text);
  for (const auto& [key, member] : as_written.items()) declared.push_back(key);
  for (const auto& [key, member] : value->items()) listed.push_back(key);
  ASSERT_EQ(declared.front(), "kind");
  auto sorted = declared;
  std::sort(sorted.begin(), sorted.end());
  // Without this, a record declared in sorted order would pass the next check whichever order the
  // tree used. Retouch serves because feather sorts before kind.
  EXPECT_NE(sorted, declared);
  EXPECT_EQ(listed, sorted);
  EXPECT_EQ(*value, nlohmann::json::parse(*text));
}

}  // namespace
}  // namespace ambrisa::editing

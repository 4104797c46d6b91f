// The composition document as a save request carries it: defaults, the
// array form, refusals with the reader's words, and the stored form.
#include "ambrisa/editing/composition_document.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json_members.hpp"

namespace ambrisa::editing {
namespace {

using nlohmann::json;
using testing::with;
using testing::without;

const std::string composition = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string asset = "11111111-1111-4111-8111-111111111111";

json source() { return {{"assetId", asset}, {"sourceBlob", std::string(64, 'a')}, {"exposureEv", -1.5}}; }

// The base that the tests alter one key at a time, so a refusal can be traced to that key. It has
// no panorama options, which are optional even for a panorama's document form.
json document() {
  return {{"compositionId", composition}, {"kind", "hdr"},
          {"primaryAssetId", asset},      {"sources", json::array({source()})},
          {"engineBuild", "rezederu-1"},  {"revision", 0}};
}

TEST(CompositionDocument, ReadsTheSmallestDocumentWithItsDefaults) {
  // The unknown key uiNote is accepted on reading and ignored.
  auto read = read_composition_document(with(document(), "uiNote", {{"pinned", true}}));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->composition_id.to_string(), composition);
  EXPECT_EQ(read->kind, RapidCompositionKind::hdr);
  EXPECT_EQ(read->engine_build, "rezederu-1");
  EXPECT_EQ(read->revision, 0u);
  EXPECT_FALSE(read->panorama_options.has_value());
  ASSERT_EQ(read->sources.size(), 1u);
  const auto& s = read->sources[0];
  EXPECT_EQ(s.input_stage, PixelStage::linear_rgb);
  EXPECT_EQ(s.exposure_ev, -1.5F);
  // The gain defaults to 1, unlike the other numeric defaults, which are 0.
  EXPECT_EQ(s.exposure_gain, 1.0F);
  EXPECT_EQ(s.rotation_degrees, 0.0F);
  EXPECT_EQ(s.translation, (std::array<std::int32_t, 2>{0, 0}));
  EXPECT_EQ(s.subpixel_translation, (std::array<float, 2>{0.0F, 0.0F}));
  EXPECT_EQ(s.placement, (std::array<std::int32_t, 2>{0, 0}));

  // Null options are none as well; the stored form never keeps the extra key.
  auto null_options = read_composition_document(with(document(), "panoramaOptions", nullptr));
  ASSERT_TRUE(null_options.has_value()) << null_options.error().text();
  EXPECT_FALSE(null_options->panorama_options.has_value());
  const json stored = composition_document_value(*read);
  EXPECT_FALSE(stored.contains("uiNote"));
  EXPECT_FALSE(stored.contains("panoramaOptions"));
  // A revision of 0 is still written, not left out as if it were unset.
  EXPECT_EQ(stored["revision"], 0u);
  // The three given keys plus six defaulted ones: defaults are written out in full, so the stored
  // source no longer depends on them.
  EXPECT_EQ(stored["sources"][0].size(), 9u);
  EXPECT_EQ(stored["sources"][0]["inputStage"], "linear_rgb");
}

TEST(CompositionDocument, ArrayFormsAndPanoramaOptions) {
  // Positions stand in for keys here, with the exposure flag, projection and layout in third to
  // fifth place. Moving a field would change the meaning of such arrays.
  const json options_array = json::array({0.25, 0.1, false, "spherical", "vertical"});
  // The same form at every level: the document, its source and its options are all arrays. The
  // revision is 2^64 - 1, which does not fit a signed 64-bit integer and so has to be read as
  // unsigned.
  const json positional =
      json::array({composition, "panorama", asset,
                   json::array({json::array({asset, std::string(64, 'b'), "display_rgb", 0.5, 2.0, json::array({3, -4}),
                                             json::array({1.5, 2}), 90, json::array({10, 20})})}),
                   options_array, "rezederu-1", 18446744073709551615ULL});
  auto read = read_composition_document(positional);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->kind, RapidCompositionKind::panorama);
  EXPECT_EQ(read->revision, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(read->panorama_options.has_value());
  EXPECT_EQ(read->panorama_options->projection, RapidPanoramaProjection::spherical);
  EXPECT_EQ(read->panorama_options->layout, RapidPanoramaLayout::vertical);
  EXPECT_FALSE(read->panorama_options->match_exposure);
  EXPECT_EQ(read->sources[0].translation, (std::array<std::int32_t, 2>{3, -4}));
  // The second number was given as the integer 2, so float fields accept JSON integers. The
  // reverse does not hold: 1.5 in an integer field is refused.
  EXPECT_EQ(read->sources[0].subpixel_translation, (std::array<float, 2>{1.5F, 2.0F}));
  EXPECT_EQ(read->sources[0].input_stage, PixelStage::display_rgb);

  auto options =
      read_panorama_options({{"overlap", 0.2}, {"feather", 0.1}, {"projection", {{"cylindrical", nullptr}}}});
  ASSERT_TRUE(options.has_value()) << options.error().text();
  EXPECT_TRUE(options->match_exposure);
  EXPECT_EQ(options->projection, RapidPanoramaProjection::cylindrical);
  EXPECT_EQ(options->layout, RapidPanoramaLayout::horizontal);

  // Set on the struct after reading, because JSON has no infinity. The writer turns it into null
  // instead of failing.
  read->sources[0].rotation_degrees = std::numeric_limits<float>::infinity();
  const json stored = composition_document_value(*read);
  EXPECT_EQ(stored["panoramaOptions"].size(), 5u);
  EXPECT_EQ(stored["panoramaOptions"]["projection"], "spherical");
  EXPECT_EQ(stored["sources"][0]["rotationDegrees"], nullptr);
  // The largest revision comes back exactly; passing through a double would have rounded it.
  EXPECT_EQ(stored["revision"], std::numeric_limits<std::uint64_t>::max());
}

TEST(CompositionDocument, RefusalsNameTheField) {
  // Already wrapped in an array, so it can replace the sources as it stands. The fraction sits in
  // the whole-pixel translation, not in the subpixel one, where it would be valid.
  const json bad_source = json::array({with(source(), "translation", json::array({1.5, 2}))});
  // The messages are compared whole, so their wording and order are part of the contract. A -1 has
  // the right type but is out of range, giving "invalid value", while 1.5 gives "invalid type".
  // Variant names are case-sensitive. With both kind and revision removed, only kind is named,
  // because reading stops at the first problem.
  const struct {
    json value;
    // Short and long arrays give different messages: one element reports the expected length 2,
    // three report too many elements. A null exposure flag is refused although a missing one
    // becomes true, whereas null for the whole options object means none.
    std::string message;
  } cases[] = {
      {"hdr", "invalid type: string \"hdr\", expected struct RapidCompositionDocument"},
      {nullptr, "invalid type: null, expected struct RapidCompositionDocument"},
      {with(document(), "revision", -1), "invalid value: integer `-1`, expected u64"},
      {with(document(), "revision", 1.5), "invalid type: floating point `1.5`, expected u64"},
      {with(document(), "kind", "HDR"),
       "unknown variant `HDR`, expected one of `hdr`, `panorama`, `hdr_panorama`, `focus_stack`"},
      {with(document(), "sources", {{"assetId", asset}}), "invalid type: map, expected a sequence"},
      {with(document(), "engineBuild", 3), "invalid type: integer `3`, expected a string"},
      {with(document(), "compositionId", "nope"),
       "UUID parsing failed: invalid length: expected 32 hexadecimal digits or a hyphenated UUID, found 4 "
       "characters"},
      {without(without(document(), "kind"), "revision"), "missing field `kind`"},
      {without(document(), "compositionId"), "missing field `compositionId`"},
      {without(document(), "sources"), "missing field `sources`"},
      {without(document(), "revision"), "missing field `revision`"},
      {with(document(), "sources", json::array({without(source(), "exposureEv")})), "missing field `exposureEv`"},
      {with(document(), "sources", bad_source), "invalid type: floating point `1.5`, expected i32"},
      {with(document(), "sources", json::array({with(source(), "placement", json::array({3}))})),
       "invalid length 1, expected an array of length 2"},
      {with(document(), "sources", json::array({with(source(), "translation", json::array({1, 2, 3}))})),
       "invalid length 3, expected fewer elements in array"},
      {with(document(), "panoramaOptions", {{"overlap", 0.2}, {"feather", 0.1}, {"matchExposure", nullptr}}),
       "invalid type: null, expected a boolean"},
      {with(document(), "panoramaOptions", {{"overlap", 0.2}}), "missing field `feather`"},
      {with(document(), "panoramaOptions", {{"overlap", 0.2}, {"feather", 0.1}, {"projection", "Cylindrical"}}),
       "unknown variant `Cylindrical`, expected one of `rectilinear`, `cylindrical`, `spherical`"},
  };
  for (const auto& c : cases) {
    // Adds the input to any failure, since the rows share the assertions below.
    SCOPED_TRACE(c.value.dump());
    auto read = read_composition_document(c.value);
    // Ends the test at the first document wrongly accepted, because there would be no error to
    // read on the next line.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
  }
}

}  // namespace
}  // namespace ambrisa::editing

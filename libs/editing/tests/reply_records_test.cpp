/*
 * Pins the exact JSON text of the editing record writers, mostly by comparing whole strings, so a
 * change in key order, null handling or timestamp form fails here. Records are filled in memory,
 * handed to a writer and compared, with no file involved. The repair of imported style metadata
 * differs: it takes and returns JSON values, so key order plays no part in its checks. The tests
 * share one identifier and one base time.
 */
#include <gtest/gtest.h>

#include <string>

#include "ambrisa/editing/reply_records.hpp"

namespace ambrisa::editing {
namespace {

using std::chrono::nanoseconds;

// The base of 1700000000 s prints as 2023-11-14T22:13:20Z, and nanos supplies the fraction. In
// nanoseconds it is 1.7e18, which needs 64-bit arithmetic and fits below the signed limit of about
// 9.2e18.
json::Timestamp at(std::int64_t nanos) { return json::Timestamp(nanoseconds(1700000000LL * 1000000000LL + nanos)); }
// Parsed from upper case, while the expected texts hold lower case, so the writers must normalize
// the letters.
const auto preset_id = *platform::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");

TEST(EditReplyRecords, PresetMetadataMergesWithoutReplacingOwnKeys) {
  EditPresetRecord preset;
  preset.preset_id = preset_id;
  preset.name = "Warm";
  preset.engine = "rezederu";
  preset.engine_build = "b1";
  // The keys are given unsorted; nlohmann::json keeps object keys sorted, hence hue, kind,
  // saturation in head.
  preset.operations = nlohmann::json::parse(R"([{"kind":"hsl","saturation":2,"hue":1}])");
  preset.created_at = at(0);
  preset.updated_at = at(500000000);
  const std::string head =
      R"({"presetId":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Warm","engine":"rezederu","engineBuild":"b1","operations":[{"hue":1,"kind":"hsl","saturation":2}],)";
  const std::string tail = R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20.500Z"})";
  EXPECT_EQ(write_edit_preset_record(preset), head + tail);
  // Metadata is spliced in between operations and createdAt, in sorted order: b is given first,
  // yet a is written first.
  preset.metadata = nlohmann::json::parse(R"({"b":[true],"a":1})");
  EXPECT_EQ(write_edit_preset_record(preset), head + R"("a":1,"b":[true],)" + tail);
  // Entries named like the record's own keys stay out: no key is given twice or replaced.
  preset.metadata = nlohmann::json::parse(R"({"name":"Evil","presetId":"x","createdAt":0,"updatedAt":1,"operations":[],"engine":"e","engineBuild":"f","z":null})");
  const auto text = write_edit_preset_record(preset);
  EXPECT_EQ(text, head + R"("z":null,)" + tail);
  const auto parsed = nlohmann::ordered_json::parse(text);
  // Seven keys of the record plus z; the seven colliding metadata entries add nothing.
  EXPECT_EQ(parsed.size(), 8u);
}

TEST(EditReplyRecords, StylePresetMetadataRepairAndImportReply) {
  const auto lut_ops = nlohmann::json::parse(R"([{"kind":"lut3d","lutBlob":"b","strength":0.8}])");
  const auto stale = nlohmann::json::parse(R"({"category":"film","tags":["warm"],"rating":5})");
  // Repair needs three things together: the style import build, a lut3d operation and no
  // styleKind. Then category and tags are dropped and rating stays. The next three checks each
  // break one condition and get the metadata back unchanged.
  EXPECT_EQ(normalize_style_import_metadata(style_import_engine_build, lut_ops, stale), nlohmann::json::parse(R"({"rating":5})"));
  auto with_kind = stale;
  with_kind["styleKind"] = "lut";
  EXPECT_EQ(normalize_style_import_metadata(style_import_engine_build, lut_ops, with_kind), with_kind);
  EXPECT_EQ(normalize_style_import_metadata(partial_preset_engine_build, lut_ops, stale), stale);
  EXPECT_EQ(normalize_style_import_metadata(style_import_engine_build, nlohmann::json::array(), stale), stale);
  // Metadata that is not an object, here an array and then null, becomes an empty object even for
  // an unrelated build.
  EXPECT_EQ(normalize_style_import_metadata("b", lut_ops, nlohmann::json::array()), nlohmann::json::object());
  EXPECT_EQ(normalize_style_import_metadata("b", lut_ops, nullptr), nlohmann::json::object());

  PresetImportReply reply;
  reply.preset.preset_id = preset_id;
  reply.omitted_operation_kinds = {"drawLayer"};
  const auto text = write_preset_import_reply(reply);
  EXPECT_TRUE(text.starts_with(R"({"preset":{"presetId":"67e55044-10b1-426f-9247-bb680e5fe0c8",)")) << text;
  EXPECT_TRUE(text.ends_with(R"(Z"},"omittedOperationKinds":["drawLayer"]})")) << text;
}

TEST(EditReplyRecords, KeysTimestampsAndNulls) {
  EXPECT_EQ(write_edit_document_reply(std::nullopt), "null");
  EditDocumentRecord document{preset_id, preset_id, "s", "rezederu", "b", -1, nlohmann::json::array()};
  EXPECT_EQ(write_edit_document_reply(document),
            R"({"documentId":"67e55044-10b1-426f-9247-bb680e5fe0c8","assetId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sourceBlob":"s","engine":"rezederu","engineBuild":"b","revision":-1,"operations":[]})");
  EditHistoryEntry entry;
  entry.revision = 3;
  // The fraction is written in groups of three digits, as many as needed: 1500 ns gives
  // .000001500, 2000 ns gives .000002, half a second gives .500, and zero gives no fraction.
  entry.saved_at = at(1500);
  EXPECT_EQ(write_edit_history_entry(entry),
            R"({"branchId":null,"branchName":null,"revision":3,"operations":[],"savedAt":"2023-11-14T22:13:20.000001500Z"})");
  EditBranchRecord branch{preset_id, "main", 4, std::nullopt, 0, true, at(2000)};
  EXPECT_EQ(write_edit_branch_record(branch),
            R"({"branchId":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"main","headRevision":4,"parentBranchId":null,"forkRevision":0,"isActive":true,"createdAt":"2023-11-14T22:13:20.000002Z"})");
  EXPECT_EQ(write_edit_branch_gallery_cursor({at(0), preset_id}),
            R"({"createdAt":"2023-11-14T22:13:20Z","branchId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  EditArtifactRecord artifact;
  // Parsed as ordered_json because plain nlohmann::json would sort the keys and hide the order
  // under test.
  const auto artifact_text = nlohmann::ordered_json::parse(write_edit_artifact_record(artifact));
  std::string keys;
  for (const auto& [key, value] : artifact_text.items()) keys += key + " ";
  EXPECT_EQ(keys,
            "artifactId documentId assetId sourceBlob outputBlob recipeHash revision artifactKind mimeType width height "
            "cachePath byteLength state createdAt ");
}

}  // namespace
}  // namespace ambrisa::editing

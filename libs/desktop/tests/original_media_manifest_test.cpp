/*
 * Pins the JSON form of the original-media backup manifest, first for single entries and then for
 * the whole document. A table feeds entry texts to the reader and checks either the parsed asset
 * id or a fragment of the error. The second test writes a manifest, reads it back and compares the
 * two by value, then damages one number in the text and expects the reader to refuse it.
 */
#include "ambrisa/library/original_media_manifest.hpp"

#include <gtest/gtest.h>

namespace ambrisa::desktop {
namespace {

// The original-media backup lives in the library layer; the desktop runs it.
using namespace ambrisa::library;

constexpr const char* kAsset = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(OriginalMediaEntryReader, Cases) {
  struct Case {
    std::string text;
    const char* error;  // a part of the message; nullptr when it reads
  };
  const std::string asset = std::string("\"assetId\":\"") + kAsset + "\"";
  const std::string rest = R"("providerKind":"filesystem","relativePath":"a/b.jpg","blobHash":"ab","state":"verified")";
  // An entry reads from an object or from an array of its eight values in order, so seven values
  // fail on length. In an object, sourceId and archivePath may be absent or null. The byte length
  // covers the unsigned 64-bit range: 18446744073709551615 reads, -1 is an invalid value and 1.5
  // an invalid type.
  const Case cases[] = {
      {"{" + asset + "," + rest + R"(,"byteLength":0})", nullptr},
      {"{" + asset + "," + rest + R"(,"byteLength":0,"sourceId":null,"archivePath":null})", nullptr},
      {"{" + asset + "," + rest + R"(,"byteLength":18446744073709551615})", nullptr},
      {R"({"assetId":"0F8FAD5B-D9CB-469F-A165-70867728950E",)" + rest + R"(,"byteLength":1})", nullptr},
      {R"({"assetId":"{0f8fad5b-d9cb-469f-a165-70867728950e}",)" + rest + R"(,"byteLength":1})", nullptr},
      {"{" + asset + "," + rest + R"(,"byteLength":1,"extra":{"any":[1,"x"]}})", nullptr},
      {std::string("[\"") + kAsset + R"(",null,"filesystem","a.jpg","ab",1,null,"verified"])", nullptr},
      {std::string("[\"") + kAsset + R"(",null,"filesystem","a.jpg","ab",1,null])", "invalid length 7"},
      {"{" + asset + R"(,"providerKind":"filesystem","relativePath":"a","blobHash":"ab","byteLength":1})",
       "missing field `state`"},
      {R"({"providerKind":"filesystem","byteLength":1})", "missing field `assetId`"},
      {"{" + asset + "," + rest + R"(,"byteLength":-1})", "invalid value"},
      {"{" + asset + "," + rest + R"(,"byteLength":1.5})", "invalid type"},
      {R"({"assetId":null,)" + rest + R"(,"byteLength":1})", "invalid type"},
      {R"({"assetId":"not-a-uuid",)" + rest + R"(,"byteLength":1})", "UUID parsing failed"},
      {"{" + asset + "," + asset + "," + rest + R"(,"byteLength":1})", "duplicate field `assetId`"},
  };
  for (const auto& c : cases) {
    auto entry = read_original_media_backup_entry(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(entry) << c.text << ": " << entry.error();
      // Upper-case and braced ids must print in the plain lower-case form, so one constant serves
      // each accepted row.
      EXPECT_EQ(entry->asset_id.to_string(), kAsset) << c.text;
    } else {
      ASSERT_FALSE(entry) << c.text;
      EXPECT_NE(entry.error().find(c.error), std::string::npos) << c.text << ": " << entry.error();
    }
  }
  auto empty = read_original_media_backup_entry("{" + asset + "," + rest + R"(,"byteLength":0})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->source_id);
  EXPECT_FALSE(empty->archive_path);
}

TEST(OriginalMediaManifest, WrittenFormReadsBackAndABadEntryFailsIt) {
  OriginalMediaBackupManifest manifest;
  manifest.space_id = *platform::Uuid::parse(kAsset);
  manifest.destination = "/backups/media";
  manifest.entries.push_back({*platform::Uuid::parse(kAsset), platform::Uuid::random_v4(), "filesystem", "a.jpg",
                              std::string(64, 'a'), 12, "originals/" + std::string(64, 'a'), "verified"});
  manifest.asset_count = 1;
  manifest.resource_count = 1;
  manifest.copied_bytes = 12;
  manifest.complete = true;
  const std::string text = write_original_media_manifest(manifest);
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"spaceId\": ")) << text;
  auto read = read_original_media_manifest(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, manifest);

  std::string broken = text;
  // The 16 replaced characters are exactly the key, colon, space and 12. This depends on the
  // writer's spacing: if the text were not found, replace would throw std::out_of_range.
  broken.replace(broken.find("\"byteLength\": 12"), 16, "\"byteLength\": -12");
  auto refused = read_original_media_manifest(broken);
  ASSERT_FALSE(refused);
  // The message has to locate the bad value by entry index and field.
  EXPECT_NE(refused.error().find("entries[0].byteLength"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace ambrisa::desktop

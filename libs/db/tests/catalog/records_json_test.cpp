/*
 * Pins the JSON form of the catalog's records, both as read and as written. Smart album predicates
 * are parsed from text into a variant, written out and parsed again, and malformed ones must be
 * refused, some with a set message. Reply records are filled in and compared with their exact
 * text, so a renamed, reordered or dropped key fails here.
 */
#include "ambrisa/db/catalog/records_json.hpp"

#include <gtest/gtest.h>

namespace ambrisa::db::catalog {
namespace {

TEST(SmartAlbumPredicateJson, ReadsEveryKindAndWritesItBack) {
  // The order of the texts is the order of the variant's alternatives, since the loop compares
  // index() with i. A new kind needs its text at the matching place, and texts[9] further down
  // must remain the ISO range.
  const std::vector<std::string> texts{
      R"({"kind":"favorite","value":true})",
      R"({"kind":"rating_at_least","value":4})",
      R"({"kind":"pick_state","value":"picked"})",
      R"({"kind":"color_label","value":"red"})",
      R"({"kind":"media_kind","value":"video"})",
      R"({"kind":"tag","tagId":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
      R"({"kind":"camera_make","value":"Canon"})",
      R"({"kind":"camera_model","value":"R5"})",
      R"({"kind":"lens_model","value":"RF 50mm"})",
      R"({"kind":"iso_range","minimum":100,"maximum":null})",
      R"({"kind":"captured_between","startAt":"2024-01-01T00:00:00Z","endAt":null})",
      R"({"kind":"has_location","value":false})",
      R"({"kind":"metadata_text","value":"rome"})",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto predicate = json::read_text<SmartAlbumPredicate>(texts[i]);
    ASSERT_TRUE(predicate) << texts[i] << ": " << predicate.error().text();
    EXPECT_EQ(predicate->index(), i);
    auto again = json::read_text<SmartAlbumPredicate>(json::write_text(*predicate));
    ASSERT_TRUE(again) << json::write_text(*predicate);
    // The two written forms are compared with each other and not with the input, so this proves a
    // stable round trip but not the spelling of the output.
    EXPECT_EQ(json::write_text(*again), json::write_text(*predicate));
  }
  auto iso = json::read_text<SmartAlbumPredicate>(texts[9]);
  EXPECT_EQ(std::get<predicate::IsoRange>(*iso).minimum, 100U);
  // A null bound reads as an empty optional, an open end, and not as zero.
  EXPECT_FALSE(std::get<predicate::IsoRange>(*iso).maximum);
  // The refusals are a rating of 256, just above what eight bits hold, an unknown kind, a missing
  // kind and a tag id that is not a UUID.
  for (std::string_view bad : {R"({"kind":"rating_at_least","value":256})", R"({"kind":"stars","value":1})",
                               R"({"value":true})", R"({"kind":"tag","tagId":"x"})"}) {
    EXPECT_FALSE(json::read_text<SmartAlbumPredicate>(bad)) << bad;
  }
}

TEST(SmartAlbumPredicateJson, ValueBodiesReadFromObjectsOrArraysOfOneValue) {
  // Here kind comes last and an unrelated member first, so the reader must not depend on member
  // order and must skip names it does not know.
  auto rating = json::read_text<SmartAlbumPredicate>(R"({"other":[1,2],"value":5,"kind":"rating_at_least"})");
  ASSERT_TRUE(rating) << rating.error().text();
  EXPECT_EQ(std::get<predicate::RatingAtLeast>(*rating).value, 5);
  // In the array form the first element is the kind and the second its value.
  auto text = json::read_text<SmartAlbumPredicate>(R"(["metadata_text","rome"])");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(std::get<predicate::MetadataText>(*text).value, "rome");
  // The array and object forms report a missing value differently: the array by its element count,
  // the object by the field name. A repeated field is an error; the last one does not win.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"(["metadata_text"])", "expected struct variant SmartAlbumPredicate::MetadataText with 1 element"},
      {R"(["rating_at_least"])", "expected struct variant SmartAlbumPredicate::RatingAtLeast with 1 element"},
      {R"(["has_location"])", "expected struct variant SmartAlbumPredicate::HasLocation with 1 element"},
      {R"({"kind":"has_location"})", "missing field `value`"},
      {R"({"kind":"rating_at_least","value":5,"value":6})", "duplicate field `value`"},
  };
  for (const auto& [bad, message] : refusals) {
    auto refused = json::read_text<SmartAlbumPredicate>(bad);
    ASSERT_FALSE(refused) << bad;
    // The message is searched for within the error text, so wording around it may differ.
    EXPECT_NE(refused.error().text().find(message), std::string::npos) << bad << ": " << refused.error().text();
  }
}

TEST(CatalogRecordsJson, RepliesUseTheirKeysInOrder) {
  // These records are filled by position, so swapping two fields of the same type in the struct
  // would compile and show up only in the expected text.
  ZevirLibrarySummary summary{Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value(), "Library", true, 3, 2};
  EXPECT_EQ(json::write_text(summary),
            R"({"libraryId":"0f8fad5b-d9cb-469f-a165-70867728950e","displayName":"Library","isImplicit":true,)"
            R"("assetCount":3,"nodeCount":2})");
  // An absent sourceId must be written as null and not left out, so readers can count on the key
  // being there.
  ConnectionEdge edge{"device:a:b", Uuid{}, std::nullopt, Uuid{}, "device", false, true, true};
  EXPECT_EQ(json::write_text(edge),
            R"({"connectionId":"device:a:b","libraryId":"00000000-0000-0000-0000-000000000000","sourceId":null,)"
            R"("deviceId":"00000000-0000-0000-0000-000000000000","edgeKind":"device","operationOwner":false,)"
            R"("granted":true,"isDefaultUploadTarget":true})");
  LibraryConnections connections;
  connections.sources.push_back({Uuid{}, "share", "network", "online", "/mnt/share", std::nullopt, 7});
  // Empty lists are written as [] and not omitted.
  EXPECT_EQ(json::write_text(connections),
            R"({"sources":[{"sourceId":"00000000-0000-0000-0000-000000000000","displayName":"share",)"
            R"("sourceKind":"network","availability":"online","rootPath":"/mnt/share","operationOwnerLibraryId":null,)"
            R"("indexedFileCount":7}],"devices":[],"edges":[]})");
  // A default timestamp is the Unix epoch and is written in UTC, in whole seconds with a Z.
  ManagedLibrary source{Uuid{}, "/p", std::nullopt, "local", "offline", Timestamp{}, std::string("gone")};
  EXPECT_EQ(json::write_text(source),
            R"({"libraryId":"00000000-0000-0000-0000-000000000000","rootPath":"/p","displayName":null,)"
            R"("sourceKind":"local","availability":"offline","lastCheckedAt":"1970-01-01T00:00:00Z","lastError":"gone"})");
}

}  // namespace
}  // namespace ambrisa::db::catalog

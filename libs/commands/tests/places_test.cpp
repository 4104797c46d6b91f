// The places view against a real catalog and a small place dataset the test
// writes: evidence brought up to date by each call, groups per place with the
// filter, and keyset pages of one place's assets.
#include <gtest/gtest.h>

#include <algorithm>

#include "ambrisa/library/places_index.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "browse_catalog.hpp"

namespace ambrisa::commands {
namespace {

using platform::Uuid;
using testing::AssetSpec;
using testing::BrowseCatalog;

// Two places share a country so that the country filter can match more than one group, and Berlin
// gets no visible asset, which makes it the known but empty place. The text is hashed as it
// stands, so a change to one character changes the digest the replies carry.
constexpr const char* kDataset =
    R"([{"id":1,"name":"Paris","countryCode":"FR","admin1":"Ile-de-France","latitude":48.85,"longitude":2.35},)"
    R"({"id":2,"name":"Lyon","countryCode":"FR","admin1":"Auvergne-Rhone-Alpes","latitude":45.76,"longitude":4.84},)"
    R"({"id":3,"name":"Berlin","countryCode":"DE","admin1":"Berlin","latitude":52.52,"longitude":13.40}])";

class PlaceView : public ::testing::Test {
 protected:
  // The coordinates are set by an UPDATE, which touches nothing if there is no row. It therefore
  // relies on make_asset having written the asset_metadata row for the new id.
  Uuid located(double latitude, double longitude, const AssetSpec& spec = {}) {
    const Uuid id = catalog.make_asset(spec);
    catalog.sql("UPDATE asset_metadata SET latitude = $2, longitude = $3 WHERE asset_id = $1", {id, latitude, longitude});
    return id;
  }

  // Runs before the first location call of a test, since it hands the catalog its place index. It
  // returns void because ASSERT_TRUE can be used just in functions that do.
  void configure() {
    // The loader takes the text together with its digest. The tests compute the same digest again
    // and expect it back as datasetSha256.
    auto index = library::load_place_index(kDataset, platform::sha256_hex(kDataset));
    ASSERT_TRUE(index) << index.error();
    catalog.places = std::make_shared<const library::PlaceIndex>(std::move(*index));
  }

  // Takes a copy, so the caller's order stays as it was unless the result is assigned back.
  static std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  BrowseCatalog catalog;
};

TEST_F(PlaceView, GroupsCountTheVisibleAssetsOfEachPlace) {
  configure();
  // Each point lies a few hundredths of a degree from its town, so none sits exactly on a dataset
  // entry: 48.86, 2.34 against Paris at 48.85, 2.35.
  const Uuid paris = located(48.86, 2.34), paris_too = located(48.84, 2.36), lyon = located(45.7, 4.9);
  located(48.85, 2.35, {.archived = true});       // on the map, in no place
  located(52.5, 13.4, {.trashed = true});         // in none
  located(52.5, 13.4, {.file_state = "missing"});  // in none
  catalog.foreign_asset();
  const std::string digest = platform::sha256_hex(kDataset);

  const nlohmann::json groups = catalog.call("location_groups", nlohmann::json::object());
  ASSERT_TRUE(groups.is_array()) << groups;
  ASSERT_EQ(groups.size(), 2U) << groups;
  EXPECT_EQ(groups[0]["place"]["name"], "Lyon");  // by country, area, then name
  EXPECT_EQ(groups[0]["assetCount"], 1);
  // The whole object is compared, so a field that is added or renamed shows up here. The
  // coordinates in this reply are 0, not those of the dataset.
  EXPECT_EQ(groups[1]["place"], nlohmann::json({{"id", 1},
                                                {"name", "Paris"},
                                                {"countryCode", "FR"},
                                                {"admin1", "Ile-de-France"},
                                                {"latitude", 0},
                                                {"longitude", 0}}));
  EXPECT_EQ(groups[1]["assetCount"], 2);
  EXPECT_EQ(groups[1]["datasetSha256"], digest);
  // Evidence exists for the two Paris assets and the Lyon one. The archived, trashed, missing and
  // foreign assets got no row.
  EXPECT_EQ(catalog.value("SELECT count(*) FROM asset_place_evidence"), "3");

  struct Case {
    nlohmann::json filter;
    std::vector<std::string> names;
  };
  // Country codes match by exact case, so "fr" finds nothing. Conditions are combined: place 2 is
  // Lyon in FR, and asking for it in DE leaves no group. A null member or a null filter sets no
  // condition.
  for (const Case& c : {Case{{{"countryCode", "FR"}}, {"Lyon", "Paris"}},
                        Case{{{"countryCode", "fr"}}, {}},
                        Case{{{"admin1", "Ile-de-France"}}, {"Paris"}},
                        Case{{{"placeId", 2}, {"countryCode", nullptr}}, {"Lyon"}},
                        Case{{{"placeId", 2}, {"countryCode", "DE"}}, {}},
                        Case{nullptr, {"Lyon", "Paris"}}}) {
    const nlohmann::json reply = catalog.call("location_groups", {{"filter", c.filter}});
    ASSERT_TRUE(reply.is_array()) << reply;
    std::vector<std::string> names;
    for (const auto& g : reply) names.push_back(g["place"]["name"]);
    EXPECT_EQ(names, c.names) << c.filter;
  }
  EXPECT_EQ(catalog.call("location_groups", {{"filter", {{"placeId", -1}}}}),
            "error: Command location_groups has an invalid argument `filter`: `placeId` must be a non-negative "
            "integer.");

  // A changed original is looked up again; its old evidence no longer counts.
  catalog.sql("INSERT INTO blobs (blob_hash) VALUES (repeat('e', 64))");
  // Both the blob and the coordinates change. The Lyon asset now counts for Paris, which gives one
  // group of 3 where there were groups of 1 and 2.
  catalog.sql("UPDATE assets SET original_blob_hash = repeat('e', 64) WHERE asset_id = $1", {lyon});
  catalog.sql("UPDATE asset_metadata SET latitude = 48.85, longitude = 2.35 WHERE asset_id = $1", {lyon});
  const nlohmann::json moved = catalog.call("location_groups", nlohmann::json::object());
  ASSERT_EQ(moved.size(), 1U) << moved;
  EXPECT_EQ(moved[0]["assetCount"], 3);
  (void)paris;
  (void)paris_too;
}

TEST_F(PlaceView, PagesOfOnePlace) {
  configure();
  std::vector<std::string> paris;
  // The points are 48.850, 48.851 and 48.852, all counted for Paris. The ids are random, so they
  // are sorted below to match the order of the page.
  for (int i = 0; i < 3; ++i) paris.push_back(located(48.85 + i * 0.001, 2.35).to_string());
  located(45.7, 4.9);
  paris = sorted(paris);
  const std::string digest = platform::sha256_hex(kDataset);

  const nlohmann::json page = catalog.call("location_assets", {{"filter", {{"placeId", 1}}}});
  ASSERT_TRUE(page.is_object()) << page;
  EXPECT_EQ(page["datasetSha256"], digest);
  // Without a limit in the call the three assets fit on one page, so there is no cursor.
  EXPECT_EQ(page["nextCursor"], nullptr);
  std::vector<std::string> ids;
  for (const auto& asset : page["assets"]) ids.push_back(asset["identity"]["asset_id"]);
  EXPECT_EQ(ids, paris);

  // The cursor is exclusive: after the first of three ids, the second and third remain.
  const nlohmann::json rest = catalog.call("location_assets", {{"filter", {{"placeId", 1}}}, {"after", paris[0]}});
  ASSERT_EQ(rest["assets"].size(), 2U) << rest;
  EXPECT_EQ(rest["assets"][0]["identity"]["asset_id"], paris[1]);

  // With the evidence emptied, the failing call below shows its side effect: four rows, three for
  // Paris and one for Lyon, come back although the call is refused for want of a placeId.
  catalog.sql("DELETE FROM asset_place_evidence");
  EXPECT_EQ(catalog.call("location_assets", {{"filter", {{"countryCode", "FR"}}}}),
            "error: locationAssets requires a stable placeId");
  EXPECT_EQ(catalog.value("SELECT count(*) FROM asset_place_evidence"), "4");  // refreshed first
  // The value is 2 to the 63rd, one above the largest signed 64-bit integer. It passes as a
  // non-negative number and is refused because the database column cannot hold it.
  EXPECT_EQ(catalog.call("location_assets", {{"filter", {{"placeId", 9223372036854775808ULL}}}}),
            "error: asset metadata exceeds the supported database range");
  // Berlin is in the dataset but has no asset, which gives an empty page and no error.
  EXPECT_EQ(catalog.call("location_assets", {{"filter", {{"placeId", 3}}}})["assets"], nlohmann::json::array());
  EXPECT_EQ(catalog.call("location_assets", nlohmann::json::object()),
            "error: Command location_assets is missing its argument `filter`.");
}

}  // namespace
}  // namespace ambrisa::commands

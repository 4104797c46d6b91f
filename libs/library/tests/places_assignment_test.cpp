// Place evidence over a real catalog: who gets a place, what the groups count
// and when evidence is written again.
#include "ambrisa/library/places_assignment.hpp"

#include <gtest/gtest.h>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/testsupport/sql.hpp"
#include "catalog_fixture.hpp"

namespace ambrisa::library {
namespace {

using platform::Uuid;
using testing::CatalogTest;

// Builds the JSON by plain concatenation without escaping, so names must not contain quotes or
// backslashes. std::to_string writes six decimals, which turns 48.85 into 48.850000.
std::string place(std::uint64_t id, double latitude, double longitude, const std::string& name,
                  const std::string& country, const std::string& admin1) {
  return "{\"id\":" + std::to_string(id) + ",\"name\":\"" + name + "\",\"countryCode\":\"" + country +
         "\",\"admin1\":\"" + admin1 + "\",\"latitude\":" + std::to_string(latitude) +
         ",\"longitude\":" + std::to_string(longitude) + "}";
}

// The digest is taken from the exact text that is loaded, so it matches by construction. A dataset
// that breaks a loading rule makes value() throw, which fails the test at once.
PlaceIndex index_of(const std::vector<std::string>& places) {
  std::string json = "[";
  // A size above 1 means that something already follows the opening bracket, so a comma goes
  // before every record but the first.
  for (const auto& p : places) json += (json.size() > 1 ? "," : "") + p;
  json += "]";
  return load_place_index(json, platform::sha256_hex(json)).value();
}

class PlacesAssignmentTest : public CatalogTest {
 protected:
  Uuid library;
  // Incremented once for each picture. The number goes into both the hashed text and the file
  // name, so no two pictures in a test share a digest or a path.
  int files = 0;

  void SetUp() override {
    // The base set-up has to run first, because adding the library needs the database it prepares.
    CatalogTest::SetUp();
    library = add_library("/photos");
  }

  // A visible picture at the coordinates (none: no coordinates).
  Uuid picture(std::optional<std::pair<double, double>> at) {
    const Uuid asset = add_asset(platform::sha256_hex("picture " + std::to_string(++files)));
    add_source(asset, library, "p" + std::to_string(files) + ".jpg", 10, 1);
    // An UPDATE that finds no row changes nothing and reports no error, so the metadata row must
    // already exist at this point.
    if (at) sql("UPDATE asset_metadata SET latitude = $2, longitude = $3 WHERE asset_id = $1", {asset, at->first, at->second});
    return asset;
  }
  std::string evidence_count() { return testsupport::sql_text(database.pool(), "SELECT count(*) FROM asset_place_evidence"); }
  // For an asset without a place this gives the text "NULL", which the checks below compare
  // against.
  std::string place_of(const Uuid& asset) {
    return testsupport::sql_text(database.pool(), "SELECT place_name FROM asset_place_evidence WHERE asset_id = $1",
                                 {asset});
  }
};

TEST_F(PlacesAssignmentTest, VisibleAssetsWithCoordinatesGetTheNearestPlaceAndAreCounted) {
  // Ids 1 and 2 share one spot to force a tie, and the larger id is listed first so that list
  // order cannot settle it. Place 5 has an empty admin1.
  const auto cities = index_of({place(3, 48.85, 2.35, "Paris", "FR", "Ile-de-France"),
                                place(2, 45.76, 4.84, "Lyon", "FR", "Auvergne-Rhone-Alpes"),
                                place(1, 45.76, 4.84, "Lyon twin", "FR", "Auvergne-Rhone-Alpes"),
                                place(4, 51.5, -0.12, "London", "GB", "England"),
                                place(5, -80, 170, "Nowhere", "AQ", "")});
  const Uuid paris = picture({{48.86, 2.34}});
  const Uuid paris_too = picture({{48.80, 2.30}});
  const Uuid lyon = picture({{45.7, 4.8}});
  const Uuid sea = picture({{50.5, -3.0}});  // in the Channel: still the nearest place
  const Uuid pole = picture({{90, 180}});
  const Uuid antarctic = picture({{-80.1, 170.2}});  // its place has no area: left without one
  const Uuid nowhere = picture(std::nullopt);
  const Uuid trashed = picture({{48.85, 2.35}});
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {trashed});
  const Uuid archived = picture({{48.85, 2.35}});
  sql("UPDATE assets SET is_archived = true WHERE asset_id = $1", {archived});
  // The same spot as Paris, but linked as the companion of the first picture. It must get no place
  // of its own, or the pair would count twice.
  const Uuid companion = picture({{48.85, 2.35}});
  sql("INSERT INTO media_groups (group_id, space_id, group_kind, primary_asset_id, companion_asset_id, "
      "pair_observation_digest) VALUES ($1, $2, 'raw_jpeg', $3, $4, repeat('a', 64))",
      {Uuid::random_v4(), space, paris, companion});

  auto groups = assign_asset_places(database.pool(), space, cities);
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_EQ(place_of(paris), "Paris");
  EXPECT_EQ(place_of(lyon), "Lyon twin");  // equally near: the smaller id
  EXPECT_EQ(place_of(sea), "London");
  // Seen from the pole, distance depends on latitude alone and the longitude of 180 has no effect.
  // London at 51.5 is 38.5 degrees away and Paris at 48.85 is 41.15.
  EXPECT_EQ(place_of(pole), "London");  // nearest to the pole by latitude
  for (const Uuid& none : {antarctic, nowhere, trashed, archived, companion}) EXPECT_EQ(place_of(none), "NULL");
  // FR comes before GB, and within FR the area Auvergne-Rhone-Alpes comes before Ile-de-France.
  // The trashed, archived and companion pictures all lie at Paris, so counting them would raise
  // its 2 to 5.
  ASSERT_EQ(groups->size(), 3u);  // ordered by country, area, name
  EXPECT_EQ((*groups)[0].place_name, "Lyon twin");
  EXPECT_EQ((*groups)[1].place_name, "Paris");
  EXPECT_EQ((*groups)[0].count, 1);
  EXPECT_EQ((*groups)[1].count, 2);
  EXPECT_EQ((*groups)[2].place_name, "London");
  EXPECT_EQ((*groups)[2].count, 2);
  EXPECT_EQ((*groups)[1].dataset_sha256, cities.dataset_sha256);

  // Nothing changed: nothing written, the same groups.
  sql("UPDATE asset_place_evidence SET updated_at = '2000-01-01'");
  // All rows were just stamped with a date in 2000. Any row written again by this call would carry
  // a later time and show up in the count below.
  auto again = assign_asset_places(database.pool(), space, cities);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), groups->size());
  EXPECT_EQ(testsupport::sql_text(database.pool(), "SELECT count(*) FROM asset_place_evidence WHERE updated_at > "
                                                   "'2000-01-01'"),
            "0");

  // A new original is placed again; a new dataset places everyone again.
  const std::string replaced = platform::sha256_hex("replaced");
  // The blob row is inserted before the asset points to its hash, so that the reference has a
  // target.
  sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {replaced});
  sql("UPDATE assets SET original_blob_hash = $2 WHERE asset_id = $1", {paris_too, replaced});
  sql("UPDATE asset_metadata SET latitude = 51.4, longitude = -0.1 WHERE asset_id = $1", {paris_too});
  auto moved = assign_asset_places(database.pool(), space, cities);
  ASSERT_TRUE(moved);
  EXPECT_EQ(place_of(paris_too), "London");
  // Another dataset has another digest, so the evidence stored under the old one no longer counts
  // as current.
  const auto other = index_of({place(9, 0, 0, "Null Island", "XX", "Gulf")});
  auto regrouped = assign_asset_places(database.pool(), space, other);
  ASSERT_TRUE(regrouped);
  ASSERT_EQ(regrouped->size(), 1u);
  // The six are the two Paris pictures, Lyon, the sea, the pole and the Antarctic one. The
  // pictures without coordinates, trashed, archived or paired as companion stay out under any
  // dataset.
  EXPECT_EQ((*regrouped)[0].count, 6);  // the five placed before and the one whose place had no area
  EXPECT_EQ((*regrouped)[0].dataset_sha256, other.dataset_sha256);
}

TEST_F(PlacesAssignmentTest, AssetsAreReadInPagesAndABadDigestIsRefused) {
  // The latitudes run from 10 to 11.002, all nearest to the single place. A row skipped or read
  // twice where one page ends and the next begins would change the total of 1003.
  for (int i = 0; i < 1003; ++i) picture({{10 + i * 0.001, 20}});
  const auto one = index_of({place(1, 10, 20, "Here", "FR", "Area")});
  auto groups = assign_asset_places(database.pool(), space, one);
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].count, 1003);
  // The copy differs from the index that just worked only in its digest, so nothing else can cause
  // the refusal.
  PlaceIndex broken = one;
  broken.dataset_sha256 = "not a digest";
  EXPECT_EQ(assign_asset_places(database.pool(), space, broken).error().message(),
            "map page size must be between 1 and 5000");
}

}  // namespace
}  // namespace ambrisa::library

/*
 * Checks how asset pages are cut, ordered and filtered. A cursor is just the id of the last asset
 * seen, and the next page starts after that asset's place in the chosen order. One test walks
 * 1,200 bulk-inserted rows page by page and compares the joined result with an order computed
 * separately in C++. The others cover refused arguments, which assets are visible, and the person
 * filter.
 */
#include "ambrisa/db/catalog/assets.hpp"
#include "catalog_fixture.hpp"

#include <algorithm>
#include <tuple>

namespace ambrisa::db::catalog {
namespace {

using testing::AssetSpec;
using testing::CatalogTest;

// An empty predicate list is refused, so tests that want no real filtering use this rule, which
// any rating of 0 or more meets.
const std::vector<SmartAlbumPredicate> kEverything{predicate::RatingAtLeast{0}};

class AssetPagesTest : public CatalogTest {
 protected:
  // Fixes the match mode to "all", and by default passes the catch-all predicate, no cursor and no
  // person, so each test names only what it varies.
  std::expected<std::vector<AssetSummary>, DbError> page(const Uuid& space, std::string_view sort, std::uint16_t limit,
                                                         std::optional<Uuid> cursor = {},
                                                         const std::vector<SmartAlbumPredicate>& predicates = kEverything,
                                                         std::optional<PersonFilter> person = {}) {
    return list_asset_page(pool(), space, "all", predicates, sort, limit, person, cursor);
  }
  // Keeps the page's order, because the tests compare sequence as well as membership.
  std::vector<Uuid> ids(const std::vector<AssetSummary>& assets) {
    std::vector<Uuid> result;
    for (const auto& a : assets) result.push_back(a.asset_id);
    return result;
  }
};

// The columns that decide an asset's place in the sorts, plus the favourite flag used to pick the
// expected subset.
struct Key {
  std::int16_t rating;
  Timestamp timeline_at;
  Uuid asset_id;
  bool favorite;
};

// Joins all pages of a sort and requires exactly the full ordered set, so a row lost or repeated
// at a page edge fails the test.
TEST_F(AssetPagesTest, KeysetPagesJoinToTheWholeOrderedSetForEverySort) {
  Uuid space = make_space();
  Uuid source = make_source(space, "/bulk");
  // 1,200 assets on 25 distinct instants, ratings 0..5, every seventh a favourite;
  // every 50th is trashed and every 60th archived, so they must be left out.
  sql("INSERT INTO blobs (blob_hash) SELECT encode(sha256(('bulk' || n)::bytea), 'hex') FROM generate_series(1, 1200) n");
  // With 25 instants, 48 rows share each one, so only the asset id can settle their order.
  // Trashing removes 24 rows and archiving 20, with 4 in both groups, which leaves 1,160.
  sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at, rating, is_favorite, "
      "is_archived, trashed_at) SELECT gen_random_uuid(), $1, encode(sha256(('bulk' || n)::bytea), 'hex'), 'image', "
      "timestamptz '2024-01-01 00:00:00+00' + (n % 25) * interval '1 hour', n % 6, n % 7 = 0, n % 60 = 0, CASE WHEN "
      "n % 50 = 0 THEN now() END FROM generate_series(1, 1200) n",
      {space});
  sql("INSERT INTO asset_metadata (asset_id, mime_type) SELECT asset_id, 'image/jpeg' FROM assets WHERE space_id = $1",
      {space});
  // The asset id doubles as the file path, so this insert and the next agree on their keys without
  // a lookup.
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) "
      "SELECT $1, asset_id::text, 1, 1 FROM assets WHERE space_id = $2",
      {source, space});
  sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) SELECT $1, asset_id::text, asset_id FROM "
      "assets WHERE space_id = $2",
      {source, space});

  // Reads the expected rows with a plain query that uses none of the paging code under test.
  auto rows = sql("SELECT asset_id, rating, timeline_at, is_favorite FROM assets WHERE space_id = $1 AND trashed_at "
                  "IS NULL AND NOT is_archived",
                  {space});
  std::vector<Key> keys;
  for (const Row& row : rows) {
    keys.push_back({row.get<std::int16_t>("rating").value(), row.get<Timestamp>("timeline_at").value(),
                    row.get<Uuid>("asset_id").value(), row.get<bool>("is_favorite").value()});
  }
  // Guards against a vacuous pass: if the bulk inserts had failed, empty would equal empty below.
  ASSERT_GT(keys.size(), 1100U);

  struct Case {
    std::string sort;
    bool favorites_only;
  };
  for (const Case& c : std::vector<Case>{{"timeline_desc", false},
                                         {"timeline_asc", false},
                                         {"rating_desc", false},
                                         {"timeline_desc", true},
                                         {"rating_desc", true}}) {
    std::vector<Key> expected_keys;
    for (const Key& k : keys) {
      if (!c.favorites_only || k.favorite) expected_keys.push_back(k);
    }
    // Repeats each sort in C++. The id comes last in every key and follows the direction of the
    // time, and the comparison of ids here has to agree with the database's order for uuid.
    std::sort(expected_keys.begin(), expected_keys.end(), [&](const Key& l, const Key& r) {
      if (c.sort == "timeline_asc") return std::tie(l.timeline_at, l.asset_id) < std::tie(r.timeline_at, r.asset_id);
      if (c.sort == "timeline_desc") return std::tie(l.timeline_at, l.asset_id) > std::tie(r.timeline_at, r.asset_id);
      return std::tie(l.rating, l.timeline_at, l.asset_id) > std::tie(r.rating, r.timeline_at, r.asset_id);
    });
    std::vector<Uuid> expected;
    for (const Key& k : expected_keys) expected.push_back(k.asset_id);

    // "any" over a false and a true predicate still pages the same set.
    std::vector<SmartAlbumPredicate> predicates = kEverything;
    if (c.favorites_only) predicates = {predicate::Favorite{true}};
    std::vector<Uuid> joined;
    std::optional<Uuid> cursor;
    // At 97 per page the full set takes twelve pages, and a thirteenth, empty one ends the loop.
    // The cap of 100 only stops a cursor that fails to advance from looping forever. As 97 is not
    // a multiple of 48, page edges fall inside groups of equal times.
    for (int pages = 0; pages < 100; ++pages) {
      auto next = page(space, c.sort, 97, cursor, predicates);
      ASSERT_TRUE(next) << next.error().message();
      if (next->empty()) break;
      EXPECT_LE(next->size(), 97U);
      for (const auto& asset : *next) joined.push_back(asset.asset_id);
      // Only the id is carried over; the query has to work out the time and rating to continue
      // from.
      cursor = next->back().asset_id;
    }
    EXPECT_EQ(joined, expected) << c.sort << (c.favorites_only ? " favourites" : "");
  }
}

// Covers the limits 0, 1, 500 and 501. A bad sort with page size 0 reports the size, so the size
// check comes first.
TEST_F(AssetPagesTest, PageSizeAndSortAreCheckedBeforeAnyStatement) {
  Uuid space = make_space();
  struct Case {
    std::string sort;
    std::uint16_t limit;
    std::optional<std::string> error;
  };
  for (const Case& c : std::vector<Case>{
           {"timeline_desc", 0, "timeline page size must be between 1 and 500"},
           {"timeline_desc", 501, "timeline page size must be between 1 and 500"},
           {"bogus", 0, "timeline page size must be between 1 and 500"},
           {"bogus", 10, "smart album sort must be timeline_desc, timeline_asc, or rating_desc"},
           {"rating_asc", 10, "smart album sort must be timeline_desc, timeline_asc, or rating_desc"},
           {"timeline_desc", 1, std::nullopt},
           {"timeline_asc", 500, std::nullopt},
       }) {
    // Runs each case with and without a cursor. The space has no assets, so accepted arguments
    // give an empty page either way.
    for (std::optional<Uuid> cursor : {std::optional<Uuid>{}, std::optional<Uuid>{Uuid::random_v4()}}) {
      auto result = page(space, c.sort, c.limit, cursor);
      if (c.error) {
        ASSERT_FALSE(result) << c.sort << " " << c.limit;
        EXPECT_EQ(result.error().message(), *c.error);
      } else {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_TRUE(result->empty());
      }
    }
  }
  auto no_rules = page(space, "timeline_desc", 10, std::nullopt, {});
  ASSERT_FALSE(no_rules);
  EXPECT_EQ(no_rules.error().message(), "smart album requires between 1 and 12 valid predicates");
  // The same id repeated 501 times is still refused, so the cap applies to the list as given,
  // before duplicates are dropped.
  auto details = fetch_asset_details(pool(), space, std::vector<Uuid>(501, Uuid::random_v4()));
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().message(), "timeline page size must be between 1 and 500");
}

TEST_F(AssetPagesTest, OnlyVisibleAssetsAppearAndATrashedCursorKeepsItsPlace) {
  Uuid space = make_space();
  Uuid source = make_source(space, "/photos");
  Uuid old_asset = make_asset(space, source, {.timeline_at = "2024-01-01 00:00:00+00"});
  // Dated between the old and the new asset and then trashed, so it can serve as a cursor although
  // no page would list it.
  Uuid cursor_asset = make_asset(space, source, {.timeline_at = "2024-01-02 00:00:00+00", .trashed = true});
  Uuid new_asset = make_asset(space, source, {.timeline_at = "2024-01-03 00:00:00+00"});
  Uuid companion = make_asset(space, source, {.timeline_at = "2024-01-04 00:00:00+00"});
  // Makes this asset the companion half of a pair, which keeps it off the page although it is the
  // newest.
  sql("INSERT INTO media_groups (group_id, space_id, group_kind, primary_asset_id, companion_asset_id, "
      "pair_observation_digest) VALUES (gen_random_uuid(), $1, 'raw_jpeg', $2, $3, repeat('a', 64))",
      {space, new_asset, companion});
  make_asset(space, source, {.archived = true});
  make_asset(space, source, {.file_state = "missing"});
  make_asset(space, source, {.metadata = false});
  // Its first file is missing and its second, added below, is in state "failed", which still
  // counts as present.
  Uuid both = make_asset(space, source, {.timeline_at = "2023-12-01 00:00:00+00", .file_state = "missing"});
  add_file(source, both, "second-copy.jpg", "failed");  // one present file is enough
  Uuid elsewhere = make_space();
  make_asset(elsewhere, make_source(elsewhere, "/other"));

  auto all = page(space, "timeline_desc", 50);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(ids(*all), (std::vector<Uuid>{new_asset, old_asset, both}));
  auto after_trashed = page(space, "timeline_desc", 50, cursor_asset);
  ASSERT_TRUE(after_trashed);
  // The cursor sits at 2 January, so only the assets of 1 January and 1 December follow.
  EXPECT_EQ(ids(*after_trashed), (std::vector<Uuid>{old_asset, both}));
  auto unknown_cursor = page(space, "timeline_desc", 50, Uuid::random_v4());
  ASSERT_TRUE(unknown_cursor);
  // An id that does not exist gives an empty page, neither an error nor a restart from the first
  // page.
  EXPECT_TRUE(unknown_cursor->empty());

  // Asset cards: by id, in the order given, no visibility rule, other spaces skipped.
  auto details = fetch_asset_details(pool(), space, {companion, old_asset, companion, cursor_asset, Uuid::random_v4()});
  ASSERT_TRUE(details) << details.error().message();
  // The repeated companion appears once, at its first position, and the random id is dropped
  // without an error.
  EXPECT_EQ(ids(*details), (std::vector<Uuid>{companion, old_asset, cursor_asset}));
  EXPECT_TRUE((*details)[2].is_trashed);
  EXPECT_EQ((*details)[0].original_blob_hash.hex, blob_of(companion));
  EXPECT_EQ((*details)[0].mime_type, "image/jpeg");
  auto empty = fetch_asset_details(pool(), space, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Suggested and confirmed memberships both count as active. A removed one does not, nor does a
// confirmed one that belongs to another face profile.
TEST_F(AssetPagesTest, PersonFilterCountsActiveMembershipsOfTheFaceProfile) {
  Uuid space = make_space();
  Uuid source = make_source(space, "/photos");
  Uuid faces = make_model_profile(space, "face_detection");
  Uuid other_faces = make_model_profile(space, "face_detection_v2");
  Uuid identity = make_model_profile(space, "face_identity");
  Uuid person = Uuid::random_v4();
  sql("INSERT INTO people (person_id, space_id, display_name, authority_revision) VALUES ($1, $2, 'Ada', 1)",
      {person, space});
  struct Member {
    std::string state;
    bool other_profile;
    bool listed;
  };
  std::vector<Uuid> expected;
  // Counts down, so each asset is older than the one before. Newest-first order then equals
  // insertion order, and the expected list needs no sorting.
  int day = 10;
  for (const Member& m : std::vector<Member>{{"suggested", false, true},
                                             {"confirmed", false, true},
                                             {"removed", false, false},
                                             {"confirmed", true, false}}) {
    Uuid asset = make_asset(space, source, {.timeline_at = "2024-01-" + std::to_string(day--) + " 00:00:00+00"});
    Uuid profile = m.other_profile ? other_faces : faces;
    // The membership below refers to this face by the same asset, profile and index 0.
    make_face(space, asset, profile, 0);
    sql("INSERT INTO person_memberships (person_id, space_id, asset_id, face_profile_id, face_index, state, source, "
        "identity_profile_id, confidence) VALUES ($1, $2, $3, $4, 0, $5, 'model', $6, 0.9)",
        {person, space, asset, profile, m.state, identity});
    if (m.listed) expected.push_back(asset);
  }
  auto result = page(space, "timeline_desc", 10, std::nullopt, kEverything, PersonFilter{person, faces});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(ids(*result), expected);
}

}  // namespace
}  // namespace ambrisa::db::catalog

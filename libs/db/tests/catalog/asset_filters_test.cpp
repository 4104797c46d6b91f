/*
 * Checks the SQL written for smart album predicates, library views and gallery sorts, and then
 * what those predicates select from real rows. The plain tests compare generated text and
 * placeholder numbers and need no database. The fixture tests fill one space with assets that
 * mostly differ in a single trait, run a predicate through the asset page query and compare the
 * names that come back. Text values have to reach the database as bound parameters, which both
 * kinds of test check from their own side.
 */
#include "ambrisa/db/catalog/assets.hpp"
#include "catalog_fixture.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace ambrisa::db::catalog {
namespace {

using namespace std::chrono_literals;
using testing::AssetSpec;
using testing::CatalogTest;

// Widens a whole day plus an optional hour to the microsecond Timestamp that the predicates take.
Timestamp at(std::chrono::sys_days day, std::chrono::hours hour = 0h) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(day + hour);
}

// Pins the exact SQL of each fragment together with its bound values. Text cases also show the
// trimming, which covers tabs, the no-break space and the ideographic space as well as plain
// blanks.
TEST(PushAssetFilters, WritesOneFragmentPerKindWithNumberedPlaceholders) {
  using namespace std::chrono;
  struct Case {
    SmartAlbumPredicate predicate;
    std::string sql;
    std::vector<std::optional<std::string>> text_values;  // absent: a non-text value
  };
  const Uuid tag = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  const std::vector<Case> cases{
      {predicate::Favorite{true}, "a.is_favorite = $2", {std::nullopt}},
      {predicate::RatingAtLeast{3}, "a.rating >= $2", {std::nullopt}},
      {predicate::PickState{"picked"}, "a.pick_state = $2", {"picked"}},
      {predicate::ColorLabel{" red\t"}, "a.color_label = $2", {"red"}},
      {predicate::MediaKind{"video"}, "a.media_kind = $2", {"video"}},
      {predicate::Tag{tag},
       "EXISTS (SELECT 1 FROM tags root JOIN tags child ON child.space_id = root.space_id AND (child.path = root.path "
       "OR left(child.path, length(root.path) + 1) = root.path || '/') JOIN asset_tags member ON member.tag_id = "
       "child.tag_id WHERE root.space_id = a.space_id AND root.tag_id = $2 AND member.asset_id = a.asset_id)",
       {std::nullopt}},
      {predicate::CameraMake{"\u00a0Canon "}, "lower(coalesce(m.camera_make, '')) = lower($2)", {"Canon"}},
      {predicate::CameraModel{"R5"}, "lower(coalesce(m.camera_model, '')) = lower($2)", {"R5"}},
      {predicate::LensModel{" RF 50mm\u3000"}, "lower(coalesce(m.lens_model, '')) = lower($2)", {"RF 50mm"}},
      {predicate::IsoRange{100, 800}, "(m.iso >= $2 AND m.iso <= $3)", {std::nullopt, std::nullopt}},
      {predicate::IsoRange{std::nullopt, 400}, "(m.iso <= $2)", {std::nullopt}},
      {predicate::IsoRange{100, std::nullopt}, "(m.iso >= $2)", {std::nullopt}},
      {predicate::CapturedBetween{at(2024y / 1 / 1), at(2024y / 2 / 1)},
       "(a.timeline_at >= $2 AND a.timeline_at < $3)",
       {std::nullopt, std::nullopt}},
      {predicate::CapturedBetween{std::nullopt, at(2024y / 2 / 1)}, "(a.timeline_at < $2)", {std::nullopt}},
      {predicate::HasLocation{true}, "(m.latitude IS NOT NULL AND m.longitude IS NOT NULL)", {}},
      {predicate::HasLocation{false}, "(m.latitude IS NULL OR m.longitude IS NULL)", {}},
      {predicate::MetadataText{" rome "},
       "(m.search_vector @@ websearch_to_tsquery('simple', $2) OR EXISTS (SELECT 1 FROM asset_tags filter_member "
       "JOIN tags filter_tag ON filter_tag.tag_id = filter_member.tag_id WHERE filter_member.asset_id = a.asset_id "
       "AND to_tsvector('simple', replace(filter_tag.path, '/', ' ')) @@ websearch_to_tsquery('simple', $3)))",
       {"rome", "rome"}},
  };
  for (const Case& c : cases) {
    QueryBuilder builder("WHERE a.space_id = ");
    // The space takes $1 first, so a fragment that started its own numbering at $1 instead of
    // carrying on at $2 would fail here.
    builder.bind(Uuid::random_v4()).push(" AND ");
    push_asset_filters(builder, c.predicate);
    EXPECT_EQ(builder.sql(), "WHERE a.space_id = $1 AND " + c.sql);
    // This has to be an ASSERT, because the loop below indexes the parameters by the expected
    // count. One is added for the space.
    ASSERT_EQ(builder.params().size(), 1 + c.text_values.size()) << c.sql;
    for (std::size_t i = 0; i < c.text_values.size(); ++i) {
      const Param& param = builder.params()[i + 1];
      if (c.text_values[i]) {
        // Text goes out with type id 0, which leaves the server to infer the type; the other
        // values must name theirs.
        EXPECT_EQ(param.type(), 0U) << c.sql;
        EXPECT_EQ(param.value(), c.text_values[i]) << c.sql;
      } else {
        EXPECT_NE(param.type(), 0U) << c.sql;
      }
    }
  }
}

// Builds a query with every optional part present, so that predicates, person filter, cursor and
// limit all add parameters, and checks that text order and binding order agree for each sort.
TEST(AssetPageQuery, NumbersEveryPlaceholderInOrderOfAppearance) {
  using namespace std::chrono;
  const std::vector<SmartAlbumPredicate> predicates{
      predicate::MetadataText{"rome"}, predicate::IsoRange{100, 800},
      predicate::CapturedBetween{at(2024y / 1 / 1), at(2024y / 2 / 1)}, predicate::HasLocation{true},
      predicate::CameraMake{"canon"}};
  for (std::string_view sort : {"timeline_desc", "timeline_asc", "rating_desc"}) {
    auto query = asset_page_query(Uuid::random_v4(), "any", predicates, sort, 50,
                                  PersonFilter{Uuid::random_v4(), Uuid::random_v4()}, Uuid::random_v4());
    ASSERT_TRUE(query);
    std::vector<int> seen;
    const std::string& text = query->sql();
    // stoi stops at the first character that is not a digit, so "$12)" yields 12. Each '$' in the
    // text is taken as a placeholder.
    for (std::size_t at_dollar = text.find('$'); at_dollar != std::string::npos; at_dollar = text.find('$', at_dollar + 1)) {
      seen.push_back(std::stoi(text.substr(at_dollar + 1)));
    }
    std::vector<int> expected(query->params().size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i + 1);
    // Equality with 1, 2, 3 and so on rules out gaps, swaps and a number used twice.
    EXPECT_EQ(seen, expected) << sort;
    // space, 2 + 2 + 2 + 0 + 1 predicate values, person and profile, cursor space and id, limit.
    EXPECT_EQ(query->params().size(), 13U);
    // The range follows the text predicate in the list, so an OR right before it shows that "any"
    // joined the two.
    EXPECT_NE(text.find(" OR (m.iso >= "), std::string::npos);
  }
}

// Gives every test a fresh space with thirteen named, visible assets and two hidden ones. The
// hidden pair are favourites and have no name, so a query that wrongly lets them through reports
// "?" instead of passing unnoticed.
class AssetFiltersTest : public CatalogTest {
 protected:
  void SetUp() override {
    space = make_space();
    source = make_source(space, "/photos");
    // Files the new asset's id under its label, so that tests can compare readable names instead
    // of random ids.
    auto add = [&](const std::string& name, AssetSpec spec) { names[make_asset(space, source, spec)] = name; };
    add("plain", {});
    add("favorite", {.favorite = true});
    add("rated4", {.rating = 4});
    add("picked", {.pick_state = "picked"});
    add("red", {.color_label = "red"});
    add("video", {.media_kind = "video", .mime_type = "video/mp4"});
    add("canon", {.camera_make = "Canon", .camera_model = "EOS R5", .lens_model = "RF 50mm"});
    add("iso400", {.iso = 400});
    add("iso800", {.iso = 800});
    add("january", {.timeline_at = "2024-01-01 00:00:00+00"});
    add("february", {.timeline_at = "2024-02-01 00:00:00+00"});
    add("located", {.latitude = 41.9, .longitude = 12.5});
    // Stores SQL-like text as a real camera make, so that a search for the same text has one true
    // match.
    add("hostile", {.camera_make = "x'); DROP TABLE assets; --"});
    // Never visible: no metadata, its only file missing.
    make_asset(space, source, {.metadata = false, .favorite = true});
    make_asset(space, source, {.favorite = true, .file_state = "missing"});
  }

  // Inserts only the given path and no parent rows, so "Trips/Rome" belongs under "Trips" through
  // its text alone.
  Uuid tag(const std::string& path) {
    Uuid id = Uuid::random_v4();
    sql("INSERT INTO tags (tag_id, space_id, path) VALUES ($1, $2, $3)", {id, space, path});
    return id;
  }
  // Looks the label up by scanning the map's values. A misspelt name inserts nothing and raises no
  // error, so it would only show up as a missing match later.
  void tag_asset(const std::string& name, const Uuid& tag_id) {
    for (const auto& [id, n] : names) {
      if (n == name) sql("INSERT INTO asset_tags (asset_id, tag_id) VALUES ($1, $2)", {id, tag_id});
    }
  }

  // Returns the labels of the assets that one page query selects. The limit of 500 is the largest
  // page size accepted and far above the fifteen rows here, so a single page holds the whole
  // answer. A failed query is recorded as a test failure and gives an empty set.
  std::set<std::string> matching(const std::vector<SmartAlbumPredicate>& predicates, const std::string& mode = "all") {
    auto page = list_asset_page(pool(), space, mode, predicates, "timeline_desc", 500, std::nullopt, std::nullopt);
    EXPECT_TRUE(page) << page.error().message();
    std::set<std::string> result;
    if (page) {
      for (const auto& asset : *page) result.insert(names.contains(asset.asset_id) ? names[asset.asset_id] : "?");
    }
    return result;
  }

  Uuid space;
  Uuid source;
  // Maps asset id to label for the visible assets only; its size serves as the expected count in
  // several tests.
  std::map<Uuid, std::string> names;
};

TEST_F(AssetFiltersTest, EachPredicateKindSelectsItsAssets) {
  using namespace std::chrono;
  // Covers the subtree rule: "Trips/Rome" starts with "Trips/" and so counts as inside it, while
  // "Tripsmore" shares the letters but not the slash and must stay out.
  Uuid trips = tag("Trips");
  tag_asset("plain", trips);
  tag_asset("red", tag("Trips/Rome"));
  tag_asset("picked", tag("Tripsmore"));
  struct Case {
    SmartAlbumPredicate predicate;
    std::set<std::string> expected;
  };
  // The boundary cases matter most here. Both ISO limits are inclusive, so 400 to 800 finds both
  // ISO assets, while the end of a capture range is exclusive, so the asset dated exactly 1
  // February is left out. "rome" occurs only in a tag path, which shows that the text search reads
  // tags too.
  const std::vector<Case> cases{
      {predicate::Favorite{true}, {"favorite"}},
      {predicate::RatingAtLeast{4}, {"rated4"}},
      {predicate::PickState{"picked"}, {"picked"}},
      {predicate::ColorLabel{"  red "}, {"red"}},
      {predicate::MediaKind{"video"}, {"video"}},
      {predicate::Tag{trips}, {"plain", "red"}},
      {predicate::CameraMake{"canon"}, {"canon"}},
      {predicate::CameraModel{"eos r5"}, {"canon"}},
      {predicate::LensModel{"RF 50MM"}, {"canon"}},
      {predicate::IsoRange{std::nullopt, 400}, {"iso400"}},
      {predicate::IsoRange{400, 800}, {"iso400", "iso800"}},
      {predicate::CapturedBetween{at(2024y / 1 / 1), at(2024y / 2 / 1)}, {"january"}},
      {predicate::HasLocation{true}, {"located"}},
      {predicate::MetadataText{"canon"}, {"canon"}},
      {predicate::MetadataText{"rome"}, {"red"}},
      {predicate::MetadataText{"video/mp4"}, {"video"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matching({c.predicate}), c.expected) << c.predicate.index();
  }
  // Only "located" has coordinates, so the negated form must return the other twelve of the
  // thirteen named assets.
  EXPECT_EQ(matching({predicate::HasLocation{false}}).size(), names.size() - 1);
}

// No asset is both a favourite and rated 4, so AND gives nothing and OR gives both. The mode is
// compared case-sensitively: "ALL" is not "all" and therefore joins with OR.
TEST_F(AssetFiltersTest, MatchModeAllJoinsWithAndAnythingElseWithOr) {
  const std::vector<SmartAlbumPredicate> both{predicate::Favorite{true}, predicate::RatingAtLeast{4}};
  EXPECT_EQ(matching(both, "all"), std::set<std::string>{});
  EXPECT_EQ(matching(both, "any"), (std::set<std::string>{"favorite", "rated4"}));
  EXPECT_EQ(matching(both, "ALL"), (std::set<std::string>{"favorite", "rated4"}));
}

// Sends quotes, comment marks, a backslash and a placeholder look-alike through each text
// predicate. Spliced into the SQL, they would break the statement or widen the match; as bound
// values they can only equal stored text.
TEST_F(AssetFiltersTest, HostileTextIsMatchedAsData) {
  const std::string hostile = "x'); DROP TABLE assets; --";
  const std::vector<std::string> texts{hostile, "' OR '1'='1", "$1", "\\' OR 1=1 --", "Robert'); --", "a\"b"};
  for (const std::string& text : texts) {
    const std::vector<SmartAlbumPredicate> predicates{
        predicate::PickState{text},   predicate::ColorLabel{text}, predicate::MediaKind{text},
        predicate::CameraMake{text},  predicate::CameraModel{text}, predicate::LensModel{text},
        predicate::MetadataText{text}};
    for (const auto& p : predicates) {
      std::set<std::string> found = matching({p});
      // The make holds the hostile text itself; the word search finds its words in it too.
      bool make_matches = (std::holds_alternative<predicate::CameraMake>(p) ||
                           std::holds_alternative<predicate::MetadataText>(p)) &&
                          text == hostile;
      EXPECT_EQ(found, make_matches ? std::set<std::string>{"hostile"} : std::set<std::string>{})
          << text << " kind " << p.index();
    }
  }
  // The table still exists and holds all fifteen rows: thirteen named and two hidden.
  EXPECT_EQ(count("SELECT count(*) FROM assets"), static_cast<std::int64_t>(names.size() + 2));
}

// Runs each view's fragment in a real statement, since only the server can tell whether its
// columns and syntax are valid.
TEST_F(AssetFiltersTest, ViewPredicatesAreValidSqlAndUnknownViewsAreRefused) {
  for (std::string_view view : {"timeline", "favorites", "rated", "picks", "rejects", "archive", "trash", "problems",
                                "quality"}) {
    auto predicate_sql = asset_view_predicate(view);
    ASSERT_TRUE(predicate_sql) << view;
    std::int64_t n = count(std::string("SELECT count(*) FROM assets a WHERE a.space_id = $1 AND ") +
                               std::string(*predicate_sql),
                           {space});
    // The count itself does not matter here; the helper returns -1 when the statement fails.
    EXPECT_GE(n, 0) << view;
  }
  // Three, not one: the view fragment alone does not look at metadata or files, so the two hidden
  // favourites count as well.
  EXPECT_EQ(count(std::string("SELECT count(*) FROM assets a WHERE a.space_id = $1 AND ") +
                      std::string(*asset_view_predicate("favorites")),
                  {space}),
            3);
  // View names are case-sensitive, so a capital letter is enough for a refusal.
  auto unknown = asset_view_predicate("Timeline");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown library collection");
}

// Checks the fixed mapping from field and direction to SQL. The comparator follows the direction:
// rows after the cursor are smaller when descending and larger when ascending. Directions in
// capitals and unknown fields are refused.
TEST(GallerySortSql, MapsFieldAndDirectionOrRefuses) {
  struct Case {
    std::string field, direction;
    std::optional<std::string> expression;  // absent: refused
    std::string comparator;
  };
  for (const Case& c : std::vector<Case>{
           {"captured", "desc", "gallery_sort_at", "<"},
           {"dimensions", "asc", "COALESCE(pixel_width::bigint*pixel_height::bigint,0)", ">"},
           {"name", "asc", "COALESCE(lower(gallery_name),'') COLLATE \"C\"", ">"},
           {"random", "desc", "gallery_random COLLATE \"C\"", "<"},
           {"captured", "ASC", std::nullopt, ""},
           {"colour", "asc", std::nullopt, ""},
       }) {
    auto sort = gallery_sort_sql(GallerySort{c.field, c.direction, "seed"});
    if (!c.expression) {
      ASSERT_FALSE(sort) << c.field;
      EXPECT_EQ(sort.error().message(), "smart album sort must be timeline_desc, timeline_asc, or rating_desc");
      continue;
    }
    ASSERT_TRUE(sort) << c.field;
    EXPECT_EQ(sort->sort_expression, *c.expression);
    EXPECT_EQ(sort->comparator, c.comparator);
  }
  auto dimensions = gallery_sort_sql(GallerySort{"dimensions", "asc", ""});
  // One absent side is enough to count as missing, although the sort expression would turn the
  // absent product into 0.
  EXPECT_EQ(dimensions->missing_test, "pixel_width IS NULL OR pixel_height IS NULL");
  EXPECT_EQ(dimensions->direction, "ASC");
}

}  // namespace
}  // namespace ambrisa::db::catalog

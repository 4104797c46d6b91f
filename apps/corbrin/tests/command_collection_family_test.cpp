// The collection family end to end: requests through the server's command
// endpoint over a real catalog, answered as a table of statuses and replies.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "ambrisa/commands/collection_family.hpp"
#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

class CollectionFamily : public testing::CommandTest {
 protected:
  // Reduces a page to its asset ids in reply order, so that one comparison checks membership,
  // order and repeats.
  std::vector<std::string> ids(const nlohmann::json& page) {
    std::vector<std::string> out;
    for (const auto& asset : page) out.push_back(asset["identity"]["asset_id"].get<std::string>());
    return out;
  }
};

TEST_F(CollectionFamily, RequestsAndAnswers) {
  const Uuid source = make_source(scratch_);
  // a newest ... d oldest; b archived, c trashed; e's only file is missing.
  const std::string a = make_asset(source, {.timeline_at = "2024-05-04 12:00:00+00"}).to_string();
  // The assets are one day apart, so the timeline order is a, b, c, d, e without ties. Being
  // archived, b separates two kinds of listing: album and tag pages keep it, smart albums and
  // filters leave it out.
  const std::string b = make_asset(source, {.timeline_at = "2024-05-03 12:00:00+00", .archived = true}).to_string();
  const std::string c = make_asset(source, {.timeline_at = "2024-05-02 12:00:00+00"}).to_string();
  const std::string d = make_asset(source, {.timeline_at = "2024-05-01 12:00:00+00"}).to_string();
  const std::string e =
      make_asset(source, {.timeline_at = "2024-04-30 12:00:00+00", .file_state = "missing"}).to_string();
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {*Uuid::parse(c)});
  // The ids are passed as one PostgreSQL array literal and cast to uuid[]. Both assets get rating
  // 4, so sorting by rating leaves a tie, and the expected page then has the newer a before d.
  sql("UPDATE assets SET is_favorite = true, rating = 4 WHERE asset_id = ANY($1::uuid[])", {"{" + a + "," + d + "}"});

  const std::string trip = call("create_album", {{"title", "Trip"}}).get<std::string>();
  const std::string home = call("create_album", {{"title", "home"}}).get<std::string>();
  // The order of adding differs from the timeline, so an album page (b, a, d) cannot be confused
  // with one sorted by date (a, b, d). All five are accepted as members, including the trashed c
  // and the e without a file. Although hidden, c keeps its place and still works as a cursor: the
  // page after c is b, a, d.
  ASSERT_EQ(call("add_assets_to_album", {{"albumId", trip}, {"assetIds", {c, b, a, d, e}}}), 5);
  const std::string trips = call("create_tag", {{"path", "Trips"}}).get<std::string>();
  const std::string rome = call("create_tag", {{"path", "Trips/Rome"}}).get<std::string>();
  // Tripsy begins with the same letters as Trips but is not below it. Its count of 0 later shows
  // that a subtree is matched by path segment and not by plain prefix.
  call("create_tag", {{"path", "Tripsy"}});
  ASSERT_EQ(call("add_assets_to_tag", {{"tagId", trips}, {"assetIds", {a}}}), 1);
  // Here a carries both the parent tag and the child tag, so counts and pages for Trips must list
  // it once: a, b and d make 3, not 4.
  ASSERT_EQ(call("add_assets_to_tag", {{"tagId", rome}, {"assetIds", {a, d, b}}}), 3);
  const nlohmann::json favourites = {{{"kind", "favorite"}, {"value", true}}};
  // The ascending sort makes this album list d before a, the reverse of the other listings by
  // date.
  const std::string smart = call("create_smart_album", {{"title", "Best"},
                                                         {"matchMode", "all"},
                                                         {"predicates", favourites},
                                                         {"sortOrder", "timeline_asc"}})
                                .get<std::string>();
  // Another space's album and tag behave as unknown ones.
  const Uuid other_space = Uuid::random_v4();
  sql("INSERT INTO spaces (space_id) VALUES ($1)", {other_space});
  const Uuid foreign_album = Uuid::random_v4();
  sql("INSERT INTO albums (album_id, space_id, title) VALUES ($1, $2, 'Theirs')", {foreign_album, other_space});
  // The foreign album really contains a, so its empty page comes from the album belonging to
  // another space and not from a lack of members.
  sql("INSERT INTO album_assets (album_id, asset_id, position) VALUES ($1, $2, 0)", {foreign_album, *Uuid::parse(a)});
  const Uuid foreign_tag = Uuid::random_v4();
  // The path is the same as that of the local tag, so a lookup that ignored the space would show a
  // fourth tag in the listing.
  sql("INSERT INTO tags (tag_id, space_id, path) VALUES ($1, $2, 'Trips')", {foreign_tag, other_space});

  using Check = std::function<void(const nlohmann::json&)>;
  // The check receives the parsed reply, which lets one table mix exact errors, ordered pages and
  // free-form checks.
  struct Case {
    std::string operation;
    std::string body;
    long status;
    Check check;
  };
  // The strings are captured by value because the returned check runs long after this call has
  // ended.
  auto error = [](std::string code, std::string message) {
    return [code, message](const nlohmann::json& reply) {
      EXPECT_EQ(reply["error"]["code"], code);
      EXPECT_EQ(reply["error"]["message"], message);
    };
  };
  // An empty list expects an empty page, which is how unknown or foreign albums and tags answer,
  // as opposed to an error.
  auto page = [this](std::vector<std::string> expected) {
    return [this, expected](const nlohmann::json& reply) { EXPECT_EQ(ids(reply), expected); };
  };
  // Iterating a json object gives its keys in ascending order, so this list has to stay
  // alphabetical to match.
  const nlohmann::json album_keys = {"albumId", "coverAssetId", "itemCount", "title", "updatedAt"};
  // The cases only read, so none depends on an earlier one. Searches adjust a limit that is out of
  // range: 0 still returns one row and 9000 is accepted. Album pages refuse instead: 500 is served
  // and 501 fails. Malformed input gives 400, while requests refused by the catalog, such as an
  // unknown smart album or matchMode in capitals, give 500 with a general message. Leaving out
  // predicates gives 500, but an explicit null gives 400.
  const Case cases[] = {
      // Listings.
      {"albums", "[]", 200,
       [&](const nlohmann::json& r) {
         // A fatal check inside a lambda leaves only that lambda, so the loop goes on with the
         // next case.
         ASSERT_EQ(r.size(), 2u);
         // Last changed first: Trip got members after home was made.
         EXPECT_EQ(r[0]["albumId"], trip);
         EXPECT_EQ(r[0]["itemCount"], 3);  // a, b (archived) and d; c trashed, e missing
         // The cover is the first visible member in album order: c comes earlier but is in the
         // trash, and b qualifies although it is archived.
         EXPECT_EQ(r[0]["coverAssetId"], b);
         EXPECT_EQ(r[1]["coverAssetId"], nullptr);
         nlohmann::json keys = nlohmann::json::array();
         for (auto it = r[0].begin(); it != r[0].end(); ++it) keys.push_back(it.key());
         EXPECT_EQ(keys, album_keys);
       }},
      {"search_albums", R"({"query":"  "})", 200, [](const nlohmann::json& r) { EXPECT_EQ(r.size(), 2u); }},
      {"search_albums", R"({"query":"HOM","limit":0})", 200,
       [&](const nlohmann::json& r) {
         // The search ignores case, and the limit of 0 does not empty the result.
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0]["albumId"], home);
       }},
      {"search_albums", R"({"query":"_","limit":9000})", 200, [](const nlohmann::json& r) { EXPECT_EQ(r.size(), 2u); }},
      {"search_albums", "{}", 400, error("invalid_request", "query is required")},
      {"search_albums", R"({"query":null})", 400, error("invalid_request", "query is required")},
      {"tags", "42", 200,
       [&](const nlohmann::json& r) {
         ASSERT_EQ(r.size(), 3u);
         std::map<std::string, nlohmann::json> by_path;
         // Collecting the tags by path keeps the test independent of the order in which they are
         // listed.
         for (const auto& tag : r) by_path[tag["path"].get<std::string>()] = tag;
         EXPECT_EQ(by_path["Trips"]["itemCount"], 3);  // a once, d and b through Trips/Rome
         // The cover is the newest asset of the subtree, since a is newer than b and d.
         EXPECT_EQ(by_path["Trips"]["coverAssetId"], a);
         EXPECT_EQ(by_path["Trips/Rome"]["itemCount"], 3);
         EXPECT_EQ(by_path["Tripsy"]["itemCount"], 0);
         EXPECT_EQ(by_path["Tripsy"]["coverAssetId"], nullptr);
       }},
      {"search_tags", R"({"query":"rome"})", 200,
       [&](const nlohmann::json& r) {
         ASSERT_EQ(r.size(), 1u);
         // The query matches inside the full path Trips/Rome, not only at its start, and ignores
         // case.
         EXPECT_EQ(r[0]["tagId"], rome);
       }},
      {"search_tags", R"({"query":"trip","limit":0})", 200, [](const nlohmann::json& r) { EXPECT_EQ(r.size(), 1u); }},
      {"search_tags", R"({"query":"trip","limit":-1})", 400,
       error("invalid_request", "limit must be an unsigned 16-bit integer")},
      {"smart_albums", "null", 200,
       [&](const nlohmann::json& r) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0]["smartAlbumId"], smart);
         // The predicates come back in the same form in which they were given on creation.
         EXPECT_EQ(r[0]["predicates"], favourites);
         EXPECT_EQ(r[0]["sortOrder"], "timeline_asc");
       }},
      // Album pages in album order, archived members kept, the cursor continuing behind a member.
      {"album_assets", nlohmann::json{{"albumId", trip}}.dump(), 200, page({b, a, d})},
      {"album_assets", nlohmann::json{{"albumId", trip}, {"after", b}, {"limit", 1}}.dump(), 200, page({a})},
      {"album_assets", nlohmann::json{{"albumId", trip}, {"after", c}}.dump(), 200, page({b, a, d})},
      {"album_assets", nlohmann::json{{"albumId", trip}, {"after", Uuid::random_v4().to_string()}}.dump(), 200,
       page({})},
      {"album_assets", nlohmann::json{{"albumId", foreign_album.to_string()}}.dump(), 200, page({})},
      {"album_assets", nlohmann::json{{"albumId", trip}, {"limit", 501}}.dump(), 500,
       error("catalog_error", "catalog operation failed")},
      {"album_assets", nlohmann::json{{"albumId", trip}, {"limit", 500}}.dump(), 200, page({b, a, d})},
      {"album_assets", "[]", 400, error("invalid_request", "command input must be an object")},
      {"album_assets", R"({"albumId":"12"})", 400, error("invalid_request", "albumId must be a UUID")},
      // Tag pages: the subtree, newest first, each asset once.
      {"tag_assets", nlohmann::json{{"tagId", trips}}.dump(), 200, page({a, b, d})},
      {"tag_assets", nlohmann::json{{"tagId", trips}, {"after", a}}.dump(), 200, page({b, d})},
      {"tag_assets", nlohmann::json{{"tagId", rome}, {"limit", 1}}.dump(), 200, page({a})},
      {"tag_assets", nlohmann::json{{"tagId", foreign_tag.to_string()}}.dump(), 200, page({})},
      {"tag_assets", "{}", 400, error("invalid_request", "tagId is required")},
      // Smart albums and filters: archived assets never listed.
      {"smart_album_assets", nlohmann::json{{"smartAlbumId", smart}}.dump(), 200, page({d, a})},
      {"smart_album_assets", nlohmann::json{{"smartAlbumId", Uuid::random_v4().to_string()}}.dump(), 500,
       error("catalog_error", "catalog operation failed")},
      {"filter_assets",
       nlohmann::json{{"predicates", {{{"kind", "rating_at_least"}, {"value", 4}}}},
                      {"matchMode", "all"},
                      {"sortOrder", "rating_desc"}}
           .dump(),
       200, page({a, d})},
      {"filter_assets",
       nlohmann::json{{"predicates", {{{"kind", "tag"}, {"tagId", trips}}}}, {"matchMode", "any"},
                      {"sortOrder", "timeline_desc"}}
           .dump(),
       200, page({a, d})},
      {"filter_assets",
       nlohmann::json{{"predicates", {{{"kind", "tag"}, {"tagId", foreign_tag.to_string()}}}}, {"matchMode", "all"},
                      {"sortOrder", "timeline_desc"}}
           .dump(),
       500, error("catalog_error", "catalog operation failed")},
      {"filter_assets", R"({"matchMode":"all","sortOrder":"timeline_desc"})", 500,
       error("catalog_error", "catalog operation failed")},
      {"filter_assets", R"({"predicates":null,"matchMode":"all","sortOrder":"timeline_desc"})", 400,
       [](const nlohmann::json& r) {
         EXPECT_EQ(r["error"]["code"], "invalid_request");
         // Only the beginning is compared, so the detail after the colon may change without
         // breaking the test.
         EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("predicates are invalid: "));
       }},
      {"filter_assets",
       nlohmann::json{{"predicates", favourites}, {"matchMode", "ALL"}, {"sortOrder", "timeline_desc"}}.dump(), 500,
       error("catalog_error", "catalog operation failed")},
      {"filter_person_assets",
       nlohmann::json{{"predicates", favourites}, {"matchMode", "all"}, {"sortOrder", "timeline_desc"}}.dump(), 400,
       error("invalid_request", "personId is required")},
      {"filter_person_assets",
       nlohmann::json{{"predicates", favourites},
                      {"personId", Uuid::random_v4().to_string()},
                      {"matchMode", "all"},
                      {"sortOrder", "timeline_desc"}}
           .dump(),
       200, page({})},
      // Exact names only; names of the table not served yet are unsupported.
      {"Albums", "{}", 404, error("unknown_operation", "unsupported operation: Albums")},
      {"duplicate_groups", "{}", 404, error("unknown_operation", "unsupported operation: duplicate_groups")},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& one : cases) {
    // The checks are shared lambdas, so a failure inside one would not say which case it came
    // from; the trace adds the operation and its body.
    SCOPED_TRACE(one.operation + " " + one.body);
    auto response = post(one.operation, one.body);
    EXPECT_EQ(response.status, one.status) << response.body;
    auto reply = nlohmann::json::parse(response.body, nullptr, false);
    // The check indexes into the reply, so it must not run on a body that could not be parsed.
    ASSERT_FALSE(reply.is_discarded()) << response.body;
    one.check(reply);
  }
  // The capture covers the whole table, and the album page with limit 501 is the case that logs
  // the text searched for below. Its client saw only the general catalog error.
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The catalog's own message reaches the log only.
  EXPECT_NE(log.find("corbrin catalog command failed: timeline page size must be between 1 and 500"),
            std::string::npos)
      << log;
}

// Works on the table and its dispatcher directly, without a server. The two totals need updating
// whenever an entry is added or gains its own run function.
TEST(CollectionFamilyTable, NamesAndServedEntries) {
  const auto table = ambrisa::commands::collection_family_table();
  ASSERT_EQ(table.size(), 26u);
  std::size_t own = 0;
  for (const auto& entry : table) {
    // An entry either has its own run function or may get a runner from another family. Where such
    // a runner exists, the name must also be found among the server's operations.
    own += entry.run ? 1 : 0;
    // Every other entry is answered by its domain's family once that operation lands.
    if (!entry.run && ambrisa::commands::collection_entry_runner(entry)) {
      EXPECT_NE(ambrisa::commands::find_operation(entry.name, ambrisa::commands::Program::server), nullptr);
    }
  }
  EXPECT_EQ(own, 10u);
  // No catalog is set here, so a command that gets as far as the catalog must fail in a defined
  // way.
  const ambrisa::commands::CommandContext context;
  // A name no family serves is declined without reading the input.
  std::string_view unserved;
  // The last entry without a runner is kept. If every entry has one, the name stays empty and the
  // next check is skipped.
  for (const auto& entry : table) {
    if (!ambrisa::commands::collection_entry_runner(entry)) unserved = entry.name;
  }
  if (!unserved.empty()) {
    // The number 7 would be invalid input for many commands; getting an empty result instead of an
    // error shows that the name is decided first.
    EXPECT_FALSE(ambrisa::commands::run_collection_commands(context, unserved, nlohmann::json(7)));
  }
  // The jobs family answers its names through this table too.
  auto jobs = ambrisa::commands::run_collection_commands(context, "job_progress", nlohmann::json::object());
  // Only the fact that the name is served is checked, not whether the command succeeded without a
  // catalog.
  ASSERT_TRUE(jobs);
  // The trailing space makes this a different name, as names are matched exactly.
  EXPECT_FALSE(ambrisa::commands::run_collection_commands(context, "albums ", nlohmann::json::object()));
  auto albums = ambrisa::commands::run_collection_commands(context, "albums", nlohmann::json(7));
  // The result has two layers: the outer one says whether the name is served, the inner one
  // whether the command succeeded. Here the name is served and the command fails, and the code is
  // catalog_error, not invalid_request, because albums does not examine its input.
  ASSERT_TRUE(albums);
  ASSERT_FALSE(*albums);  // no catalog open in this context
  EXPECT_EQ(ambrisa::commands::describe_command_error(albums->error()).code, "catalog_error");
}

}  // namespace
}  // namespace corbrin

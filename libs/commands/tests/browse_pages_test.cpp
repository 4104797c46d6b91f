// Start-up summary, timeline pages and buckets, and gallery pages against a
// real catalog: requests as tables of expected ids or exact messages.
#include <gtest/gtest.h>

#include <algorithm>

#include "browse_catalog.hpp"

namespace ambrisa::commands {
namespace {

using platform::Uuid;
using testing::AssetSpec;
using testing::BrowseCatalog;
using testing::ids_of;

// The vector converts to a JSON array of strings, which lets the case tables below use it directly
// as an expected value.
std::vector<std::string> texts(std::initializer_list<Uuid> ids) {
  std::vector<std::string> out;
  for (const Uuid& id : ids) out.push_back(id.to_string());
  return out;
}

TEST(Bootstrap, CountsReadyAssetsAndFailedJobsByTheirKey) {
  BrowseCatalog catalog;
  const nlohmann::json empty = catalog.call("get_bootstrap", nlohmann::json(nullptr));
  // The whole text is compared, which works because nlohmann::json writes object keys in sorted
  // order.
  EXPECT_EQ(empty.dump(), R"({"spaceId":")" + catalog.space().to_string() +
                              R"(","summary":{"activeJobs":0,"failedJobs":0,"queuedJobs":0,"readyAssets":0,"runningJobs":0}})");

  // Five assets are made and two count as ready: this one and the primary of the pair. The trashed
  // one, the one whose file is missing and the companion are left out.
  catalog.make_asset();
  catalog.make_asset({.trashed = true});
  catalog.make_asset({.file_state = "missing"});
  const Uuid primary = catalog.make_asset();
  catalog.pair(primary, catalog.make_asset());  // the companion is not presented
  // The job id serves as deduplication key, so jobs with equal payloads can stand side by side. A
  // lease owner and expiry are filled in for the running state and stay NULL for the others.
  auto job = [&](std::string state, std::string payload) {
    catalog.sql("INSERT INTO jobs (job_id, space_id, kind, state, deduplication_key, payload, lease_owner, "
                "lease_expires_at) VALUES ($1, $2, 'import_scan', $3, $1::text, $4::jsonb, CASE WHEN $3 = 'running' "
                "THEN gen_random_uuid() END, CASE WHEN $3 = 'running' THEN now() END)",
                {Uuid::random_v4(), catalog.space(), state, payload});
  };
  // Six failed rows must give a count of 4. That fits the three jobs with the same path counting
  // once, the two empty payloads once each and the source payload once: 1 + 2 + 1.
  for (int i = 0; i < 3; ++i) job("failed", R"({"path":"/a"})");
  job("failed", "{}");
  job("failed", "{}");
  job("failed", R"({"source":"s"})");
  job("queued", "{}");
  job("running", "{}");
  const nlohmann::json summary = catalog.call("get_bootstrap", nlohmann::json::object(), Program::server)["summary"];
  EXPECT_EQ(summary["readyAssets"], 2);
  EXPECT_EQ(summary["failedJobs"], 4);
  EXPECT_EQ(summary["queuedJobs"], 1);
  EXPECT_EQ(summary["runningJobs"], 1);
  // Active means queued plus running, here 1 + 1; failed jobs do not add to it.
  EXPECT_EQ(summary["activeJobs"], 2);
}

TEST(TimelinePage, KeysetPagingCrossesTiesWithoutRepeatsOrGaps) {
  BrowseCatalog catalog;
  std::vector<Uuid> tied;
  // Five equal times leave the asset id as the one thing that can order these rows, so a cursor
  // holding just the time would skip or repeat some of them.
  for (int i = 0; i < 5; ++i) tied.push_back(catalog.make_asset({.timeline_at = "2024-05-01 12:00:00+00"}));
  // A capture time read as UTC puts this one newest, before the ties.
  const Uuid captured = catalog.make_asset({.timeline_at = "2020-01-01 00:00:00+00", .local_time = "2024-06-01T08:00:00"});
  const Uuid older = catalog.make_asset({.timeline_at = "2023-01-01 00:00:00+00"});
  // Neither this asset nor the next belongs in the view, and both are missing from the expected
  // list.
  catalog.make_asset({.trashed = true});
  catalog.make_asset({.file_state = "missing"});
  // Ties are expected in descending id order. Comparing the text works because the fixed-width hex
  // form sorts like the bytes of the id.
  std::sort(tied.begin(), tied.end(), [](const Uuid& a, const Uuid& b) { return a.to_string() > b.to_string(); });
  std::vector<std::string> expected{captured.to_string()};
  for (const Uuid& id : tied) expected.push_back(id.to_string());
  expected.push_back(older.to_string());

  std::vector<std::string> walked;
  nlohmann::json request{{"limit", 2}};
  // Seven assets at two a page give pages of 2, 2, 2 and 1, then an empty one that ends the walk.
  // The first two cursors fall on the first and third tie, so paging resumes inside the run of
  // equal times. The bound of 10 stops the loop if a cursor fails to advance.
  for (int page = 0; page < 10; ++page) {
    const nlohmann::json reply = catalog.call("timeline_page", request);
    ASSERT_TRUE(reply.is_array()) << reply;
    if (reply.empty()) break;
    for (const std::string& id : ids_of(reply)) walked.push_back(id);
    request["after"] = reply.back()["identity"]["asset_id"];
  }
  EXPECT_EQ(walked, expected);

  // One asset a page: the cursor's statement runs more often than the
  // server plans it for its values before it may switch to a generic plan.
  for (int round = 0; round < 2; ++round) {
    // A round sends one request without a cursor and seven with one, so two rounds make 14 cursor
    // requests. PostgreSQL plans a prepared statement for its actual values five times before it
    // considers a generic plan.
    std::vector<std::string> one_by_one;
    nlohmann::json single{{"limit", 1}};
    for (int page = 0; page < 12; ++page) {
      const nlohmann::json reply = catalog.call("timeline_page", single);
      ASSERT_TRUE(reply.is_array()) << reply;
      if (reply.empty()) break;
      for (const std::string& id : ids_of(reply)) one_by_one.push_back(id);
      single["after"] = reply.back()["identity"]["asset_id"];
    }
    EXPECT_EQ(one_by_one, expected) << "round " << round;
  }

  const nlohmann::json first = catalog.call("timeline_page", {{"limit", 1}})[0];
  // The captured asset was the sixth one made and file numbers start at 0, hence 5.jpg.
  EXPECT_EQ(first["sourcePath"], "/library/photos/5.jpg");
  // The capture time replaces the stored timeline_at of 2020, and having no zone of its own it is
  // read as UTC.
  EXPECT_EQ(first["gallerySortAt"], "2024-06-01T08:00:00Z");
  EXPECT_EQ(first["gridThumbnailReady"], false);
}

TEST(TimelinePage, RequestsAndTheirAnswers) {
  BrowseCatalog catalog;
  // The three assets lie one day apart, with the archived one in the middle, so a cursor or time
  // bound placed on b separates a from oldest.
  const Uuid a = catalog.make_asset({.timeline_at = "2024-05-03 00:00:00+00"});
  const Uuid b = catalog.make_asset({.timeline_at = "2024-05-02 00:00:00+00", .archived = true});
  const Uuid oldest = catalog.make_asset({.timeline_at = "2024-05-01 00:00:00+00"});
  // Its id exists in the database but in another space; used as a cursor it must give an empty
  // page, not an error.
  const Uuid foreign = catalog.foreign_asset();
  // A library bound to the one source holds only `a`: its scope is its
  // members, not every asset of the sources bound to it.
  const Uuid library = Uuid::random_v4();
  catalog.sql("INSERT INTO zevir_libraries (library_id, space_id, name) VALUES ($1, $2, 'Family')",
              {library, catalog.space()});
  catalog.sql("INSERT INTO library_source_bindings (space_id, library_id, source_id) VALUES ($1, $2, $3)",
              {catalog.space(), library, catalog.source()});
  catalog.sql("INSERT INTO library_asset_memberships (space_id, library_id, asset_id) VALUES ($1, $2, $3)",
              {catalog.space(), library, a});
  struct Case {
    nlohmann::json input;
    Program program;
    nlohmann::json expected;  // ids or "error: ..."
  };
  // Some inputs differ by program. Without `limit` the desktop gets an error while the server
  // falls back to a default, and for a malformed `after` the desktop shows the UUID parser's own
  // message while the server names the field. Collection names are case-sensitive. The time cases
  // split at b's instant: as a start it leaves a, as an end it leaves oldest, and as both it
  // leaves nothing.
  const std::vector<Case> cases = {
      {{{"limit", 500}}, Program::desktop, texts({a, oldest})},
      {{{"limit", 5}, {"libraryId", library.to_string()}}, Program::desktop, texts({a})},
      {{{"limit", 5}, {"libraryId", library.to_string()}}, Program::server, texts({a})},
      {{{"limit", 5}, {"libraryId", Uuid::random_v4().to_string()}}, Program::desktop, nlohmann::json::array()},
      {{{"limit", 0}}, Program::desktop, "error: timeline page size must be between 1 and 500"},
      {{{"limit", 501}}, Program::server, "error: timeline page size must be between 1 and 500"},
      {nlohmann::json::object(), Program::desktop, "error: Command timeline_page is missing its argument `limit`."},
      {nlohmann::json::object(), Program::server, texts({a, oldest})},
      {{{"limit", 5}, {"collection", "archive"}}, Program::desktop, texts({b})},
      {{{"limit", 5}, {"collection", "Archive"}}, Program::desktop, "error: unknown library collection"},
      // The cursor need not be in the view: its position counts.
      {{{"limit", 5}, {"after", b.to_string()}}, Program::desktop, texts({oldest})},
      {{{"limit", 5}, {"after", foreign.to_string()}}, Program::desktop, nlohmann::json::array()},
      {{{"limit", 5}, {"after", "not-a-uuid"}}, Program::desktop, "error: invalid character: found `n` at 0"},
      {{{"limit", 5}, {"after", "0123"}}, Program::desktop, "error: invalid length: found 4"},
      {{{"limit", 5}, {"after", "01234567-89ab-cdef-0123-456789abcde"}},
       Program::desktop,
       "error: invalid group length in group 4: expected 12, found 11"},
      {{{"limit", 5}, {"after", "not-a-uuid"}}, Program::server, "error: after must be a UUID"},
      {{{"limit", 5}, {"startAt", "2024-05-02T00:00:00Z"}}, Program::desktop, texts({a})},
      {{{"limit", 5}, {"endAt", "2024-05-02T00:00:00+00:00"}}, Program::desktop, texts({oldest})},
      {{{"limit", 5}, {"startAt", "2024-05-02T00:00:00Z"}, {"endAt", "2024-05-02T00:00:00Z"}},
       Program::desktop,
       nlohmann::json::array()},
      {{{"limit", 5}, {"startAt", "yesterday"}}, Program::server, "error: startAt must be RFC3339"},
  };
  for (const Case& c : cases) {
    nlohmann::json reply = catalog.call("timeline_page", c.input, c.program);
    // A page is reduced to its ids while an error stays a string, so a page returned where a
    // message is expected, or the reverse, fails the same comparison.
    if (reply.is_array()) reply = ids_of(reply);
    if (c.expected.is_array() && c.expected.empty()) {
      EXPECT_EQ(reply, nlohmann::json::array()) << c.input;
    } else {
      EXPECT_EQ(reply, c.expected) << c.input;
    }
  }
}

TEST(TimelineBuckets, CountsPerSlotNewestFirst) {
  BrowseCatalog catalog;
  // Two assets share 1 May, thirteen hours apart, and 3 May has one live and one trashed asset at
  // the same instant.
  catalog.make_asset({.timeline_at = "2024-05-01 10:00:00+00"});
  catalog.make_asset({.timeline_at = "2024-05-01 23:00:00+00", .media_kind = "video"});
  catalog.make_asset({.timeline_at = "2024-05-03 09:00:00+00", .media_kind = "live_zevir"});
  catalog.make_asset({.timeline_at = "2024-05-03 09:00:00+00", .trashed = true});
  // SET lasts for the session of the connection that runs it. The expected day bounds below are
  // midnights in UTC.
  catalog.sql("SET TIME ZONE 'UTC'");
  const nlohmann::json days = catalog.call("timeline_buckets", {{"granularity", "day"}});
  ASSERT_TRUE(days.is_array()) << days;
  // There is no bucket for 2 May: a slot without assets is left out, not returned with a count of
  // zero.
  ASSERT_EQ(days.size(), 2U) << days;
  EXPECT_EQ(days[0]["startAt"], "2024-05-03T00:00:00Z");
  // The end of a slot is the start of the next one, not its last instant.
  EXPECT_EQ(days[0]["endAt"], "2024-05-04T00:00:00Z");
  // The live_zevir asset is counted here. The trashed one from the same instant is not, or the
  // count would be at least 1 in the trash alone and the days would disagree with the default
  // view.
  EXPECT_EQ(days[0]["zevirCount"], 1);
  EXPECT_EQ(days[1]["assetCount"], 2);
  EXPECT_EQ(days[1]["videoCount"], 1);
  // The trash collection turns the choice round: the one trashed asset is counted and the three
  // others are not.
  const nlohmann::json trash = catalog.call("timeline_buckets", {{"granularity", "year"}, {"collection", "trash"}});
  ASSERT_EQ(trash.size(), 1U) << trash;
  EXPECT_EQ(trash[0]["assetCount"], 1);
  EXPECT_EQ(catalog.call("timeline_buckets", {{"granularity", "Day"}}),
            "error: timeline granularity must be year, month, day, or hour");
  EXPECT_EQ(catalog.call("timeline_buckets", {{"granularity", "day"}, {"collection", "problems"}}),
            "error: unknown library collection");
  EXPECT_EQ(catalog.call("timeline_buckets", nlohmann::json::object(), Program::server),
            "error: granularity is required");
}

TEST(GalleryPage, RequestsAndTheirAnswers) {
  BrowseCatalog catalog;
  // The fixtures give each order its own result. Newest first is big, small, unsized, while
  // ascending size is small, big, unsized. The archived asset should appear just where a request
  // asks for the archive or for the album.
  const Uuid big = catalog.make_asset({.timeline_at = "2024-05-05 00:00:00+00", .rating = 2, .byte_length = 900});
  const Uuid small = catalog.make_asset({.timeline_at = "2024-05-04 00:00:00+00", .folder = "photos/trip",
                                         .rating = 5, .byte_length = 100});
  const Uuid unsized = catalog.make_asset({.timeline_at = "2024-05-03 00:00:00+00", .rating = 2});
  const Uuid archived = catalog.make_asset({.timeline_at = "2024-05-02 00:00:00+00", .archived = true});
  const Uuid album = Uuid::random_v4();
  catalog.sql("INSERT INTO albums (album_id, space_id, title) VALUES ($1, $2, 'Trip')", {album, catalog.space()});
  int position = 0;
  // The positions 0, 1 and 2 go to unsized, archived and big. That matches neither the
  // newest-first nor the oldest-first order of the three, so a manual sort that fell back to time
  // would be noticed.
  for (const Uuid& member : {unsized, archived, big}) {
    catalog.sql("INSERT INTO album_assets (album_id, asset_id, position) VALUES ($1, $2, $3)",
                {album, member, static_cast<std::int64_t>(position++)});
  }
  const Uuid tag = Uuid::random_v4();
  const Uuid child = Uuid::random_v4();
  const Uuid lookalike = Uuid::random_v4();
  // Asking for 'trip' must find small through its child tag 'trip/day' but not big, whose tag
  // 'tripod' merely begins with the same letters. Matching therefore has to respect the slash
  // between path parts.
  catalog.sql("INSERT INTO tags (tag_id, space_id, path) VALUES ($1, $4, 'trip'), ($2, $4, 'trip/day'), ($3, $4, "
              "'tripod')",
              {tag, child, lookalike, catalog.space()});
  catalog.sql("INSERT INTO asset_tags (asset_id, tag_id) VALUES ($1, $2), ($3, $4)", {small, child, big, lookalike});
  // A seed of 128 characters is the longest one accepted; the case with one more character expects
  // the sort error.
  const std::string seed128(128, 's');
  struct Case {
    nlohmann::json request;
    nlohmann::json expected;
  };
  // An unknown sort field, direction or overlong seed ends in the same sort message. The folder
  // 'photos' leaves out small, which lies in 'photos/trip', so subfolders are not included; a
  // folder given without its source yields an empty page. An unknown smart album id is answered
  // with the predicate message, and an unknown cursor with an empty page.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), texts({big, small, unsized})},
      {{{"sort", {{"field", "captured"}, {"direction", "asc"}}}}, texts({unsized, small, big})},
      // Sizes first, the asset without one last in both directions.
      {{{"sort", {{"field", "size"}, {"direction", "asc"}}}}, texts({small, big, unsized})},
      {{{"sort", {{"field", "size"}}}}, texts({big, small, unsized})},
      {{{"limit", 0}}, "error: timeline page size must be between 1 and 500"},
      {{{"limit", 501}}, "error: timeline page size must be between 1 and 500"},
      {{{"sort", {{"seed", seed128}, {"field", "random"}}}, {"limit", 1}}, nlohmann::json::array({"one"})},
      {{{"sort", {{"seed", seed128 + "s"}}}}, "error: smart album sort must be timeline_desc, timeline_asc, or rating_desc"},
      {{{"sort", {{"field", "manual"}}}}, "error: smart album sort must be timeline_desc, timeline_asc, or rating_desc"},
      {{{"sort", {{"direction", "DESC"}}}}, "error: smart album sort must be timeline_desc, timeline_asc, or rating_desc"},
      {{{"collection", "everything"}}, "error: unknown library collection"},
      {{{"matchMode", "ALL"}}, "error: smart album match mode must be all or any"},
      // Album members by position, archived ones included.
      {{{"albumId", album.to_string()}, {"sort", {{"field", "manual"}, {"direction", "asc"}}}},
       texts({unsized, archived, big})},
      {{{"tagId", tag.to_string()}}, texts({small})},
      {{{"folderPrefix", "photos/trip"}}, nlohmann::json::array()},
      {{{"folderPrefix", "photos"}, {"sourceId", catalog.source().to_string()}}, texts({big, unsized})},
      {{{"collection", "archive"}}, texts({archived})},
      {{{"predicates", nlohmann::json::array({{{"kind", "rating_at_least"}, {"value", 5}}})}}, texts({small})},
      {{{"predicates", nlohmann::json::array({{{"kind", "tag"}, {"tagId", Uuid::random_v4().to_string()}}})}},
       "error: smart album tag must belong to the requested library"},
      {{{"smartAlbumId", Uuid::random_v4().to_string()}}, "error: smart album requires between 1 and 12 valid predicates"},
      {{{"after", Uuid::random_v4().to_string()}}, nlohmann::json::array()},
  };
  for (const Case& c : cases) {
    nlohmann::json reply = catalog.call("gallery_page", {{"request", c.request}});
    if (reply.is_array()) reply = ids_of(reply);
    // The entry "one" is a marker for a page with a single asset. Asset ids are random on each
    // run, so the test cannot name the asset that leads a random order.
    if (c.expected == nlohmann::json::array({"one"})) {
      EXPECT_EQ(reply.size(), 1U) << c.request;
    } else if (c.expected.is_array() && c.expected.empty()) {
      EXPECT_EQ(reply, nlohmann::json::array()) << c.request;
    } else {
      EXPECT_EQ(reply, c.expected) << c.request;
    }
  }
  nlohmann::json many = nlohmann::json::array();
  // Thirteen predicates are one more than the limit, though each of them is valid by itself.
  for (int i = 0; i < 13; ++i) many.push_back({{"kind", "favorite"}, {"value", true}});
  EXPECT_EQ(catalog.call("gallery_page", {{"request", {{"predicates", many}}}}),
            "error: smart album requires between 1 and 12 valid predicates");
}

TEST(GalleryPage, EveryOrderPagesAcrossTiesAndMissingValues) {
  BrowseCatalog catalog;
  // The seven assets are built to tie. Four share the older time and three the newer; the ratings
  // alternate, giving four zeros and three ones; the first three have 500 bytes and the other four
  // no size. Pages of three therefore end inside a run of equal values, and by size the second
  // page starts at the first asset without a value.
  for (int i = 0; i < 7; ++i) {
    catalog.make_asset({.timeline_at = i < 4 ? "2024-05-01 00:00:00+00" : "2024-05-02 00:00:00+00",
                        .rating = i % 2,
                        .byte_length = i < 3 ? std::optional<std::int64_t>(500) : std::nullopt});
  }
  // make_asset passes no dimensions, so that order is left to the tie-break. The random order is
  // asked for without a seed and must still be the same from one request to the next, or the pages
  // would not add up to the whole.
  for (std::string field : {"captured", "rating", "size", "name", "random", "dimensions"}) {
    for (std::string direction : {"asc", "desc"}) {
      const nlohmann::json sort{{"field", field}, {"direction", direction}};
      // Without a limit the default page has room for the seven assets, so this one reply is the
      // reference for the walk below.
      const auto whole = ids_of(catalog.call("gallery_page", {{"request", {{"sort", sort}}}}));
      std::vector<std::string> walked;
      nlohmann::json request{{"sort", sort}, {"limit", 3}};
      // Pages of 3, 3 and 1 and a last empty one make four requests, so five is enough and still
      // ends a walk that does not advance.
      for (int page = 0; page < 5; ++page) {
        const auto ids = ids_of(catalog.call("gallery_page", {{"request", request}}));
        if (ids.empty()) break;
        walked.insert(walked.end(), ids.begin(), ids.end());
        request["after"] = ids.back();
      }
      // ids_of turns an error into a list with one entry, so the size is checked too and an error
      // cannot pass for a page.
      EXPECT_EQ(whole.size(), 7U) << field << " " << direction;
      EXPECT_EQ(walked, whole) << field << " " << direction;
    }
  }
}

}  // namespace
}  // namespace ambrisa::commands

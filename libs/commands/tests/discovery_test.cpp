// Memories of today and exact duplicates against a real catalog.
#include <gtest/gtest.h>

#include <ctime>

#include "browse_catalog.hpp"

namespace ambrisa::commands {
namespace {

using platform::Uuid;
using testing::AssetSpec;
using testing::BrowseCatalog;
using testing::ids_of;

// A calendar date from which a test derives the same day in earlier years. Only the year is
// reduced, so the month and day must also exist in the target year: 2024-02-29 with two years back
// would give 2022-02-29, which is no date.
struct Today {
  int year, month, day;
  // Noon with a +00 offset is the default time of day. For 2025-06-09, on(2) gives "2023-06-09
  // 12:00:00+00", 22 characters, so it fits the 40-byte buffer; snprintf would cut a longer text
  // instead of overrunning.
  std::string on(int years_back, const char* time = "12:00:00+00") const {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %s", year - years_back, month, day, time);
    return text;
  }
  // Builds the key expected for a day memory, so that a test can compare it with the listing:
  // 2025-06-09 with five years back gives "on-this-day:2020-06-09". It must subtract years exactly
  // as on() does.
  std::string day_key(int years_back) const {
    char text[40];
    std::snprintf(text, sizeof text, "on-this-day:%04d-%02d-%02d", year - years_back, month, day);
    return text;
  }
};

// Takes the date in the process's time zone, not in UTC. The tests read it once and derive both
// fixture dates and expected keys from that value, so the two cannot disagree with each other.
Today local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from zero: 125 and 5 become 2025 and 6. The day of the
  // month already starts at one.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

TEST(Memories, TodayInEarlierYearsWithDismissals) {
  const Today today = local_today();
  // Fixtures go back two, three and five years, and a leap day never has its counterpart in all of
  // those.
  if (today.month == 2 && today.day == 29) GTEST_SKIP() << "the fixture dates need a day every year has";
  BrowseCatalog catalog;
  const Uuid two_years = catalog.make_asset({.timeline_at = today.on(2)});
  // Same day as the asset above but six hours later, which is what makes it the expected cover and
  // the first asset when the memory is opened.
  const Uuid newer_cover = catalog.make_asset({.timeline_at = today.on(2, "18:00:00+00")});
  const Uuid five_years = catalog.make_asset({.timeline_at = today.on(5)});
  catalog.make_asset({.timeline_at = today.on(0)});                   // this year: no memory
  catalog.make_asset({.timeline_at = today.on(3), .archived = true});  // not visible
  const nlohmann::json listed = catalog.call("memories", nlohmann::json::object());
  ASSERT_TRUE(listed.is_array()) << listed;
  std::vector<std::string> keys;
  for (const auto& m : listed) keys.push_back(m["memoryKey"]);
  // The assets two and five years back give two day memories, and month entries follow them. This
  // is an ASSERT because the lines below index into keys and listed.
  ASSERT_EQ(keys.size(), 4U) << listed;
  EXPECT_EQ(keys[0], today.day_key(2));
  EXPECT_EQ(keys[1], today.day_key(5));
  // Only the prefix with the year is pinned here; the rest of a month key is left open.
  EXPECT_TRUE(keys[2].starts_with("month:" + std::to_string(today.year - 2))) << keys[2];
  EXPECT_EQ(listed[0]["kind"], "on_this_day");
  EXPECT_EQ(listed[0]["title"], "On this day \u00b7 " + std::to_string(today.year - 2));
  EXPECT_EQ(listed[0]["assetCount"], 2);
  EXPECT_EQ(listed[0]["coverAssetId"], newer_cover.to_string());
  EXPECT_EQ(listed[0]["permanentlyHidden"], false);
  // The same listing run as Program::server carries null in this field, where the call above gets
  // a boolean.
  EXPECT_EQ(catalog.call("memories", nlohmann::json::object(), Program::server)[0]["permanentlyHidden"], nullptr);
  EXPECT_EQ(listed[2]["kind"], "month_highlights");

  EXPECT_EQ(ids_of(catalog.call("memory_assets", {{"memoryKey", keys[0]}})),
            (std::vector<std::string>{newer_cover.to_string(), two_years.to_string()}));
  // The asset named by "after" is itself left out: paging past the 18:00 asset with a limit of one
  // leaves the noon asset.
  EXPECT_EQ(ids_of(catalog.call("memory_assets", {{"memoryKey", keys[0]}, {"limit", 1}, {"after", newer_cover.to_string()}})),
            (std::vector<std::string>{two_years.to_string()}));
  EXPECT_EQ(catalog.call("memory_assets", {{"memoryKey", keys[0]}, {"limit", 0}}),
            "error: timeline page size must be between 1 and 500");
  // February 30 is not a date, yet the answer is the one for a memory that does not exist, not a
  // parsing error.
  EXPECT_EQ(catalog.call("memory_assets", {{"memoryKey", "on-this-day:2020-02-30"}}),
            "error: memory does not exist for the requested date and library");

  // Hidden for a year, then listed only on request; the key still opens.
  EXPECT_EQ(catalog.call("set_memory_visibility", {{"memoryKey", keys[1]}, {"action", "year"}}), nullptr);
  // Hiding takes away just the one key, from four entries to three; the month entries stay.
  const nlohmann::json after_hiding = catalog.call("memories", nlohmann::json::object());
  EXPECT_EQ(after_hiding.size(), 3U);
  const nlohmann::json with_hidden = catalog.call("memories", {{"includeHidden", true}});
  ASSERT_EQ(with_hidden.size(), 4U);
  // When hidden entries are asked for, the memory is back at its old index instead of at the end.
  EXPECT_EQ(with_hidden[1]["hidden"], true);
  // Only the first four characters, the year, are compared. Hidden in 2025, the text must start
  // with 2026.
  EXPECT_EQ(with_hidden[1]["hiddenUntil"].get<std::string>().substr(0, 4), std::to_string(today.year + 1));
  EXPECT_EQ(ids_of(catalog.call("memory_assets", {{"memoryKey", keys[1]}})),
            (std::vector<std::string>{five_years.to_string()}));
  // The memory is still hidden for a year at this point, so this also shows that one dismissal can
  // replace another without a restore between them.
  EXPECT_EQ(catalog.call("set_memory_visibility", {{"memoryKey", keys[1]}, {"action", "permanent"}}), nullptr);
  EXPECT_EQ(catalog.call("memories", {{"includeHidden", true}})[1]["permanentlyHidden"], true);
  EXPECT_EQ(catalog.call("set_memory_visibility", {{"memoryKey", keys[1]}, {"action", "restore"}}), nullptr);
  // Restoring a memory that is no longer hidden succeeds as well, with the same null reply.
  EXPECT_EQ(catalog.call("set_memory_visibility", {{"memoryKey", keys[1]}, {"action", "restore"}}), nullptr);
  EXPECT_EQ(catalog.call("memories", nlohmann::json::object()).size(), 4U);
  // Actions are matched with their case. The key is a valid one here, so it is the action that
  // gets refused.
  EXPECT_EQ(catalog.call("set_memory_visibility", {{"memoryKey", keys[1]}, {"action", "Year"}}),
            "error: memory action must be year, permanent, or restore");
  // The key is checked before the action.
  EXPECT_EQ(catalog.call("set_memory_visibility", {{"memoryKey", "on-this-day:1999-01-01"}, {"action", "Year"}}),
            "error: memory does not exist for the requested date and library");
  // Restoring must delete the dismissal instead of marking it, and the two refused calls must not
  // have written one.
  EXPECT_EQ(catalog.value("SELECT count(*) FROM memory_dismissals"), "0");
}

// A group is one asset with more than one present file. The fixture sets up one asset that
// qualifies and two that must not: one whose second file is missing, and one that is the companion
// in a pair.
TEST(ExactDuplicates, PresentCopiesOfOneOriginal) {
  BrowseCatalog catalog;
  // Null input is accepted like the empty object used further down, and an empty catalog answers
  // with an empty array.
  EXPECT_EQ(catalog.call("exact_duplicate_groups", nullptr), nlohmann::json::array());
  const Uuid three = catalog.make_asset({.archived = true});
  const Uuid missing_copy = catalog.make_asset();
  const Uuid companion = catalog.make_asset();
  catalog.pair(catalog.make_asset(), companion);
  // Gives an existing asset one more file: a library_files row with the size and state, then an
  // asset_sources row that ties the same library and path to the asset.
  auto copy = [&](const Uuid& asset, const std::string& path, std::int64_t bytes, const std::string& state) {
    catalog.sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, "
                "observed_modified_unix_nanos, state) VALUES ($1, $2, $3, 5, $4)",
                {catalog.source(), path, bytes, state});
    catalog.sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)",
                {catalog.source(), path, asset});
  };
  // There is no WHERE, so every file made so far gets 10 bytes. It has to run before the copies
  // are added, or it would overwrite the 1200 below.
  catalog.sql("UPDATE library_files SET observed_byte_length = 10");
  copy(three, "b/copy.jpg", 10, "failed");
  copy(three, "a/copy.jpg", 1200, "discovered");
  // Leaves this asset with one present file, too few for a group. The "failed" state above, in
  // contrast, still counts as present.
  copy(missing_copy, "gone.jpg", 10, "missing");
  copy(companion, "companion-copy.jpg", 10, "discovered");
  const nlohmann::json groups = catalog.call("exact_duplicate_groups", nlohmann::json::object());
  ASSERT_EQ(groups.size(), 1U) << groups;
  EXPECT_EQ(groups[0]["assetId"], three.to_string());
  // The three files were observed at 10, 10 and 1200 bytes, and the largest is reported.
  // Reclaimable is that size times the copies beyond the first: 1200 * 2 = 2400, not the sum of
  // the observed sizes.
  EXPECT_EQ(groups[0]["byteLength"], 1200);
  EXPECT_EQ(groups[0]["reclaimableBytes"], 2400);
  // Paths come sorted, not in the order of insertion: b/copy.jpg was added before a/copy.jpg. The
  // last one is the file the asset got when it was made.
  EXPECT_EQ(groups[0]["sourcePaths"],
            nlohmann::json::array({"/library/a/copy.jpg", "/library/b/copy.jpg", "/library/photos/0.jpg"}));
  EXPECT_EQ(groups[0]["blobHash"].get<std::string>().size(), 64U);
}

}  // namespace
}  // namespace ambrisa::commands

namespace ambrisa::commands {
namespace {

TEST(MapPoints, LocatedAssetsNewestFirstWithFilters) {
  BrowseCatalog catalog;
  // Makes an asset, then sets its position and capture time. This is an UPDATE, so it relies on
  // make_asset having created the metadata row; without one it would change nothing.
  auto located = [&](const AssetSpec& spec, double latitude, double longitude, const char* captured) {
    const Uuid asset = catalog.make_asset(spec);
    catalog.sql("UPDATE asset_metadata SET latitude = $2, longitude = $3, captured_at = $4::timestamptz WHERE asset_id "
                "= $1",
                {asset, latitude, longitude, std::string(captured)});
    return asset;
  };
  // Latitude and longitude both zero count as no location, so this asset must be absent from the
  // results. The next one has latitude zero but longitude 0.5 and must stay.
  const Uuid zero = located({}, 0, 0, "2024-01-01T00:00:00Z");
  const Uuid near_zero = located({.rating = 5}, 0, 0.5, "2024-01-02T00:00:00Z");
  const Uuid archived = located({.favorite = true, .archived = true}, 48.8, 2.3, "2024-01-03T00:00:00Z");
  located({.trashed = true}, 48.8, 2.3, "2024-01-04T00:00:00Z");
  located({.file_state = "missing"}, 48.8, 2.3, "2024-01-05T00:00:00Z");
  (void)zero;
  // Returns the asset ids of a reply, or the dumped reply if it is not an object. An error is a
  // JSON string and dump() keeps its quotes, which is why the expected errors below contain
  // escaped ones.
  auto ids = [](const nlohmann::json& reply) {
    std::vector<std::string> out;
    if (!reply.is_object()) return std::vector<std::string>{reply.dump()};
    for (const auto& point : reply["points"]) out.push_back(point["asset"]["identity"]["asset_id"]);
    return out;
  };
  const nlohmann::json all = catalog.call("map_points", nlohmann::json::object());
  EXPECT_EQ(ids(all), (std::vector<std::string>{archived.to_string(), near_zero.to_string()}));
  EXPECT_EQ(all["truncated"], false);
  EXPECT_EQ(all["limit"], 5000);
  EXPECT_EQ(all["points"][1]["longitude"], 0.5);
  EXPECT_EQ(all["points"][1]["locationSource"], "exif");
  const nlohmann::json favorite = {{"kind", "favorite"}, {"value", true}};
  const nlohmann::json rated = {{"kind", "rating_at_least"}, {"value", 4}};
  const nlohmann::json iso = {{"kind", "iso_range"}, {"minimum", 100}, {"maximum", 200}};
  struct Case {
    nlohmann::json input;
    std::vector<std::string> expected;
  };
  // The favorite is unrated by the fixture and the asset rated 5 is not a favorite, so "any" finds
  // both and "all" finds neither. Missing predicates are an error once a match mode is given,
  // while a lone null means no filter.
  const std::vector<Case> cases = {
      {{{"matchMode", "any"}, {"predicates", {favorite, rated}}}, {archived.to_string(), near_zero.to_string()}},
      {{{"matchMode", "all"}, {"predicates", {favorite, rated}}}, {}},
      // A rule of two bounds stays together under "any".
      {{{"matchMode", "any"}, {"predicates", {iso, favorite}}}, {archived.to_string()}},
      {{{"matchMode", "ALL"}, {"predicates", {favorite}}}, {"\"error: smart album match mode must be all or any\""}},
      {{{"predicates", {favorite}}}, {"\"error: smart album requires between 1 and 12 valid predicates\""}},
      {{{"matchMode", "all"}}, {"\"error: smart album requires between 1 and 12 valid predicates\""}},
      {{{"matchMode", "all"}, {"predicates", {{{"kind", "rating_at_least"}, {"value", 6}}}}},
       {"\"error: rating must be between zero and five\""}},
      {{{"predicates", nullptr}}, {archived.to_string(), near_zero.to_string()}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(catalog.call("map_points", c.input)), c.expected) << c.input;
  // The null accepted by the last case above is refused for Program::server. Only the start of the
  // message is compared, so the detail after it may change.
  const nlohmann::json server_null = catalog.call("map_points", {{"predicates", nullptr}}, Program::server);
  EXPECT_TRUE(server_null.get<std::string>().starts_with("error: predicates are invalid: ")) << server_null;
}

}  // namespace
}  // namespace ambrisa::commands

namespace ambrisa::commands {
namespace {

TEST(Places, WithoutAPlaceDatasetNothingIsReadOrWritten) {
  BrowseCatalog catalog;
  for (const char* name : {"location_groups", "location_assets"}) {
    EXPECT_EQ(catalog.call(name, {{"filter", {{"placeId", 1}}}}), "error: Local place dataset is not configured");
    // The server's operation table has no entry for either name, so they cannot be looked up there
    // at all.
    EXPECT_EQ(find_operation(name, Program::server), nullptr);
  }
  EXPECT_EQ(catalog.value("SELECT count(*) FROM asset_place_evidence"), "0");
}

}  // namespace
}  // namespace ambrisa::commands

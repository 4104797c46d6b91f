// The command endpoint over a real server and catalog: token before body,
// token rule, exact names, unknown operations, and the library family's
// timeline pages, buckets and rescans end to end, and which sources
// operations the server answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;
using testing::CommandTest;
using testing::SeedAsset;

// Tests the command endpoint with raw requests, compared by status and exact body, and with
// decoded replies, compared as JSON. The expected error text is built through nlohmann::json,
// which sorts object keys, so it can be matched as a plain string. The first test fixes the order
// in which the endpoint makes its checks. The timeline tests work out their results from seeded
// assets, and the rescan and sources tests also go to the catalog with SQL, to read what a command
// left behind or to plant rows of another space. Where a failure is logged, stderr is captured
// around the request so that the reason can be checked apart from the general reply.
std::string error_body(const std::string& code, const std::string& message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

class CommandEndpoint : public CommandTest {};

TEST_F(CommandEndpoint, TokenBodyAndNames) {
  struct Case {
    const char* name;
    std::string operation;
    std::string body;
    std::string authorization;  // the whole header line, empty for none
    std::string content_type;
    long status;
    std::string reply;
  };
  const std::string bearer = "Authorization: Bearer " + testing::kApiToken;
  const std::string unauthorized = error_body("unauthorized", "valid Bearer token required");
  // The row without a header names an operation that does not exist and still expects 401, so the
  // token is checked before the name. The wrong token has the right length and the longer one
  // starts with the right token, so neither length nor prefix is enough. A limit of 10.0 is
  // refused although its value is whole, because it is written as a fraction.
  const Case cases[] = {
      {"unknown", "no_such_op", "{}", bearer, "application/json", 404,
       error_body("unknown_operation", "unsupported operation: no_such_op")},
      {"no header", "no_such_op", "{}", "", "application/json", 401, unauthorized},
      {"lower-case scheme", "timeline_page", "{}", "Authorization: bearer " + testing::kApiToken, "application/json",
       401, unauthorized},
      {"two spaces", "timeline_page", "{}", "Authorization: Bearer  " + testing::kApiToken, "application/json", 401,
       unauthorized},
      {"token with one more byte", "timeline_page", "{}", bearer + "x", "application/json", 401, unauthorized},
      {"wrong token", "timeline_page", "{}", "Authorization: Bearer " + std::string(testing::kApiToken.size(), 'x'),
       "application/json", 401, unauthorized},
      {"letter case", "Timeline_page", "{}", bearer, "application/json", 404,
       error_body("unknown_operation", "unsupported operation: Timeline_page")},
      {"trailing space in name", "timeline_page%20", "{}", bearer, "application/json", 404,
       error_body("unknown_operation", "unsupported operation: timeline_page ")},
      {"input not an object", "timeline_page", "[]", bearer, "application/json", 400,
       error_body("invalid_request", "command input must be an object")},
      {"limit with fraction", "timeline_page", R"({"limit":10.0})", bearer, "application/json", 400,
       error_body("invalid_request", "limit must be an unsigned 16-bit integer")},
      {"granularity required", "timeline_buckets", "{}", bearer, "application/json", 400,
       error_body("invalid_request", "granularity is required")},
      {"rescan needs a source", "rescan_source", "{}", bearer, "application/json", 400,
       error_body("invalid_request", "libraryId is required")},
      {"suffixed json type", "timeline_page", "{}", bearer, "application/vnd.api+json", 200, "[]"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers = {"Content-Type: " + c.content_type};
    // The header is left out altogether for an empty string, so the "no header" row does not send
    // a blank one.
    if (!c.authorization.empty()) headers.push_back(c.authorization);
    // The operation goes into the path as written: %20 travels encoded, and the expected message
    // shows it decoded to a space.
    auto response = testing::send(
        {.method = "POST", .url = server_->url("/ambrisa-api/v1/commands/" + c.operation), .headers = headers, .body = c.body});
    EXPECT_EQ(response.status, c.status) << c.name;
    // Bodies are compared byte for byte, so key order and spacing count too.
    EXPECT_EQ(response.body, c.reply) << c.name;
  }
  // The token comes before the body: a wrong content type is refused only for a caller with the token.
  EXPECT_EQ(post("timeline_page", "{}", testing::kApiToken, "text/plain").status, 415);
  EXPECT_EQ(post("timeline_page", "{}", "wrong", "text/plain").status, 401);
  // Broken JSON with a wrong token is still 401. With the right token an empty body is 400; it
  // does not stand for an empty object.
  EXPECT_EQ(post("timeline_page", "{", "wrong").status, 401);
  EXPECT_EQ(post("timeline_page", "", testing::kApiToken).status, 400);
}

TEST_F(CommandEndpoint, TimelinePagesFollowTheCatalogOrder) {
  const Uuid source = make_source(scratch_);
  std::vector<Uuid> expected;  // newest display time first, then id descending
  // Each asset is kept with the time it should sort by, which for the one with capture evidence is
  // not its timeline_at.
  std::vector<std::pair<std::string, Uuid>> keyed;
  // Integer division turns i from 0 to 6 into months 1, 1, 2, 2, 3, 3, 4: three pairs and a single
  // asset in April.
  for (int i = 0; i < 7; ++i) {
    // Two assets share each timeline time, so the id decides between them.
    const std::string at = "2024-0" + std::to_string(1 + i / 2) + "-10 08:00:00+00";
    keyed.emplace_back(at, make_asset(source, {.timeline_at = at}));
  }
  // Capture evidence moves an old asset to the top: its local time is read as UTC.
  keyed.emplace_back("2025-01-01 00:00:00+00",
                     make_asset(source, {.timeline_at = "2020-01-01 00:00:00+00", .local_time = "2025-01-01T00:00:00"}));
  // This archived asset and the missing one after it stay out of the expected list, so the walk
  // fails if either shows up.
  make_asset(source, {.timeline_at = "2024-03-01 00:00:00+00", .archived = true});
  make_asset(source, {.timeline_at = "2024-03-01 00:00:00+00", .file_state = "missing"});
  // The times can be compared as strings because they share one fixed-width format and one offset.
  // Equal times fall through to the id, larger first.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : b.second < a.second;
  });
  for (const auto& k : keyed) expected.push_back(k.second);

  std::vector<Uuid> walked;
  nlohmann::json input = {{"limit", 3}};
  // Eight assets at three a page come as 3, 3 and 2, and the short page ends the loop. The bound
  // of five stops a cursor that never moves on from looping forever.
  for (int page = 0; page < 5; ++page) {
    nlohmann::json reply = call("timeline_page", input);
    ASSERT_TRUE(reply.is_array());
    for (const auto& card : reply) walked.push_back(*Uuid::parse(card["identity"]["asset_id"].get<std::string>()));
    if (reply.size() < 3) break;
    // The cursor is simply the id of the last asset received.
    input["after"] = reply.back()["identity"]["asset_id"];
  }
  EXPECT_EQ(walked, expected);

  const nlohmann::json first = call("timeline_page", nlohmann::json::object());
  // Without a limit the page still holds all eight assets, and the size is asserted before
  // first[0] is used.
  ASSERT_EQ(first.size(), expected.size());
  const nlohmann::json& card = first[0];
  EXPECT_EQ(card["identity"]["space_id"], space().to_string());
  EXPECT_EQ(card["metadata"]["mime_type"], "image/jpeg");
  // The sort time is the capture's local time in 2025, not the timeline time in 2020, and that is
  // why this card comes first.
  EXPECT_EQ(card["gallerySortAt"], "2025-01-01T00:00:00Z");
  EXPECT_EQ(card["gridThumbnailReady"], false);
  // Keys in ascending order throughout.
  EXPECT_EQ(card.begin().key(), "colorLabel");

  EXPECT_EQ(call("timeline_page", {{"collection", "archive"}}).size(), 1u);
  EXPECT_EQ(call("timeline_page", {{"collection", "quality"}}), nlohmann::json::array());
  // A cursor that names no known asset gives an empty page, not an error.
  EXPECT_EQ(call("timeline_page", {{"after", Uuid::random_v4().to_string()}}), nlohmann::json::array());
  // The end of the range is exclusive: the March pair lies exactly on endAt and is left out, so
  // only the two February assets remain.
  EXPECT_EQ(call("timeline_page", {{"startAt", "2024-02-01T00:00:00Z"}, {"endAt", "2024-03-10T08:00:00Z"}}).size(), 2u);
  EXPECT_EQ(call("timeline_page", {{"excludedSourceId", source.to_string()}}), nlohmann::json::array());
  // 500 is the largest limit accepted; 501 is refused just below.
  EXPECT_EQ(call("timeline_page", {{"limit", 500}}).size(), expected.size());

  // These values have the right JSON type but are refused by the catalog, so the client gets 500
  // with a general message and the reason goes to the log. A limit of the wrong type gets 400
  // instead, as in the first test.
  for (const char* refused : {R"({"limit":0})", R"({"limit":501})", R"({"collection":"nope"})"}) {
    ::testing::internal::CaptureStderr();
    auto response = post("timeline_page", refused);
    // Reading the capture also ends it. That must happen before the next round, since googletest
    // allows only one stderr capture at a time.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.status, 500) << refused;
    EXPECT_EQ(response.body, error_body("catalog_error", "catalog operation failed"));
    EXPECT_TRUE(log.starts_with("corbrin catalog command failed: ")) << log;
  }
}

TEST_F(CommandEndpoint, TimelineBucketsCountPerSlot) {
  const Uuid source = make_source(scratch_);
  make_asset(source, {.timeline_at = "2024-05-01 12:00:00+00"});
  make_asset(source, {.timeline_at = "2024-05-20 12:00:00+00", .media_kind = "video"});
  make_asset(source, {.timeline_at = "2024-03-02 00:30:00+00"});
  const nlohmann::json months = call("timeline_buckets", {{"granularity", "month"}});
  // Buckets come newest first, endAt is the start of the next slot, and April, which has no
  // assets, gets no bucket of its own.
  const nlohmann::json expected = nlohmann::json::parse(
      R"([{"assetCount":2,"endAt":"2024-06-01T00:00:00Z","startAt":"2024-05-01T00:00:00Z","videoCount":1,"zevirCount":1},
          {"assetCount":1,"endAt":"2024-04-01T00:00:00Z","startAt":"2024-03-01T00:00:00Z","videoCount":0,"zevirCount":1}])");
  EXPECT_EQ(months, expected);
  EXPECT_EQ(call("timeline_buckets", {{"granularity", "year"}})[0]["assetCount"], 3);
  // The three assets fall into three different hours, so each has its own bucket.
  EXPECT_EQ(call("timeline_buckets", {{"granularity", "hour"}}).size(), 3u);
  // The start leaves out 1 May and keeps 20 May. The offset is written +00:00 here, which is
  // accepted as well as Z.
  EXPECT_EQ(call("timeline_buckets", {{"granularity", "day"}, {"startAt", "2024-05-10T00:00:00+00:00"}}).size(), 1u);
  // The quality collection is refused for buckets, whereas timeline_page answers it with an empty
  // array.
  for (const char* refused : {R"({"granularity":"week"})", R"({"granularity":"day","collection":"quality"})"}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(post("timeline_buckets", refused).status, 500) << refused;
    ::testing::internal::GetCapturedStderr();
  }
}

TEST_F(CommandEndpoint, RescansEnqueueImportScans) {
  std::filesystem::create_directories(scratch_ / "online");
  const Uuid online = make_source(scratch_ / "online");
  const nlohmann::json receipt = call("rescan_source", {{"libraryId", online.to_string()}});
  EXPECT_EQ(receipt["libraryId"], online.to_string());
  // The receipt's two ids are checked on one row: scanJobId is the job's own id, and scanId is
  // stored in its payload.
  auto jobs = sql("SELECT count(*) AS count FROM jobs WHERE kind = 'import_scan' AND job_id = $1 AND payload->>'scanId' = $2",
                  {*Uuid::parse(receipt["scanJobId"].get<std::string>()), receipt["scanId"].get<std::string>()});
  EXPECT_EQ(jobs[0].get<std::int64_t>("count").value_or(0), 1);

  // No folder is created for this source, unlike the one above, and that makes it unreachable.
  const Uuid gone = make_source(scratch_ / "gone");
  ::testing::internal::CaptureStderr();
  auto refused = post("rescan_source", nlohmann::json{{"libraryId", gone.to_string()}}.dump());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, error_body("library_error", "library operation failed"));
  EXPECT_TRUE(log.starts_with("corbrin library command failed: ")) << log;
  // The refused rescan still writes to the catalog: the source is marked offline and the reason is
  // stored, while the client sees only the general message.
  auto row = sql("SELECT availability, last_error FROM managed_libraries WHERE library_id = $1", {gone});
  EXPECT_EQ(row[0].get<std::string>("availability").value_or(""), "offline");
  EXPECT_EQ(row[0].get<std::string>("last_error").value_or(""), "Source is not currently reachable");

  // The input is not read, so an array is fine; the unreachable source is skipped.
  auto summary = post("rescan_all_sources", "[]");
  EXPECT_EQ(summary.status, 200);
  // The online source counts as scheduled even though this test has already enqueued a scan for
  // it.
  EXPECT_EQ(summary.body, R"({"scheduled":1,"skipped":1})");
}

TEST_F(CommandEndpoint, RescanAllWithoutSources) {
  // With no sources both counts are zero and the call still succeeds; a null input is accepted.
  EXPECT_EQ(call("rescan_all_sources", nullptr), nlohmann::json::parse(R"({"scheduled":0,"skipped":0})"));
}

// The sources family over the server: the desktop's own operations (this
// machine's folders, its credential store and thumbnail cache, its devices)
// are unknown here; the shared ones answer inside the server's space, and a
// source of another space is unknown to them.
TEST_F(CommandEndpoint, SourcesOperationsStayInsideTheServersSpace) {
  // The names are std::string so that each can be joined to the expected message below.
  for (const std::string name : {"import_library", "import_libraries", "rebind_source_root", "rapid_reconnect_original",
                                 "test_r2_connection", "connect_samba_share", "set_device_library_grant",
                                 "clear_thumbnail_cache"}) {
    auto response = post(name, "{}");
    EXPECT_EQ(response.status, 404) << name;
    EXPECT_EQ(response.body, error_body("unknown_operation", "unsupported operation: " + name)) << name;
  }

  const Uuid source = make_source(scratch_);
  const nlohmann::json listed = call("library_sources", nlohmann::json::object());
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  ASSERT_EQ(listed.size(), 1U) << listed.dump();
  EXPECT_EQ(listed[0]["libraryId"], source.to_string());
  // An empty prefix is accepted, and as no files were seeded for the source it has no children to
  // show.
  const nlohmann::json page = call("folder_browse", {{"libraryId", source.to_string()}, {"prefix", ""}});
  EXPECT_EQ(page["children"], nlohmann::json::array()) << page.dump();

  const Uuid other_space = Uuid::random_v4();
  const Uuid foreign = Uuid::random_v4();
  // The space is inserted before the library that refers to it. Plain SQL is used because
  // make_source is given only a path and no space.
  sql("INSERT INTO spaces (space_id) VALUES ($1)", {other_space});
  // The root is the same folder the server's own source was made with, so the space is what sets
  // the two apart.
  sql("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, $3)",
      {foreign, other_space, scratch_.string()});
  // A foreign source is answered exactly as one that does not exist at all.
  const auto browse = [this](const Uuid& id) {
    ::testing::internal::CaptureStderr();
    auto response = post("folder_browse", nlohmann::json{{"libraryId", id.to_string()}, {"prefix", ""}}.dump());
    return std::pair{response, ::testing::internal::GetCapturedStderr()};
  };
  const auto [refused, log] = browse(foreign);
  const auto [unknown, unknown_log] = browse(Uuid::random_v4());
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, error_body("catalog_error", "catalog operation failed"));
  EXPECT_EQ(log, "corbrin catalog command failed: library source does not exist in the requested Space\n");
  EXPECT_EQ(unknown.status, refused.status);
  EXPECT_EQ(unknown.body, refused.body);
  // Even the log line is the same, so neither the reply nor the log tells a foreign source from an
  // unknown one.
  EXPECT_EQ(unknown_log, log);
  // Search answers a foreign source with an empty list, where browsing it fails.
  EXPECT_EQ(call("folder_search", {{"libraryId", foreign.to_string()}, {"query", "a"}}), nlohmann::json::array());
  // The foreign library is in the catalog by now, yet the list still holds only the server's own
  // source.
  EXPECT_EQ(call("library_sources", nlohmann::json::object()).size(), 1U);
}

}  // namespace
}  // namespace corbrin

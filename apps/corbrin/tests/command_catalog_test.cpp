// The catalog family end to end over a real server and catalog: the start-up
// summary and fixed replies, single-asset reads, phone pairing seams and
// paired devices, each as a table of requests and answers.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;
using testing::CommandTest;
using testing::SeedAsset;
using nlohmann::json;

// Builds the exact text that response bodies are compared with. nlohmann::json keeps object keys
// sorted and dump() adds no spaces, so code comes before message whatever the order written here.
std::string error_body(const std::string& code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// The helpers put rows into states that the seeding of the shared fixture does not cover here:
// files whose content has been hashed, and jobs in a chosen state.
class CommandCatalog : public CommandTest {
 protected:
  // The asset's original blob, as its library file's content.
  void hash_files_of(const Uuid& asset) {
    // The file is reached through asset_sources by library and relative path, then given the hash
    // of the asset's original blob. This is the change that turns sourceAvailable to true in the
    // motion component reply.
    sql("UPDATE library_files f SET state = 'hashed', blob_hash = a.original_blob_hash FROM asset_sources s, assets a "
        "WHERE s.library_id = f.library_id AND s.relative_path = f.relative_path AND s.asset_id = a.asset_id AND "
        "a.asset_id = $1",
        {asset});
  }
  // The deduplication key is random, so several jobs with the same payload can exist side by side,
  // as the failure count needs. Only a running job gets a lease owner and an expiry; the other
  // states leave both null.
  void seed_job(const std::string& state, const json& payload) {
    sql("INSERT INTO jobs (job_id, space_id, kind, state, deduplication_key, payload, lease_owner, lease_expires_at) "
        "VALUES ($1, $2, 'import_scan', $3, $4, $5::jsonb, $6, CASE WHEN $3 = 'running' THEN now() END)",
        {Uuid::random_v4(), space(), state, Uuid::random_v4().to_string(), payload.dump(),
         state == "running" ? std::optional<Uuid>(Uuid::random_v4()) : std::optional<Uuid>()});
  }
};

TEST_F(CommandCatalog, InputIsNotReadByTheOperationsWithoutArguments) {
  const json settings = {{"groupRawJpegPairs", false}, {"gridThumbnailSize", 500}, {"previewThumbnailSize", 1440},
                         {"thumbnailCacheRoot", nullptr}, {"thumbnailCacheLimitBytes", nullptr}};
  const json playback = {{"direct", true}, {"reason", "remote_original_transport"}};
  // The body is raw text rather than json, so that a case can send any JSON value as it stands.
  struct Case {
    std::string operation;
    std::string body;
    json reply;
  };
  // Null, an array, a number and a string all get the normal reply, whereas library_asset answers
  // an array with 400. The bootstrap counts are all 0 because nothing has been seeded yet.
  const Case cases[] = {
      {"tev_desktop_settings", "null", settings},
      {"tev_desktop_settings", "[1]", settings},
      {"video_playback_decision", R"({"assetId":"0f4d2c9e-6a1b-4c3d-9e8f-000000000000"})", playback},
      {"video_playback_decision", "7", playback},
      {"get_bootstrap", "\"x\"", {{"spaceId", space().to_string()},
                                  {"summary", {{"readyAssets", 0}, {"activeJobs", 0}, {"queuedJobs", 0},
                                               {"runningJobs", 0}, {"failedJobs", 0}}}}},
  };
  for (const Case& c : cases) {
    const auto response = post(c.operation, c.body);
    EXPECT_EQ(response.status, 200) << c.operation << " " << c.body;
    // Parsing without exceptions turns a malformed body into a discarded value, which fails the
    // comparison and prints the body instead of throwing out of the loop.
    EXPECT_EQ(json::parse(response.body, nullptr, false), c.reply) << c.operation << ": " << response.body;
  }
  // The reply's keys are in ascending order.
  EXPECT_EQ(post("video_playback_decision", "null").body, R"({"direct":true,"reason":"remote_original_transport"})");
}

TEST_F(CommandCatalog, BootstrapCountsReadyPhotosAndJobs) {
  const Uuid source = make_source(scratch_);
  make_asset(source);
  make_asset(source, {.file_state = "missing"});  // no file on hand: not ready
  // Of the three assets only the first counts as ready: the second has no file on hand and this
  // one is put in the trash.
  const Uuid trashed = make_asset(source);
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {trashed});
  seed_job("queued", {{"libraryId", source.to_string()}});
  seed_job("running", {{"libraryId", source.to_string()}});
  // Two failures of one path count once; a path, a source and a bare job make three.
  seed_job("failed", {{"path", "a.jpg"}});
  seed_job("failed", {{"path", "a.jpg"}});
  seed_job("failed", {{"source", "s"}});
  // An empty payload has neither path nor source, and still counts as one failure.
  seed_job("failed", json::object());
  // A finished job must appear in none of the counters.
  seed_job("succeeded", json::object());
  const json summary = call("get_bootstrap", json::object())["summary"];
  // Active jobs are the queued and running ones together, 1 + 1 = 2. The four failed rows come to
  // 3, because the two for a.jpg are counted once.
  EXPECT_EQ(summary, (json{{"readyAssets", 1}, {"activeJobs", 2}, {"queuedJobs", 1}, {"runningJobs", 1},
                           {"failedJobs", 3}}));
}

TEST_F(CommandCatalog, SingleAssetReads) {
  const Uuid source = make_source(scratch_);
  // The still and the video become a pair, while lonely belongs to no group and gets only an
  // outdated motion component.
  const Uuid still = make_asset(source, {.media_kind = "live_zevir"});
  const Uuid video = make_asset(source, {.media_kind = "video"});
  const Uuid lonely = make_asset(source);
  const Uuid group = Uuid::random_v4();
  const std::string digest(64, 'a');
  sql("INSERT INTO media_groups (group_id, space_id, group_kind, primary_asset_id, companion_asset_id, "
      "pair_observation_digest) VALUES ($1, $2, 'live_zevir', $3, $4, $5)",
      {group, space(), still, video, digest});
  const json expected_group = {{"groupId", group.to_string()},           {"spaceId", space().to_string()},
                               {"groupKind", "live_zevir"},              {"primaryAssetId", still.to_string()},
                               {"companionAssetId", video.to_string()}, {"pairObservationDigest", digest}};
  // This component has is_current false, so a lookup for lonely must give null. Its marker 1 and
  // timestamp of -1 differ from the current component below, which makes a mix-up visible.
  sql("INSERT INTO motion_zevir_components (component_id, asset_id, space_id, source_blob_hash, parser_version, "
      "evidence_digest, evidence, primary_mime_type, video_mime_type, video_codec, video_offset, video_length, "
      "presentation_timestamp_us, is_current) SELECT $1, asset_id, space_id, original_blob_hash, 'p1', $3, "
      "'{\"marker\":1}', 'image/jpeg', 'video/mp4', 'h264', 100, 2000, -1, $4 FROM assets WHERE asset_id = $2",
      {Uuid::random_v4(), lonely, std::string(64, 'b'), false});
  const Uuid motion = Uuid::random_v4();
  // The timestamp column is left out, so the reply must carry null for it instead of a number.
  sql("INSERT INTO motion_zevir_components (component_id, asset_id, space_id, source_blob_hash, parser_version, "
      "evidence_digest, evidence, primary_mime_type, video_mime_type, video_codec, video_offset, video_length, "
      "is_current) SELECT $1, asset_id, space_id, original_blob_hash, 'p1', $3, '{\"marker\":2}', 'image/jpeg', "
      "'video/mp4', 'h264', 100, 2000, true FROM assets WHERE asset_id = $2",
      {motion, still, std::string(64, 'c')});

  struct Case {
    std::string operation;
    json input;
    long status;
    // Anything other than the four words is compared with the whole response body, so error cases
    // hold their expected text here.
    std::string check;  // "null", "group", "card", "motion" or an error body
  };
  // The input is checked in steps, each with its own message: it must be an object, then have
  // assetId, then as a string, then as a UUID. An unknown asset is a 200 with null, not an error.
  // The group is found through its primary asset only, so asking with the companion video gives
  // null.
  const Case cases[] = {
      {"library_asset", json::array(), 400, error_body("invalid_request", "command input must be an object")},
      {"library_asset", json::object(), 400, error_body("invalid_request", "assetId is required")},
      {"live_zevir_group", {{"assetId", 7}}, 400, error_body("invalid_request", "assetId must be a string")},
      {"motion_zevir_component", {{"assetId", ""}}, 400, error_body("invalid_request", "assetId must be a UUID")},
      {"library_asset", {{"assetId", still.to_string()}}, 200, "card"},
      {"library_asset", {{"assetId", Uuid::random_v4().to_string()}}, 200, "null"},
      {"live_zevir_group", {{"assetId", still.to_string()}}, 200, "group"},
      {"live_zevir_group", {{"assetId", video.to_string()}}, 200, "null"},
      {"motion_zevir_component", {{"assetId", still.to_string()}}, 200, "motion"},
      // Only a component that is no longer current: none.
      {"motion_zevir_component", {{"assetId", lonely.to_string()}}, 200, "null"},
  };
  for (const Case& c : cases) {
    const auto response = post(c.operation, c.input.dump());
    EXPECT_EQ(response.status, c.status) << c.operation << " " << c.input.dump() << ": " << response.body;
    // A body that is not JSON becomes a discarded value, which is not null and so cannot satisfy
    // the null check.
    const json reply = json::parse(response.body, nullptr, false);
    if (c.check == "null") {
      EXPECT_TRUE(reply.is_null()) << response.body;
    } else if (c.check == "group") {
      EXPECT_EQ(reply, expected_group);
    } else if (c.check == "card") {
      EXPECT_EQ(reply["identity"]["asset_id"], still.to_string()) << response.body;
    } else if (c.check == "motion") {
      EXPECT_EQ(reply["componentId"], motion.to_string());
      // Marker 2 identifies the evidence of the current component.
      EXPECT_EQ(reply["evidence"], (json{{"marker", 2}}));
      EXPECT_TRUE(reply["presentationTimestampUs"].is_null());
      EXPECT_EQ(reply["videoLength"], 2000);
      EXPECT_EQ(reply["isCurrent"], true);
      // The file is on hand but not hashed yet.
      EXPECT_EQ(reply["sourceAvailable"], false);
      // The exact key count makes the test fail when a field is added to or dropped from the
      // reply, even one not checked by name above.
      EXPECT_EQ(reply.size(), 17U);
    } else {
      EXPECT_EQ(response.body, c.check);
    }
  }
  // This must come after the table, whose motion case expects sourceAvailable to be false while
  // the file is not hashed.
  hash_files_of(still);
  EXPECT_EQ(call("motion_zevir_component", {{"assetId", still.to_string()}})["sourceAvailable"], true);
  // A companion whose only file is missing takes the group out of view.
  sql("UPDATE library_files f SET state = 'missing' FROM asset_sources s WHERE s.library_id = f.library_id AND "
      "s.relative_path = f.relative_path AND s.asset_id = $1",
      {video});
  // The same request returned the group in the table above; only the state of the video's file has
  // changed since.
  EXPECT_TRUE(call("live_zevir_group", {{"assetId", still.to_string()}}).is_null());
  // An asset of another space is not read.
  const Uuid other_space = Uuid::random_v4();
  // The foreign asset reuses lonely's blob hash, so no further blob row is needed.
  sql("INSERT INTO spaces (space_id) VALUES ($1)", {other_space});
  const Uuid foreign = Uuid::random_v4();
  sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) SELECT $1, $2, "
      "original_blob_hash, 'image', now() FROM assets WHERE asset_id = $3",
      {foreign, other_space, lonely});
  sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, 'image/jpeg')", {foreign});
  EXPECT_TRUE(call("library_asset", {{"assetId", foreign.to_string()}}).is_null());
}

TEST_F(CommandCatalog, PhonesWithoutTheSyncHost) {
  const Uuid phone = Uuid::random_v4();
  const Uuid older = Uuid::random_v4();
  // The phone was seen a day later than the older device, and the listing below is expected with
  // the phone first. No pairing source is given here, yet the reply reports it as qr.
  sql("INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256, "
      "last_seen_at) VALUES ($1, $2, 'Pixel', 'android', '1.0', sha256('a'), '2024-05-02T00:00:00Z'), "
      "($3, $2, 'iPhone', 'ios', '2.0', sha256('b'), '2024-05-01T00:00:00Z')",
      {phone, space(), older});
  // The status takes null here and an object further down, and devices are listed even though
  // synchronization is not available.
  const json status = call("mobile_sync_status", nullptr);
  EXPECT_EQ(status["available"], false);
  EXPECT_TRUE(status["endpoint"].is_null());
  EXPECT_TRUE(status["error"].is_null());
  // This check is fatal because the next lines index into the array, and reading past the end of a
  // constant json array is undefined.
  ASSERT_EQ(status["backup"]["devices"].size(), 2U);
  EXPECT_EQ(status["backup"]["devices"][0]["deviceId"], phone.to_string());
  EXPECT_EQ(status["backup"]["devices"][0]["pairingSource"], "qr");
  EXPECT_EQ(status["backup"]["devices"][1]["lastSeenAt"], "2024-05-01T00:00:00Z");
  EXPECT_EQ(status["backup"]["logicalAssetCount"], 0);
  EXPECT_TRUE(status["backup"]["latestCommittedAt"].is_null());

  struct Case {
    std::string operation;
    json input;
    long status;
    std::string body;
  };
  const std::string unavailable = error_body("conflict", "mobile synchronization is unavailable");
  // The cases run in order and depend on it: the first revocation of the phone gives true, the
  // second false. An unknown device is false as well, not an error. Creating an offer answers 409
  // even for an array, while cancelling checks its input first, so a request without the session
  // id gets 400 and a valid one 409.
  const Case cases[] = {
      {"create_mobile_pairing_offer", json::array(), 409, unavailable},
      {"cancel_mobile_pairing_offer", json::object(), 400, error_body("invalid_request", "pairingSessionId is required")},
      {"cancel_mobile_pairing_offer", {{"pairingSessionId", phone.to_string()}}, 409, unavailable},
      {"revoke_mobile_device", {{"deviceId", "x"}}, 400, error_body("invalid_request", "deviceId must be a UUID")},
      {"revoke_mobile_device", {{"deviceId", phone.to_string()}}, 200, "true"},
      {"revoke_mobile_device", {{"deviceId", phone.to_string()}}, 200, "false"},
      {"revoke_mobile_device", {{"deviceId", Uuid::random_v4().to_string()}}, 200, "false"},
  };
  for (const Case& c : cases) {
    const auto response = post(c.operation, c.input.dump());
    EXPECT_EQ(response.status, c.status) << c.operation << " " << c.input.dump();
    EXPECT_EQ(response.body, c.body) << c.operation;
  }
  // A revoked device drops out of the listing, which leaves only the older one.
  const json after = call("mobile_sync_status", json::object());
  ASSERT_EQ(after["backup"]["devices"].size(), 1U);
  EXPECT_EQ(after["backup"]["devices"][0]["deviceId"], older.to_string());

  // A configured host that could not start: the status and the offer carry its reason.
  server_.reset();
  // The message is set while no server is running, and the next server is built from the changed
  // state_. The catalog stays the same.
  state_.sync_unavailable_message = "mobile synchronization is unavailable: the phone sync host is not available in this build";
  server_ = std::make_unique<testing::TestServer>(state_);
  // Without a configured message the error was null and the offer used the plain text from the
  // table above; now both carry this longer reason.
  EXPECT_EQ(call("mobile_sync_status", nullptr)["error"], *state_.sync_unavailable_message);
  EXPECT_EQ(post("create_mobile_pairing_offer", "{}").body, error_body("conflict", *state_.sync_unavailable_message));
}

}  // namespace
}  // namespace corbrin

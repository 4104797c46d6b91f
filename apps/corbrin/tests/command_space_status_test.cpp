// Reports on the space over a real catalog: the people revision, the compute
// worker list in its order, and the counts of the word-search index.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

class CommandSpaceStatus : public testing::CommandTest {};

TEST_F(CommandSpaceStatus, EmptySpaceAnswersZerosAndEmptyLists) {
  // Without a row for the space the revision reads as 0.
  EXPECT_EQ(call("people_authority_revision", nlohmann::json::object()), 0);
  // Null is accepted as input here, and an empty object in the next test.
  EXPECT_EQ(call("compute_workers", nullptr), nlohmann::json::array());
  EXPECT_EQ(call("semantic_index_status", nlohmann::json::object()),
            (nlohmann::json{{"eligibleAssets", 0}, {"indexedAssets", 0}, {"pendingAssets", 0}, {"activeJobs", 0},
                            {"failedJobs", 0}}));
  // Stored for the fixture's own space, the one the server reports on.
  sql("INSERT INTO people_authorities (space_id, revision) VALUES ($1, 7)", {space()});
  EXPECT_EQ(call("people_authority_revision", nlohmann::json::object()), 7);
}

TEST_F(CommandSpaceStatus, WorkersWithLiveLeasesComeFirst) {
  // The two workers are set up so that the lease has to decide. The live one was last seen an hour
  // ago but holds its lease for another hour. The expired one was seen just now, with a lease that
  // ran out a minute ago. Sorting by last_seen_at alone would put them the other way round.
  const Uuid live = Uuid::random_v4(), expired = Uuid::random_v4();
  const std::string profile = Uuid::random_v4().to_string();
  sql("INSERT INTO compute_workers (space_id, worker_id, display_name, platform, architecture, capabilities, "
      "model_profile_ids, last_seen_at, lease_expires_at) VALUES ($1, $2, 'Desk', 'linux', 'x86_64', '[\"clip\"]', "
      "$4::jsonb, now() - interval '1 hour', now() + interval '1 hour'), ($1, $3, 'Laptop', 'macos', 'aarch64', "
      "'[]', '[]', now(), now() - interval '1 minute')",
      {space(), live, expired, nlohmann::json::array({profile}).dump()});
  const auto workers = call("compute_workers", nlohmann::json::object());
  ASSERT_EQ(workers.size(), 2U);
  EXPECT_EQ(workers[0]["workerId"], live.to_string());
  EXPECT_EQ(workers[0]["online"], true);
  // Stored as jsonb and returned as real arrays, not as text holding JSON.
  EXPECT_EQ(workers[0]["capabilities"], nlohmann::json::array({"clip"}));
  EXPECT_EQ(workers[0]["modelProfileIds"], nlohmann::json::array({profile}));
  EXPECT_EQ(workers[1]["workerId"], expired.to_string());
  // Online follows the lease, even though this worker was seen most recently.
  EXPECT_EQ(workers[1]["online"], false);
  EXPECT_EQ(workers[1]["platform"], "macos");
  // The expiry time is reported for a lapsed lease too.
  EXPECT_TRUE(workers[1]["leaseExpiresAt"].is_string());
}

TEST_F(CommandSpaceStatus, IndexCountsOnlySearchableAssetsAndSemanticJobs) {
  const Uuid source = make_source(scratch_);
  // Only these first two count as eligible. The video, the archived asset and the one whose file
  // is missing each fail for one reason of their own.
  make_asset(source);
  make_asset(source);
  make_asset(source, {.media_kind = "video"});
  make_asset(source, {.archived = true});
  make_asset(source, {.file_state = "missing"});
  // Queued and paused both count as active, which gives 2 active jobs and 1 failed.
  for (const char* state : {"queued", "paused", "failed"}) {
    // Every job gets a fresh deduplication key, so none can be taken for a repeat of another.
    sql("INSERT INTO jobs (job_id, space_id, kind, state, deduplication_key, payload) VALUES ($1, $2, "
        "'analyze_semantic_asset', $3, $4, '{}')",
        {Uuid::random_v4(), space(), std::string(state), Uuid::random_v4().to_string()});
  }
  // No embedding is stored, so both eligible assets are pending: 2 - 0 = 2.
  EXPECT_EQ(call("semantic_index_status", nlohmann::json::object()),
            (nlohmann::json{{"eligibleAssets", 2}, {"indexedAssets", 0}, {"pendingAssets", 2}, {"activeJobs", 2},
                            {"failedJobs", 1}}));
}

TEST_F(CommandSpaceStatus, VideoMomentStatusFollowsSamplesOfTheCurrentOriginalAndTheLatestJob) {
  const Uuid source = make_source(scratch_);
  const Uuid video = make_asset(source, {.media_kind = "video"});
  const Uuid still = make_asset(source);
  // Two profiles, so that the version in the reply tells which sample it was taken from.
  const Uuid old_profile = Uuid::random_v4(), new_profile = Uuid::random_v4();
  sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES "
      "($1, $3, 'video_moment', 'moments-1', '{}'), ($2, $3, 'video_moment', 'moments-2', '{}')",
      {old_profile, new_profile, space()});
  // 12 samples in 4 segments; the newest was computed with the second profile.
  sql("INSERT INTO video_moment_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, chunk_ordinal, "
      "sample_ordinal, start_seconds, end_seconds, representative_seconds, embedding, computed_at) SELECT $1, $2, "
      "CASE WHEN n = 11 THEN $4::uuid ELSE $3::uuid END, asset.original_blob_hash, n / 3, n % 3, n, n + 1, n, "
      "'[1,0]', now() - (12 - n) * interval '1 minute' FROM generate_series(0, 11) n, assets asset WHERE "
      "asset.asset_id = $1",
      {video, space(), old_profile, new_profile});
  // Adds one job for the asset named in its payload. minutes_ago sets updated_at, which lets a
  // test place jobs in time regardless of insertion order. An empty error is stored as NULL.
  const auto job = [&](const Uuid& asset, const char* state, std::optional<std::string> error, int minutes_ago) {
    sql("INSERT INTO jobs (job_id, space_id, kind, state, deduplication_key, payload, last_error, updated_at) VALUES "
        "($1, $2, 'analyze_video_moment_asset', $3, $4, $5::jsonb, $6, now() - $7 * interval '1 minute')",
        {Uuid::random_v4(), space(), std::string(state), Uuid::random_v4().to_string(),
         nlohmann::json{{"assetId", asset.to_string()}}.dump(), error, minutes_ago});
  };
  const auto status = [&](const Uuid& asset) { return call("video_moment_asset_status", {{"assetId", asset.to_string()}}); };
  // Builds the full expected reply, so a comparison also fails on an extra or missing field.
  const auto reply = [](const char* state, int samples, int segments, nlohmann::json version, nlohmann::json error) {
    return nlohmann::json{{"state", state}, {"sampleCount", samples}, {"segmentCount", segments},
                          {"profileVersion", version}, {"lastError", error}};
  };

  // No job exists yet, so the stored samples alone make the video ready. For n from 0 to 11, n / 3
  // gives segments 0 to 3 and n % 3 gives samples 0 to 2. Sample 11 is one minute old, the newest,
  // and the only one with the second profile, hence "moments-2".
  EXPECT_EQ(status(video), reply("ready", 12, 4, "moments-2", nullptr));
  // An id that belongs to no asset is answered like a video that was never analyzed, not with an
  // error.
  EXPECT_EQ(status(Uuid::random_v4()), reply("not_started", 0, 0, nullptr, nullptr));
  // The latest update decides between two jobs.
  job(video, "failed", "decoder gave up", 10);
  // Five minutes ago is later than the failure ten minutes ago, so the state stays ready and the
  // old error is no longer shown.
  job(video, "succeeded", std::nullopt, 5);
  EXPECT_EQ(status(video), reply("ready", 12, 4, "moments-2", nullptr));
  // A new run waiting in the queue speaks for the video whatever is stored.
  job(video, "queued", std::nullopt, 0);
  // Only the state changes. Counts and version still describe the samples stored by the earlier
  // run.
  EXPECT_EQ(status(video), reply("queued", 12, 4, "moments-2", nullptr));
  // A photo has no moments; its failed job still asks for attention.
  job(still, "failed", "not a video", 0);
  // The state comes from the job alone, as this asset has no samples, and the job's error is
  // passed on.
  EXPECT_EQ(status(still), reply("attention", 0, 0, nullptr, "not a video"));
  // Text that is no UUID fails while the input is read, unlike the well-formed unknown id above.
  EXPECT_EQ(post("video_moment_asset_status", R"({"assetId":"nope"})").status, 400);
}

}  // namespace
}  // namespace corbrin

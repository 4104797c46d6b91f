// Reports on the space over a real catalog: the people revision, the compute
// worker list in its order, and the counts of the word-search index.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

class CommandSpaceStatus : public testing::CommandTest {};

TEST_F(CommandSpaceStatus, EmptySpaceAnswersZerosAndEmptyLists) {
  EXPECT_EQ(call("people_authority_revision", nlohmann::json::object()), 0);
  EXPECT_EQ(call("compute_workers", nullptr), nlohmann::json::array());
  EXPECT_EQ(call("semantic_index_status", nlohmann::json::object()),
            (nlohmann::json{{"eligibleAssets", 0}, {"indexedAssets", 0}, {"pendingAssets", 0}, {"activeJobs", 0},
                            {"failedJobs", 0}}));
  sql("INSERT INTO people_authorities (space_id, revision) VALUES ($1, 7)", {space()});
  EXPECT_EQ(call("people_authority_revision", nlohmann::json::object()), 7);
}

TEST_F(CommandSpaceStatus, WorkersWithLiveLeasesComeFirst) {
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
  EXPECT_EQ(workers[0]["capabilities"], nlohmann::json::array({"clip"}));
  EXPECT_EQ(workers[0]["modelProfileIds"], nlohmann::json::array({profile}));
  EXPECT_EQ(workers[1]["workerId"], expired.to_string());
  EXPECT_EQ(workers[1]["online"], false);
  EXPECT_EQ(workers[1]["platform"], "macos");
  EXPECT_TRUE(workers[1]["leaseExpiresAt"].is_string());
}

TEST_F(CommandSpaceStatus, IndexCountsOnlySearchableAssetsAndSemanticJobs) {
  const Uuid source = make_source(scratch_);
  make_asset(source);
  make_asset(source);
  make_asset(source, {.media_kind = "video"});
  make_asset(source, {.archived = true});
  make_asset(source, {.file_state = "missing"});
  for (const char* state : {"queued", "paused", "failed"}) {
    sql("INSERT INTO jobs (job_id, space_id, kind, state, deduplication_key, payload) VALUES ($1, $2, "
        "'analyze_semantic_asset', $3, $4, '{}')",
        {Uuid::random_v4(), space(), std::string(state), Uuid::random_v4().to_string()});
  }
  EXPECT_EQ(call("semantic_index_status", nlohmann::json::object()),
            (nlohmann::json{{"eligibleAssets", 2}, {"indexedAssets", 0}, {"pendingAssets", 2}, {"activeJobs", 2},
                            {"failedJobs", 1}}));
}

}  // namespace
}  // namespace corbrin

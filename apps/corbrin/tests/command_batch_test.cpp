// Review updates, flag batches and their undo over a real catalog.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

// Each test acts through the command endpoint and then reads the tables with SQL, so a reply and
// the rows behind it are checked separately. Assets are seeded by SQL too, so their
// organization_version starts untouched by any command and the tests can state exact version
// numbers.
class CommandBatch : public testing::CommandTest {
 protected:
  // `count` visible assets in one statement each for blobs, assets, metadata and files.
  std::vector<std::string> bulk_assets(const Uuid& source, int count) {
    // The part named fresh is read in several places and must give the same ids in each.
    // PostgreSQL evaluates it once, because it calls a volatile function and is referenced more
    // than once. The inserting parts run even where the final SELECT does not read them. Hashing
    // the id gives each asset its own 64-digit blob hash.
    auto rows = sql(
        "WITH fresh AS (SELECT gen_random_uuid() AS asset_id, n FROM generate_series(1, $3::int) n), "
        "blob AS (INSERT INTO blobs (blob_hash) SELECT encode(sha256(asset_id::text::bytea), 'hex') FROM fresh), "
        "asset AS (INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) SELECT asset_id, $1, "
        "encode(sha256(asset_id::text::bytea), 'hex'), 'image' FROM fresh RETURNING asset_id) "
        "SELECT asset_id::text AS id, n FROM fresh ORDER BY n",
        {space(), source, count});
    std::vector<std::string> ids;
    // Rows arrive ordered by n, so ids[0] belongs to n = 1 and the positions used by the tests are
    // stable within a run.
    for (const auto& row : rows) ids.push_back(row.get<std::string>("id").value_or(""));
    return ids;
  }

  // The query must return a single row with its number in a column called n. Any other row count,
  // or a null, gives -1, which no expected count in these tests equals, so a failed read cannot
  // pass as a count of 0.
  std::int64_t scalar(std::string_view text, const ambrisa::db::Params& params = {}) {
    auto rows = sql(text, params);
    return rows.size() == 1 ? rows[0].get<std::int64_t>("n").value_or(-1) : -1;
  }

  // For requests expected to fail: what the command logs is captured and dropped to keep the test
  // output readable. GoogleTest allows one stderr capture at a time, so this must not be called
  // while another is open.
  long status_of(const std::string& operation, const nlohmann::json& input) {
    ::testing::internal::CaptureStderr();
    const long status = post(operation, input.dump()).status;
    ::testing::internal::GetCapturedStderr();
    return status;
  }
};

TEST_F(CommandBatch, FiveHundredAssetsAreArchivedAndUndone) {
  const Uuid source = make_source(scratch_);
  std::vector<std::string> ids = bulk_assets(source, 500);
  ASSERT_EQ(ids.size(), 500u);
  nlohmann::json asset_ids = ids;
  // The list now has 501 entries but 500 distinct ids, so acceptance shows that the limit applies
  // after repeats are removed.
  asset_ids.push_back(ids[0]);  // a repeat counts once

  const nlohmann::json applied =
      call("apply_batch_asset_state", {{"action", "archive"}, {"assetIds", asset_ids}, {"targetValue", true}});
  EXPECT_EQ(applied["action"], "archive");
  EXPECT_EQ(applied["targetValue"], true);
  EXPECT_EQ(applied["selectedCount"], 500);
  EXPECT_EQ(applied["changedCount"], 500);
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM assets WHERE is_archived AND organization_version = 1"), 500);
  // The member rows keep the version each asset had right after the batch. Here that is 1, the
  // same value the assets themselves hold.
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM asset_batch_operation_members WHERE changed AND applied_version = 1"), 500);

  // One asset is edited by hand meanwhile: it conflicts and keeps its value.
  sql("UPDATE assets SET is_archived = false, organization_version = organization_version + 1 WHERE asset_id = $1",
      {*Uuid::parse(ids[7])});
  const nlohmann::json undone = call("undo_batch_asset_state", {{"operationId", applied["operationId"]}});
  EXPECT_EQ(undone, (nlohmann::json{{"operationId", applied["operationId"]}, {"restoredCount", 499}, {"conflictedCount", 1}}));
  // This holds for all 500: 499 were restored to false by the undo and ids[7] was already set to
  // false by hand. The version check that follows is what tells the two apart.
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM assets WHERE is_archived"), 0);
  // The undo raised 499 assets from version 1 to 2, and the manual edit had done the same for
  // ids[7]. A further write to ids[7] that raised its version would leave only 499 matches.
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM assets WHERE organization_version = 2"), 500);
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM asset_batch_operations WHERE state = 'undone' AND undone_at IS NOT NULL"), 1);
  // A second undo finds nothing applied.
  EXPECT_EQ(status_of("undo_batch_asset_state", {{"operationId", applied["operationId"]}}), 500);

  // 501 distinct assets are refused before anything is written.
  std::vector<std::string> more = bulk_assets(source, 1);
  // There are now 502 entries and 501 distinct ids, one more than a batch accepts.
  asset_ids.push_back(more[0]);
  EXPECT_EQ(status_of("apply_batch_asset_state", {{"action", "favorite"}, {"assetIds", asset_ids}, {"targetValue", true}}), 500);
  // The one row is the undone archive batch; the refused favorite batch left none.
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM asset_batch_operations"), 1);
}

TEST_F(CommandBatch, ReviewBatchesRecordPreviousValues) {
  const Uuid source = make_source(scratch_);
  std::vector<std::string> ids = bulk_assets(source, 3);
  // The ratings become 0, 3 and 3, so a batch setting 3 has exactly one asset to change. The
  // update leaves organization_version alone.
  sql("UPDATE assets SET rating = CASE WHEN asset_id = $1 THEN 0 ELSE 3 END", {*Uuid::parse(ids[0])});
  const nlohmann::json applied = call("apply_batch_review_state", {{"assetIds", ids}, {"rating", 3}});
  // The operation id is random, so it is compared with itself; the comparison fixes the other
  // values and the exact set of keys.
  EXPECT_EQ(applied, (nlohmann::json{{"operationId", applied["operationId"]}, {"action", "rating"}, {"selectedCount", 3}, {"changedCount", 1}}));
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM asset_batch_operation_members WHERE previous_integer = 0 AND changed"), 1);
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM asset_batch_operation_members WHERE previous_integer = 3 AND NOT changed"), 2);

  // Nothing to change: stored undone, members still written.
  const nlohmann::json idle = call("apply_batch_review_state", {{"assetIds", ids}, {"pickState", "unflagged"}});
  // The seeding sets no pick state and the assets already count as unflagged, so all three match
  // the requested value.
  EXPECT_EQ(idle["changedCount"], 0);
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM asset_batch_operations WHERE action = 'pick' AND state = 'undone'"), 1);

  // Only the member marked as changed is restored. The idle pick batch in between did not make
  // ids[0] conflict.
  EXPECT_EQ(call("undo_batch_asset_state", {{"operationId", applied["operationId"]}})["restoredCount"], 1);
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM assets WHERE rating = 0"), 1);

  // One asset: true only when a row changed, the version rising once.
  const nlohmann::json one = {{"assetId", ids[1]}, {"rating", 3}, {"pickState", "picked"}};
  // The rating is already 3, so the first call changes only the pick state and the second changes
  // nothing. The final version of 1 also shows that neither batch raised it for ids[1], which they
  // selected but did not change.
  EXPECT_EQ(call("set_asset_review_state", one), true);
  EXPECT_EQ(call("set_asset_review_state", one), false);
  EXPECT_EQ(scalar("SELECT organization_version AS n FROM assets WHERE asset_id = $1", {*Uuid::parse(ids[1])}), 1);

  // An empty body means that only the status is checked.
  struct Refusal {
    const char* operation;
    nlohmann::json input;
    long status;
    std::string body;
  };
  // Malformed input gets 400 with an exact message, while well-formed input that is refused later
  // gets 500. Rating 6 fits in 8 bits and gives 500, but 256 does not fit and gives 400. A batch
  // takes a rating or a pick state, not both, although the single-asset command above accepted
  // both together. One unknown asset id refuses the whole batch.
  const Refusal refusals[] = {
      {"set_asset_review_state", {{"assetId", ids[1]}}, 500, ""},
      {"set_asset_review_state", {{"assetId", ids[1]}, {"rating", 6}}, 500, ""},
      {"set_asset_review_state", {{"assetId", ids[1]}, {"rating", 256}}, 400,
       R"({"error":{"code":"invalid_request","message":"rating must be an unsigned 8-bit integer"}})"},
      {"apply_batch_review_state", {{"assetIds", ids}, {"rating", 1}, {"pickState", "picked"}}, 500, ""},
      {"apply_batch_review_state", {{"assetIds", {ids[0], Uuid::random_v4().to_string()}}, {"rating", 1}}, 500, ""},
      {"apply_batch_review_state", {{"assetIds", nlohmann::json::array()}}, 400,
       R"({"error":{"code":"invalid_request","message":"assetIds must contain 1 through 1000 items"}})"},
      {"apply_batch_review_state", {{"assetIds", {ids[0], 7}}}, 400,
       R"({"error":{"code":"invalid_request","message":"assetIds must contain UUIDs"}})"},
      {"apply_batch_review_state", {{"assetIds", nullptr}}, 400,
       R"({"error":{"code":"invalid_request","message":"assetIds must be an array"}})"},
      {"apply_batch_asset_state", {{"action", "Trash"}}, 400,
       R"({"error":{"code":"invalid_request","message":"unknown batch action"}})"},
      {"apply_batch_asset_state", {{"action", "trash"}, {"assetIds", ids}, {"targetValue", false}}, 500, ""},
  };
  for (const Refusal& r : refusals) {
    ::testing::internal::CaptureStderr();
    auto response = post(r.operation, r.input.dump());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.status, r.status) << r.input.dump();
    if (!r.body.empty()) {
      EXPECT_EQ(response.body, r.body);
    }
  }
  // The two rows are the rating batch and the idle pick batch, so no refusal stored an operation.
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM asset_batch_operations"), 2);
}

TEST_F(CommandBatch, FlagChangesWidenToMediaGroupPartners) {
  const Uuid source = make_source(scratch_);
  std::vector<std::string> ids = bulk_assets(source, 2);
  // This pairs ids[0] as primary with ids[1] as companion; the commands below name only ids[0].
  sql("INSERT INTO media_groups (group_id, space_id, primary_asset_id, companion_asset_id, group_kind, pair_observation_digest) VALUES "
      "(gen_random_uuid(), $1, $2, $3, 'raw_jpeg', repeat('a', 64))",
      {space(), *Uuid::parse(ids[0]), *Uuid::parse(ids[1])});
  EXPECT_EQ(call("set_asset_state", {{"assetId", ids[0]}, {"favorite", true}, {"trashed", true}}), nullptr);
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM assets WHERE is_favorite AND trashed_at IS NOT NULL"), 2);
  // Each flag in the request becomes an operation of its own, and both select the two partners:
  // favorite and trashed give two rows with selected_count 2.
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM asset_batch_operations WHERE selected_count = 2"), 2);
  EXPECT_EQ(call("set_asset_state", {{"assetId", ids[0]}}), nullptr);
  // A request without flags is accepted and stores no operation, so the count stays at 2.
  EXPECT_EQ(scalar("SELECT count(*) AS n FROM asset_batch_operations"), 2);
}

}  // namespace
}  // namespace corbrin

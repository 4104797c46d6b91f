// The open of a real catalog: the embedded migrations on an empty database,
// a no-op reopen, and the start-up sweep of stale depth derivations.
#include "ambrisa/db/db.hpp"
#include "ambrisa/db/spaces.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/test_database.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ambrisa::db;

// The query must name its column n and yield a bigint, hence the "AS n" and the ::bigint casts in
// the callers. An error is thrown because ASSERT cannot be used in a function that returns a
// value; gtest reports the exception as a failure of the test.
std::int64_t scalar(const Pool& pool, const std::string& sql, const Params& params = {}) {
  auto conn = pool.acquire();
  auto row = (*conn)->query_one(sql, params);
  if (!row) throw std::runtime_error(row.error().message());
  return *row->get<std::int64_t>("n");
}

TEST(Open, EmptyDatabaseGetsEveryEmbeddedMigrationAndReopenChangesNothing) {
  ambrisa::testsupport::TestDatabase db;
  auto pool = open_database(db.url());
  ASSERT_TRUE(pool) << pool.error().message();
  const auto version = embedded_schema_version();
  // The count equals the highest version only when versions run from 1 without gaps: rows 1, 2, 4
  // would give a count of 3 but a maximum of 4. A row with a negative execution_time is left out
  // of the count.
  EXPECT_EQ(scalar(*pool, "SELECT count(*) AS n FROM _sqlx_migrations WHERE success AND execution_time >= 0"), version);
  EXPECT_EQ(scalar(*pool, "SELECT COALESCE(max(version), 0)::bigint AS n FROM _sqlx_migrations"), version);
  // The total serves as a fingerprint of the bookkeeping table: a migration run again would
  // normally record another time and change it. PostgreSQL sums bigint as numeric, so the cast
  // brings it back to the type scalar reads.
  const auto before = scalar(*pool, "SELECT sum(execution_time)::bigint AS n FROM _sqlx_migrations");
  auto again = open_database(db.url());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(scalar(*again, "SELECT sum(execution_time)::bigint AS n FROM _sqlx_migrations"), before);
}

// The rows are seeded through the fixture's own pool, which is made without open_database, so the
// two explicit opens below are the sweeps being counted.
TEST(Open, StaleDepthDerivationsAreSettledOneBatchPerOpen) {
  ambrisa::testsupport::MigratedDatabase db;
  const Uuid space = Uuid::random_v4();
  ASSERT_TRUE(ensure_space(db.pool(), space));
  auto conn = db.pool().acquire();
  // ASSERT_TRUE leaves just this lambda, so a refused insert fails the test but the statements
  // after it still run.
  const auto run = [&](const std::string& sql, const Params& params = {}) {
    auto done = (*conn)->execute(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  };
  // One asset with an edit document whose depthRelight names output "1..."; 300
  // stale derivations, a fresh one, and one named under another kind only.
  const Uuid asset = Uuid::random_v4();
  // Number n becomes a 64-digit hash by zero-padding its hex form: 1 ends in "01" and 400 ends in
  // "190". The 400 blobs cover outputs 1 to 301 as well as the original, 400, which the rows below
  // refer to.
  run("INSERT INTO blobs (blob_hash) SELECT lpad(to_hex(n), 64, '0') FROM generate_series(1, 400) n");
  run("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) "
      "VALUES ($1, $2, lpad(to_hex(400), 64, '0'), 'image', now())",
      {asset, space});
  // Blob 1 is named by a depthRelight operation and blob 2 by a crop, so 1 must be adopted and 2
  // discarded. The trailing 'junk' and 7 are not objects, and the sweep has to get past them
  // without an error.
  run("INSERT INTO zevir_edit_documents (document_id, space_id, asset_id, source_blob_hash, engine, engine_build, operations) "
      "VALUES (gen_random_uuid(), $1, $2, lpad(to_hex(400), 64, '0'), 'rezederu', '1', "
      "jsonb_build_array(jsonb_build_object('kind', 'depthRelight', 'depthBlob', lpad(to_hex(1), 64, '0')), "
      "jsonb_build_object('kind', 'crop', 'depthBlob', lpad(to_hex(2), 64, '0')), 'junk', 7))",
      {space, asset});
  // Ages grow with n: row 1 is 25 hours and 1 second old, row 300 is 25 hours and 5 minutes. Row
  // 301 is 23 hours old, so the test holds for an age limit between 23 and 25 hours. The state is
  // not set here, and the counts below rely on it defaulting to 'pending'.
  run("INSERT INTO zevir_depth_derivations (space_id, asset_id, source_blob_hash, parent_depth_blob_hash, mask_blob_hash, "
      "output_depth_blob_hash, target_depth, strength, width, height, content_path, created_at) "
      "SELECT $1, $2, lpad(to_hex(400), 64, '0'), lpad(to_hex(400), 64, '0'), lpad(to_hex(400), 64, '0'), "
      "lpad(to_hex(n), 64, '0'), 0.5, 0.5, 1, 1, 'depth.bin', "
      "CASE WHEN n = 301 THEN now() - interval '23 hours' ELSE now() - interval '25 hours' - make_interval(secs => n) END "
      "FROM generate_series(1, 301) n",
      {space, asset});
  const std::string pending = "SELECT count(*) AS n FROM zevir_depth_derivations WHERE state = 'pending'";
  {
    auto pool = open_database(db.url());
    ASSERT_TRUE(pool) << pool.error().message();
  }
  // The 256 oldest are settled (created longest ago: the highest numbers).
  EXPECT_EQ(scalar(db.pool(), pending), 301 - 256);
  {
    auto pool = open_database(db.url());
    ASSERT_TRUE(pool) << pool.error().message();
  }
  EXPECT_EQ(scalar(db.pool(), pending), 1);  // the fresh one
  // Row 1 is the youngest stale row, so it is settled in the second batch; this shows that
  // adoption also works there.
  EXPECT_EQ(scalar(db.pool(),
                   "SELECT count(*) AS n FROM zevir_depth_derivations WHERE state = 'adopted' AND adopted_at IS NOT NULL "
                   "AND output_depth_blob_hash = lpad(to_hex(1), 64, '0')"),
            1);
  // 300 stale rows less the adopted one, with blob 2 among them because a crop does not count as a
  // use.
  EXPECT_EQ(scalar(db.pool(), "SELECT count(*) AS n FROM zevir_depth_derivations WHERE state = 'discarded' AND adopted_at IS NULL"),
            299);
}

// Builds a catalog that stops at version 32, seeds two committed uploads of which one has a
// mapping, then opens it with the full migration set and checks what became of each.
TEST(Open, CommittedUploadsWithoutMappingAreRepairedBeforeMigration33) {
  const MigrationSet& all = embedded_migrations();
  if (all.size() < 33) GTEST_SKIP() << "needs the migrations up to 33";
  // Taking the first 32 entries gives versions 1 to 32 provided the set is ascending and starts at
  // 1 without gaps. The shorter set has its own key, so it gets its own template.
  const MigrationSet up_to_32(all.begin(), all.begin() + 32);
  ambrisa::testsupport::MigratedDatabase db(up_to_32);
  const Uuid space = Uuid::random_v4();
  const Uuid device = Uuid::random_v4();
  const Uuid asset = Uuid::random_v4();
  const Uuid mapped = Uuid::random_v4();
  const Uuid orphan = Uuid::random_v4();
  const std::string blob(64, 'd');
  {
    auto conn = db.pool().acquire();
    // The order follows the references between the rows: space and blob first, then asset and
    // device, and the mapping that points to them last. Only the mapped client id gets a mapping
    // row.
    auto seeded = (*conn)->execute_script(
        "INSERT INTO spaces (space_id) VALUES ('" + space.to_string() + "');"
        "INSERT INTO blobs (blob_hash) VALUES ('" + blob + "');"
        "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ('" +
        asset.to_string() + "', '" + space.to_string() + "', '" + blob + "', 'image', now());"
        "INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256) VALUES ('" +
        device.to_string() + "', '" + space.to_string() + "', 'Phone', 'ios', '1', sha256('t'));"
        "INSERT INTO mobile_asset_identity_mappings (space_id, device_id, client_asset_id, canonical_asset_id, source_blob_hash) "
        "VALUES ('" + space.to_string() + "', '" + device.to_string() + "', '" + mapped.to_string() + "', '" +
        asset.to_string() + "', '" + blob + "');");
    ASSERT_TRUE(seeded) << seeded.error().message();
    // Both uploads have the same shape, so the missing mapping is what sets them apart. $3 is used
    // twice, as text for the idempotency key and as uuid for the client asset id.
    for (const Uuid& client : {mapped, orphan}) {
      auto upload = (*conn)->execute(
          "INSERT INTO mobile_sync_uploads (upload_id, space_id, device_id, idempotency_key, client_asset_id, "
          "source_blob_hash, byte_length, media_kind, file_name, content_type, modified_at, chunk_bytes, "
          "temp_relative_path, next_offset, state, commit_id, commit_idempotency_key, committed_at) "
          "VALUES (gen_random_uuid(), $1, $2, $3::text, $3::uuid, $4, 10, 'image', 'a.jpg', 'image/jpeg', now(), 262144, "
          "'tmp/a', 10, 'committed', gen_random_uuid(), 'commit', now())",
          {space, device, client.to_string(), blob});
      ASSERT_TRUE(upload) << upload.error().message();
    }
  }
  auto pool = open_database(db.url());
  ASSERT_TRUE(pool) << pool.error().message();
  const std::string state =
      "SELECT count(*) AS n FROM mobile_sync_uploads WHERE client_asset_id = $1 AND ";
  // The mapped upload must come through untouched, still at revision 1.
  EXPECT_EQ(scalar(*pool, state + "state = 'committed' AND revision = 1", {mapped}), 1);
  // The orphan moves to 'failed' with its commit fields cleared, and its revision rises from 1 to
  // 2.
  EXPECT_EQ(scalar(*pool,
                   state + "state = 'failed' AND revision = 2 AND last_error = 'legacy_committed_upload_missing_mapping' "
                           "AND commit_id IS NULL AND committed_at IS NULL",
                   {orphan}),
            1);
}

}  // namespace

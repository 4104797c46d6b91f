// The open of a real catalog: the embedded migrations on an empty database,
// a no-op reopen, and the start-up sweep of stale depth derivations.
#include "ambrisa/db/db.hpp"
#include "ambrisa/db/spaces.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/test_database.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ambrisa::db;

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
  EXPECT_EQ(scalar(*pool, "SELECT count(*) AS n FROM _sqlx_migrations WHERE success AND execution_time >= 0"), version);
  EXPECT_EQ(scalar(*pool, "SELECT COALESCE(max(version), 0)::bigint AS n FROM _sqlx_migrations"), version);
  const auto before = scalar(*pool, "SELECT sum(execution_time)::bigint AS n FROM _sqlx_migrations");
  auto again = open_database(db.url());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(scalar(*again, "SELECT sum(execution_time)::bigint AS n FROM _sqlx_migrations"), before);
}

TEST(Open, StaleDepthDerivationsAreSettledOneBatchPerOpen) {
  ambrisa::testsupport::MigratedDatabase db;
  const Uuid space = Uuid::random_v4();
  ASSERT_TRUE(ensure_space(db.pool(), space));
  auto conn = db.pool().acquire();
  const auto run = [&](const std::string& sql, const Params& params = {}) {
    auto done = (*conn)->execute(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  };
  // One asset with an edit document whose depthRelight names output "1..."; 300
  // stale derivations, a fresh one, and one named under another kind only.
  const Uuid asset = Uuid::random_v4();
  run("INSERT INTO blobs (blob_hash) SELECT lpad(to_hex(n), 64, '0') FROM generate_series(1, 400) n");
  run("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) "
      "VALUES ($1, $2, lpad(to_hex(400), 64, '0'), 'image', now())",
      {asset, space});
  run("INSERT INTO zevir_edit_documents (document_id, space_id, asset_id, source_blob_hash, engine, engine_build, operations) "
      "VALUES (gen_random_uuid(), $1, $2, lpad(to_hex(400), 64, '0'), 'rezederu', '1', "
      "jsonb_build_array(jsonb_build_object('kind', 'depthRelight', 'depthBlob', lpad(to_hex(1), 64, '0')), "
      "jsonb_build_object('kind', 'crop', 'depthBlob', lpad(to_hex(2), 64, '0')), 'junk', 7))",
      {space, asset});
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
  EXPECT_EQ(scalar(db.pool(),
                   "SELECT count(*) AS n FROM zevir_depth_derivations WHERE state = 'adopted' AND adopted_at IS NOT NULL "
                   "AND output_depth_blob_hash = lpad(to_hex(1), 64, '0')"),
            1);
  EXPECT_EQ(scalar(db.pool(), "SELECT count(*) AS n FROM zevir_depth_derivations WHERE state = 'discarded' AND adopted_at IS NULL"),
            299);
}

}  // namespace

/*
 * Answers questions about thumbnail work and drops thumbnail rows, with one statement per call.
 * Each call takes its own connection from the pool and returns the first error it meets, from the
 * pool or from the statement. No transaction spans two calls, so a count can already be out of
 * date when the next call runs.
 */
#include "ambrisa/db/catalog/thumbnail_jobs.hpp"

#include <string_view>

#include "ambrisa/db/connection.hpp"

namespace ambrisa::db::catalog {
namespace {

// Discards the number of affected rows, so a statement that matches nothing still succeeds.
std::expected<void, DbError> run(const Pool& pool, std::string_view sql, const Params& params) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto done = (*conn)->execute(sql, params);
  if (!done) return std::unexpected(done.error());
  return {};
}

// The SQL must take the space as its sole parameter and name its result n. An aggregate without
// GROUP BY yields one row even for an empty space, so that case gives 0, not a missing-row error.
std::expected<std::int64_t, DbError> count(const Pool& pool, std::string_view sql, const platform::Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_one(sql, {space_id});
  if (!row) return std::unexpected(row.error());
  return row->get<std::int64_t>("n");
}

}  // namespace

std::expected<bool, DbError> thumbnail_job_escalated(const Pool& pool, const platform::Uuid& job_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The ->> operator yields text, so a JSON true and the string "true" both match; an absent key
  // or a JSON null becomes 'false'.
  auto row = (*conn)->query_optional(
      "SELECT COALESCE(payload->>'analysisEscalation', 'false') = 'true' AS escalated FROM jobs WHERE job_id = $1",
      {job_id});
  if (!row) return std::unexpected(row.error());
  // An unknown job has no row and answers false, not an error.
  return *row && (*row)->get<bool>("escalated").value_or(false);
}

std::expected<void, DbError> delete_thumbnail_artifact(const Pool& pool, const platform::Uuid& asset_id,
                                                       const std::string& tier) {
  return run(pool, "DELETE FROM thumbnail_artifacts WHERE asset_id = $1 AND tier = $2", {asset_id, tier});
}

// The hash condition leaves out outdated thumbnails: if an original changes from hash A to B, its
// grid row made from A stops counting until one made from B exists.
std::expected<std::int64_t, DbError> count_grid_thumbnailed_images(const Pool& pool, const platform::Uuid& space_id) {
  return count(pool,
               "SELECT count(*)::bigint AS n FROM library_presentation_assets asset JOIN thumbnail_artifacts thumbnail "
               "ON thumbnail.asset_id=asset.asset_id AND thumbnail.tier='grid' AND "
               "thumbnail.source_blob_hash=asset.original_blob_hash WHERE asset.space_id=$1 AND asset.trashed_at IS "
               "NULL AND asset.media_kind IN ('image','raw_image','live_zevir')",
               space_id);
}

// Unlike the grid count, this has no filter on trash or media kind, so a trashed asset's escalated
// preview still counts.
std::expected<std::int64_t, DbError> count_escalated_previews(const Pool& pool, const platform::Uuid& space_id) {
  return count(pool,
               "SELECT count(*)::bigint AS n FROM thumbnail_artifacts artifact JOIN assets asset ON "
               "asset.asset_id=artifact.asset_id WHERE asset.space_id=$1 AND artifact.tier='preview' AND "
               "artifact.analysis_escalation=true AND artifact.source_blob_hash=asset.original_blob_hash",
               space_id);
}

}  // namespace ambrisa::db::catalog

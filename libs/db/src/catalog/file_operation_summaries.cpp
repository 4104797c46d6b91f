/*
 * Summarises a space's thumbnail cache and its recoverable trash, lists file operations that were
 * cut short, and clears the trashed mark of an asset. The two summaries are aggregate queries that
 * run through one_row and yield zeros and empty times when there is nothing to count. The listing
 * and the update take their own connections and are independent of the summaries.
 */
#include "ambrisa/db/catalog/file_operation_summaries.hpp"

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {
namespace {

using platform::Uuid;

// Runs a query that must return a row. The row is handed back by value, and the callers read it
// after this function's connection handle has gone out of scope.
std::expected<Row, DbError> one_row(const Pool& pool, std::string_view sql, const Params& params) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->query_one(sql, params);
}

}  // namespace

std::expected<ThumbnailCacheSummary, DbError> thumbnail_cache_summary(const Pool& pool, const Uuid& space_id) {
  // An aggregate without GROUP BY gives one row even for a space with no thumbnails. In that case
  // the count is 0, COALESCE turns the null sum into 0, and both access times stay null, which is
  // why they are read as optionals.
  auto row = one_row(pool,
                     "SELECT count(*) AS artifact_count, COALESCE(sum(thumbnail.byte_length), 0)::bigint AS "
                     "catalog_bytes, min(thumbnail.last_accessed_at) AS oldest_accessed_at, "
                     "max(thumbnail.last_accessed_at) AS newest_accessed_at FROM thumbnail_artifacts thumbnail "
                     "JOIN assets asset ON asset.asset_id = thumbnail.asset_id WHERE asset.space_id = $1",
                     {space_id});
  if (!row) return std::unexpected(row.error());
  RowReader r(*row);
  ThumbnailCacheSummary s;
  s.artifact_count = r.get<std::int64_t>("artifact_count");
  s.catalog_bytes = r.get<std::int64_t>("catalog_bytes");
  s.oldest_accessed_at = r.get<std::optional<Timestamp>>("oldest_accessed_at");
  s.newest_accessed_at = r.get<std::optional<Timestamp>>("newest_accessed_at");
  if (!r.ok()) return std::unexpected(r.error());
  return s;
}

std::expected<RecoverableTrashSummary, DbError> recoverable_trash_summary(const Pool& pool, const Uuid& space_id) {
  // Each applied trash operation is expanded into its main target plus one member per sidecar
  // rename. An operation with two renames gives three rows, so operations are counted with
  // DISTINCT. The left join keeps an operation even when none of its files is in the hashed state;
  // such members have a null path, which count() skips, and add no bytes.
  auto row = one_row(
      pool,
      "SELECT count(DISTINCT operation.operation_id) AS operation_count, count(file.relative_path) AS file_count, "
      "COALESCE(sum(file.observed_byte_length), 0)::bigint AS stored_bytes, min(operation.created_at) AS "
      "oldest_trashed_at FROM file_operations operation LEFT JOIN LATERAL (SELECT operation.target_relative_path "
      "AS relative_path UNION ALL SELECT item.value ->> 'targetRelativePath' AS relative_path FROM "
      "jsonb_array_elements(operation.sidecar_renames) item(value)) member ON true LEFT JOIN library_files file ON "
      "file.library_id = operation.library_id AND file.relative_path = member.relative_path AND file.state = "
      "'hashed' WHERE operation.space_id = $1 AND operation.operation_kind = 'recoverable_trash' AND "
      "operation.state = 'applied'",
      {space_id});
  if (!row) return std::unexpected(row.error());
  RowReader r(*row);
  RecoverableTrashSummary s;
  s.operation_count = r.get<std::int64_t>("operation_count");
  s.file_count = r.get<std::int64_t>("file_count");
  s.stored_bytes = r.get<std::int64_t>("stored_bytes");
  s.oldest_trashed_at = r.get<std::optional<Timestamp>>("oldest_trashed_at");
  if (!r.ok()) return std::unexpected(r.error());
  return s;
}

std::expected<std::vector<Uuid>, DbError> list_interrupted_file_operations(const Pool& pool, const Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Selects operations still in one of the two running states, oldest first. Planned operations
  // are not included, as they have not started.
  auto rows = (*conn)->query(
      "SELECT operation_id FROM file_operations WHERE space_id = $1 AND state IN ('applying', 'rolling_back') "
      "ORDER BY created_at, operation_id",
      {space_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Uuid> ids;
  for (const Row& row : *rows) {
    auto id = row.get<Uuid>("operation_id");
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  return ids;
}

std::expected<std::uint64_t, DbError> clear_asset_trashed_mark(const Pool& pool, const Uuid& space_id,
                                                               const Uuid& asset_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The trashed_at condition makes a repeated call harmless: it changes no row, returns 0 and
  // leaves the version number alone. The version rises only when the mark is really cleared.
  return (*conn)->execute(
      "UPDATE assets SET trashed_at = NULL, organization_version = organization_version + 1 "
      "WHERE asset_id = $1 AND space_id = $2 AND trashed_at IS NOT NULL",
      {asset_id, space_id});
}

}  // namespace ambrisa::db::catalog

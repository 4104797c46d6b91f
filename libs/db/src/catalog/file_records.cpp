/*
 * Records results worked out from file contents, each only while the catalog still describes the
 * content they came from, so a late result does not overwrite newer state. Both functions put that
 * test inside the writing statement, with no separate read before it. They report a stale result
 * differently: the hash function returns false, the thumbnail function an error.
 */
#include "ambrisa/db/catalog/file_records.hpp"

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {

// True when the row still has the observed size and modification time, compared exactly.
// PostgreSQL runs each data-modifying WITH part to completion even if the final SELECT never reads
// it, so after false the blob row is still in place, but no version row was added.
std::expected<bool, DbError> mark_library_file_hashed(const Pool& pool, const platform::Uuid& library_id,
                                                          std::string_view relative_path,
                                                          std::int64_t observed_byte_length,
                                                          std::int64_t observed_modified_unix_nanos,
                                                          std::string_view blob_hash) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // One statement, so one transaction and one round trip: the blob, the hash
  // on the library file while its observation still matches, and the version
  // row of the file that matched. The foreign keys are checked at the end of
  // the statement, when the blob row is in place.
  auto rows = (*conn)->query_prepared(
      "WITH blob AS (INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING), "
      "updated AS (UPDATE library_files SET blob_hash = $1, state = 'hashed', last_seen_at = now() "
      "WHERE library_id = $2 AND relative_path = $3 AND observed_byte_length = $4 "
      "AND observed_modified_unix_nanos = $5 RETURNING library_id, relative_path), "
      "version AS (INSERT INTO library_file_versions (library_id, relative_path, blob_hash) "
      "SELECT library_id, relative_path, $1 FROM updated ON CONFLICT DO NOTHING) "
      "SELECT count(*) AS matched FROM updated",
      {blob_hash, library_id, relative_path, observed_byte_length, observed_modified_unix_nanos});
  if (!rows) return std::unexpected(rows.error());
  // An aggregate without GROUP BY gives one row even over no input, so a stale observation arrives
  // below as a count of 0, not as an empty result.
  if (rows->empty()) return std::unexpected(DbError(ClientError::of(ClientError::Kind::RowNotFound)));
  auto matched = (*rows)[0].get<std::int64_t>("matched");
  if (!matched) return std::unexpected(matched.error());
  return *matched == 1;
}

std::expected<void, DbError> record_thumbnail_artifact(const Pool& pool, const platform::Uuid& asset_id,
                                                           std::string_view tier, std::string_view cache_path,
                                                           std::int64_t byte_length, bool analysis_escalation,
                                                           std::string_view source_blob_hash) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto written = (*conn)->execute(
      "INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, analysis_escalation, "
      "source_blob_hash) SELECT $1, $2, $3, $4, $5, asset.original_blob_hash FROM assets asset "
      "WHERE asset.asset_id = $1 AND asset.original_blob_hash = $6 "
      "ON CONFLICT (asset_id, tier) DO UPDATE SET cache_path = EXCLUDED.cache_path, "
      "byte_length = EXCLUDED.byte_length, analysis_escalation = EXCLUDED.analysis_escalation, "
      "source_blob_hash = EXCLUDED.source_blob_hash, created_at = now(), last_accessed_at = now()",
      {asset_id, tier, cache_path, byte_length, analysis_escalation, source_blob_hash});
  if (!written) return std::unexpected(written.error());
  // The upsert counts 1 whether it inserts or replaces the row of this asset and tier, so 0 means
  // the asset is missing or its original has another hash.
  if (*written == 0) return std::unexpected(DbError(DbErrorCode::ThumbnailSourceChanged));
  return {};
}

}  // namespace ambrisa::db::catalog

/*
 * Finds the thumbnail work of a space: grid thumbnails in order of least recent access, and assets
 * that still need one. Both lists are bounded and compare the blob hash a thumbnail was made from
 * with the asset's present hash. A thumbnail of earlier content is thus left out of the first list
 * and does not keep its asset out of the second. Job rows then decide which assets without a
 * thumbnail are held back.
 */
#include "ambrisa/db/catalog/thumbnail_backfill.hpp"

#include "ambrisa/db/catalog/pooled_reads.hpp"
#include "ambrisa/db/catalog/blob_hash.hpp"

namespace ambrisa::db::catalog {
namespace {

constexpr std::uint16_t kMaxBatch = 500;

// A quoted SQL literal ending in a LIKE wildcard. It is spliced into the query twice, so the
// recoverable flag and the exception for blocking jobs use the same pattern.
constexpr const char* kUnavailableSource = "'thumbnail source is unavailable:%'";

// Built on the first call and kept for later ones; $1 is the space and $2 the limit.
const std::string& candidates_sql() {
  // first_source keeps one source per asset, the lowest library_id and then the lowest path, and
  // that source's file and library must be available. A queued or running job excludes the asset.
  // A failed, canceled or paused job does so only for the present hash: one for h1 no longer
  // blocks once the asset is at h2, but one naming no revision does. Failures matching the
  // unavailable-source pattern do not block. Sorting uses the capture time read as UTC if its
  // evidence fits the present hash, otherwise timeline_at, newest first.
  static const std::string sql =
      std::string(
          "WITH first_source AS (SELECT DISTINCT ON (source.asset_id) source.asset_id, source.library_id, "
          "source.relative_path FROM asset_sources source JOIN assets owner ON owner.asset_id = source.asset_id "
          "WHERE owner.space_id = $1 ORDER BY source.asset_id, source.library_id, source.relative_path) "
          "SELECT asset.asset_id, asset.original_blob_hash, asset.media_kind, "
          "library.root_path || '/' || first.relative_path AS source_path, "
          "EXISTS (SELECT 1 FROM jobs failed WHERE failed.space_id = $1 AND failed.kind = 'generate_thumbnail' AND "
          "failed.state = 'failed' AND failed.payload->>'assetId' = asset.asset_id::text AND failed.last_error LIKE ") +
      kUnavailableSource +
      ") AS recoverable_source_failure FROM assets asset JOIN first_source first ON first.asset_id = asset.asset_id "
      "JOIN library_files file ON file.library_id = first.library_id AND file.relative_path = first.relative_path "
      "JOIN managed_libraries library ON library.library_id = first.library_id "
      "LEFT JOIN asset_capture_time_evidence capture ON capture.asset_id = asset.asset_id AND "
      "capture.source_blob_hash = asset.original_blob_hash "
      "WHERE asset.space_id = $1 AND asset.trashed_at IS NULL AND NOT asset.is_archived AND file.state <> 'missing' "
      "AND library.availability = 'online' "
      "AND NOT EXISTS (SELECT 1 FROM thumbnail_artifacts grid WHERE grid.asset_id = asset.asset_id AND grid.tier = "
      "'grid' AND grid.source_blob_hash = asset.original_blob_hash) "
      "AND NOT EXISTS (SELECT 1 FROM jobs active WHERE active.space_id = $1 AND active.kind = 'generate_thumbnail' "
      "AND active.state IN ('queued', 'running') AND active.payload->>'assetId' = asset.asset_id::text) "
      "AND NOT EXISTS (SELECT 1 FROM jobs blocking WHERE blocking.space_id = $1 AND blocking.kind = "
      "'generate_thumbnail' AND blocking.state IN ('failed', 'canceled', 'paused') AND blocking.payload->>'assetId' = "
      "asset.asset_id::text AND COALESCE(blocking.payload->>'sourceRevision', blocking.payload->>'sourceBlob', "
      "asset.original_blob_hash) = asset.original_blob_hash AND (blocking.state <> 'failed' OR blocking.last_error "
      "IS NULL OR blocking.last_error NOT LIKE " +
      kUnavailableSource +
      ")) ORDER BY COALESCE(CASE WHEN capture.local_time IS NOT NULL THEN capture.local_time::timestamp AT TIME ZONE "
      "'UTC' END, asset.timeline_at) DESC NULLS LAST, asset.asset_id DESC LIMIT $2";
  return sql;
}

std::expected<MissingThumbnailCandidate, DbError> read_candidate(const Row& row) {
  RowReader r(row);
  MissingThumbnailCandidate candidate{
      .asset_id = r.get<platform::Uuid>("asset_id"),
      .original_blob_hash = r.get<std::string>("original_blob_hash"),
      .media_kind = r.get<std::string>("media_kind"),
      .source_path = r.get<std::string>("source_path"),
      .recoverable_source_failure = r.get<bool>("recoverable_source_failure"),
  };
  // Must come before the hash is parsed, since a failed column read leaves no usable text.
  if (!r.ok()) return std::unexpected(r.error());
  auto hash = parse_blob_hash(candidate.original_blob_hash);
  if (!hash) return std::unexpected(hash.error());
  // The stored text is replaced by the parsed hex form, so callers get the hash in one notation; a
  // hash that does not parse makes the row an error.
  candidate.original_blob_hash = hash->hex;
  return candidate;
}

}  // namespace

std::expected<std::vector<GridThumbnailRow>, DbError> list_least_recent_grid_thumbnails(const Pool& pool,
                                                                                        const platform::Uuid& space_id,
                                                                                        std::uint16_t limit) {
  // The type is unsigned, so the lower test only catches 0. Limits outside 1 to 500 are refused
  // rather than adjusted.
  if (limit < 1 || limit > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  // Thumbnails least recently accessed come first, and asset_id gives equal access times a fixed
  // order. Rows whose source hash differs from the asset's present one are not listed.
  return fetch_records<GridThumbnailRow>(
      pool,
      "SELECT thumbnail.asset_id, thumbnail.cache_path FROM thumbnail_artifacts thumbnail JOIN assets asset ON "
      "asset.asset_id = thumbnail.asset_id WHERE asset.space_id = $1 AND thumbnail.tier = $2 AND "
      "thumbnail.source_blob_hash = asset.original_blob_hash ORDER BY thumbnail.last_accessed_at, thumbnail.asset_id "
      "LIMIT $3",
      {space_id, std::string("grid"), static_cast<std::int64_t>(limit)},
      [](const Row& row) -> std::expected<GridThumbnailRow, DbError> {
        RowReader r(row);
        GridThumbnailRow out{r.get<platform::Uuid>("asset_id"), r.get<std::string>("cache_path")};
        if (!r.ok()) return std::unexpected(r.error());
        return out;
      });
}

std::expected<std::vector<MissingThumbnailCandidate>, DbError> list_missing_thumbnail_candidates(
    const Pool& pool, const platform::Uuid& space_id, std::uint16_t limit) {
  if (limit < 1 || limit > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  // The parameter order must match $1 and $2 in candidates_sql, and read_candidate relies on the
  // column aliases chosen there.
  return fetch_records<MissingThumbnailCandidate>(pool, candidates_sql(),
                                                  {space_id, static_cast<std::int64_t>(limit)}, read_candidate);
}

}  // namespace ambrisa::db::catalog

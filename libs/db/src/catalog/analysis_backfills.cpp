/*
 * Finds assets that still need analysis work and turns the rows into candidate records. One
 * function reads the rows of a query that its caller has run; the other builds and runs its own
 * query for videos without a usable moment job for a given model profile. Both check each blob
 * hash and return either the full list or the first error, never a partial list.
 */
#include "ambrisa/db/catalog/analysis_backfills.hpp"

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {

// Takes the query's outcome as it is, so a caller can pass a failed query straight in and get its
// error back. The rows must have the columns asset_id, original_blob_hash and cache_path.
std::expected<std::vector<BackfillCandidate>, DbError> read_backfill_candidates(
    const std::expected<QueryResult, DbError>& rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<BackfillCandidate> candidates;
  for (const auto& row : *rows) {
    RowReader r(row);
    BackfillCandidate candidate{r.get<platform::Uuid>("asset_id"), r.get<std::string>("original_blob_hash"),
                                r.get<std::string>("cache_path")};
    if (!r.ok()) return std::unexpected(r.error());
    auto hash = parse_blob_hash(candidate.original_blob_hash);
    if (!hash) return std::unexpected(hash.error());
    // Hands on the hash as the parser gives it, not the column's text, so callers receive one that
    // has been checked.
    candidate.original_blob_hash = hash->hex;
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

namespace {

// A failed moment job that may be retried: its source could not be read, and
// it was not itself a recovery of the current frame extraction.
constexpr const char* kRecoverableMomentJob =
    "job.state = 'failed' AND (job.last_error = 'video moment source is unavailable' OR job.last_error LIKE "
    "'media engine video-moment failed% (os error 2)') AND (coalesce(job.payload->>'sourceRecovery', '') <> 'true' "
    "OR coalesce(job.payload->>'frameExtractionRevision', 'legacy') <> 'ffprobe-frame-time-v2')";

// Meant to stand inside EXISTS or NOT EXISTS of a query that names its asset row "asset" and binds
// the profile as $2; it ends in an open WHERE so more conditions can follow. The source blob is
// part of the match, so a job made for an earlier original of the asset doesn't count. The profile
// is cast to text because the payload stores it as text.
constexpr const char* kMomentJobOfAsset =
    "SELECT 1 FROM jobs job WHERE job.space_id = asset.space_id AND job.kind = 'analyze_video_moment_asset' AND "
    "job.payload->>'assetId' = asset.asset_id::text AND job.payload->>'sourceBlob' = asset.original_blob_hash AND "
    "job.payload->>'modelProfileId' = ($2::uuid)::text";

}  // namespace

// Lists videos with a current grid thumbnail, a positive duration and a source file that isn't
// missing, oldest import first. The NOT EXISTS lets a video through when it has no matching job,
// or when its matching jobs are recoverable failures; the flag recoverable_source_failure tells
// the two apart. A video with one recoverable failure and another job in a state other than
// 'failed' is left out, so work already queued or done isn't offered again.
std::expected<std::vector<VideoMomentBackfillCandidate>, DbError> video_moment_backfill_candidates(
    const Pool& pool, const platform::Uuid& space_id, const platform::Uuid& profile_id, std::int64_t limit) {
  if (limit < 1 || limit > 500) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  const std::string statement =
      std::string("SELECT asset.asset_id, asset.original_blob_hash, thumbnail.cache_path, metadata.duration_millis, "
                  "EXISTS (") +
      kMomentJobOfAsset + " AND " + kRecoverableMomentJob +
      ") AS recoverable_source_failure FROM library_presentation_assets asset JOIN thumbnail_artifacts thumbnail ON "
      "thumbnail.asset_id = asset.asset_id AND thumbnail.tier = 'grid' AND thumbnail.source_blob_hash = "
      "asset.original_blob_hash JOIN asset_metadata metadata ON metadata.asset_id = asset.asset_id WHERE "
      "asset.space_id = $1 AND asset.media_kind = 'video' AND asset.trashed_at IS NULL AND NOT asset.is_archived AND "
      "metadata.duration_millis IS NOT NULL AND metadata.duration_millis > 0 AND EXISTS (SELECT 1 FROM asset_sources "
      "source JOIN library_files file ON file.library_id = source.library_id AND file.relative_path = "
      "source.relative_path WHERE source.asset_id = asset.asset_id AND file.state <> 'missing') AND NOT EXISTS (" +
      kMomentJobOfAsset + " AND NOT (" + kRecoverableMomentJob +
      ")) ORDER BY asset.imported_at, asset.asset_id LIMIT $3";
  auto rows = (*conn)->query(statement, {space_id, profile_id, limit});
  if (!rows) return std::unexpected(rows.error());
  std::vector<VideoMomentBackfillCandidate> candidates;
  for (const auto& row : *rows) {
    RowReader r(row);
    // The fields are filled by position, so this order must follow the struct's declaration.
    VideoMomentBackfillCandidate candidate{r.get<platform::Uuid>("asset_id"), r.get<std::string>("original_blob_hash"),
                                           r.get<std::string>("cache_path"), r.get<std::int64_t>("duration_millis"),
                                           r.get<bool>("recoverable_source_failure")};
    if (!r.ok()) return std::unexpected(r.error());
    auto hash = parse_blob_hash(candidate.original_blob_hash);
    if (!hash) return std::unexpected(hash.error());
    candidate.original_blob_hash = hash->hex;
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace ambrisa::db::catalog

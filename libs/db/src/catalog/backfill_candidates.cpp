/*
 * Finds assets that still lack a semantic, pet or OCR analysis for a given profile, so that they
 * can be queued. Each kind has one SQL text, put together on first use from the shared head,
 * conditions and order plus its own test for existing results and stopped jobs. The public
 * functions hand that text to candidates, which checks the limit, binds space, profile and limit
 * as $1 to $3 and reads the rows. Results and jobs are matched by the hash of the current
 * original, so a replaced original becomes a candidate again.
 */
#include "ambrisa/db/catalog/backfill_candidates.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/catalog/pooled_reads.hpp"

namespace ambrisa::db::catalog {
namespace {

// What every candidate query shares: the grid thumbnail of the current
// original, a live source, the picture kinds outside the trash.
constexpr std::string_view kCandidateHead =
    "SELECT a.asset_id, a.original_blob_hash, grid.cache_path FROM library_presentation_assets a "
    "JOIN thumbnail_artifacts grid ON grid.asset_id = a.asset_id AND grid.tier = 'grid' AND "
    "grid.source_blob_hash = a.original_blob_hash ";
// Starts with WHERE, so extra joins must come before it and extra conditions after it. EXISTS
// keeps an asset with several sources to a single row, and one source file that is not missing is
// enough.
constexpr std::string_view kCandidateConditions =
    "WHERE a.space_id = $1 AND a.trashed_at IS NULL AND a.media_kind IN ('image', 'raw_image', 'live_zevir') "
    "AND EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON file.library_id = source.library_id "
    "AND file.relative_path = source.relative_path WHERE source.asset_id = a.asset_id AND file.state <> 'missing') ";
// Oldest imports come first, and the asset id settles equal times so that the order is fixed.
constexpr std::string_view kCandidateOrder = " ORDER BY a.imported_at, a.asset_id LIMIT $3";

// A stopped job of the kind for this asset and original.
std::string blocked_by(std::string_view kind, std::string_view extra) {
  // The kind and extra are pasted into the SQL, so they must be fixed texts. The extra condition
  // lands inside the NOT EXISTS and so narrows which jobs block. Jobs in other states, such as
  // those still waiting, do not exclude an asset here.
  return "AND NOT EXISTS (SELECT 1 FROM jobs blocking WHERE blocking.space_id = a.space_id AND blocking.kind = '" +
         std::string(kind) +
         "' AND blocking.state IN ('failed', 'canceled', 'paused') AND blocking.payload->>'assetId' = "
         "a.asset_id::text AND blocking.payload->>'sourceBlob' = a.original_blob_hash" +
         std::string(extra) + ")";
}

// The LEFT JOIN followed by the IS NULL test keeps assets without an embedding for this profile
// and original. A stopped job blocks only if its analysisProfiles list contains the profile; a job
// without that list is treated as having an empty one and blocks nothing.
const std::string& semantic_sql() {
  static const std::string sql =
      std::string(kCandidateHead) +
      "LEFT JOIN asset_visual_embeddings embedding ON embedding.asset_id = a.asset_id AND embedding.space_id = "
      "a.space_id AND embedding.model_profile_id = $2 AND embedding.source_blob_hash = a.original_blob_hash " +
      std::string(kCandidateConditions) + "AND embedding.asset_id IS NULL AND a.is_archived = false " +
      blocked_by("analyze_semantic_asset",
                 " AND COALESCE(blocking.payload->'analysisProfiles', '[]'::jsonb) ? $2::text") +
      std::string(kCandidateOrder);
  return sql;
}

// Unlike the other two, this includes archived assets, and a stopped job blocks the asset for
// every detector profile because no profile condition is added.
const std::string& pet_sql() {
  static const std::string sql =
      std::string(kCandidateHead) + std::string(kCandidateConditions) +
      "AND NOT EXISTS (SELECT 1 FROM asset_pet_analysis_runs run WHERE run.asset_id = a.asset_id AND run.space_id = "
      "a.space_id AND run.detector_profile_id = $2 AND run.source_blob_hash = a.original_blob_hash) " +
      blocked_by("analyze_pet_asset", "") + std::string(kCandidateOrder);
  return sql;
}

// Writes its own job test because a succeeded job can block too: one that ended with 'ocr:no_text'
// keeps an asset without observations from being offered again and again. The block holds only for
// the profile named in the job.
const std::string& ocr_sql() {
  static const std::string sql =
      std::string(kCandidateHead) + std::string(kCandidateConditions) +
      "AND a.is_archived = false AND NOT EXISTS (SELECT 1 FROM asset_ocr_observations observation WHERE "
      "observation.asset_id = a.asset_id AND observation.space_id = a.space_id AND observation.model_profile_id = $2 "
      "AND observation.source_blob_hash = a.original_blob_hash) AND NOT EXISTS (SELECT 1 FROM jobs blocking WHERE "
      "blocking.space_id = a.space_id AND blocking.kind = 'analyze_ocr_asset' AND (blocking.state IN ('failed', "
      "'canceled', 'paused') OR (blocking.state = 'succeeded' AND blocking.progress_detail = 'ocr:no_text')) AND "
      "blocking.payload->>'assetId' = a.asset_id::text AND blocking.payload->>'sourceBlob' = a.original_blob_hash "
      "AND blocking.payload->>'modelProfileId' = $2::text)" +
      std::string(kCandidateOrder);
  return sql;
}

std::expected<BackfillCandidate, DbError> read_candidate(const Row& row) {
  // The reader collects a failure from any of the three reads, so one test after them is enough
  // before the candidate is handed out.
  RowReader r(row);
  BackfillCandidate candidate{
      .asset_id = r.get<platform::Uuid>("asset_id"),
      .original_blob_hash = r.get<std::string>("original_blob_hash"),
      .cache_path = r.get<std::string>("cache_path"),
  };
  if (!r.ok()) return std::unexpected(r.error());
  return candidate;
}

// The candidate with its original's hash checked and written in lower case.
std::expected<BackfillCandidate, DbError> read_checked_candidate(const Row& row) {
  auto candidate = read_candidate(row);
  if (!candidate) return candidate;
  auto hash = parse_blob_hash(candidate->original_blob_hash);
  if (!hash) return std::unexpected(hash.error());
  candidate->original_blob_hash = hash->hex;
  return candidate;
}

// The limit is checked before the query runs. The hashes argument selects the row reader: by
// default the stored hash is returned as it is, and Checked sends each row through
// parse_blob_hash.
std::expected<std::vector<BackfillCandidate>, DbError> candidates(const Pool& pool, const std::string& sql,
                                                                  const platform::Uuid& space_id,
                                                                  const platform::Uuid& profile_id,
                                                                  std::uint16_t limit,
                                                                  CandidateHashes hashes = CandidateHashes::AsStored) {
  if (limit < 1 || limit > 500) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  return fetch_records<BackfillCandidate>(pool, sql, {space_id, profile_id, static_cast<std::int64_t>(limit)},
                                          hashes == CandidateHashes::Checked ? read_checked_candidate : read_candidate);
}

}  // namespace

std::expected<std::vector<BackfillCandidate>, DbError> list_semantic_backfill_candidates(
    const Pool& pool, const platform::Uuid& space_id, const platform::Uuid& profile_id, std::uint16_t limit,
    CandidateHashes hashes) {
  return candidates(pool, semantic_sql(), space_id, profile_id, limit, hashes);
}

std::expected<std::vector<BackfillCandidate>, DbError> list_pet_backfill_candidates(
    const Pool& pool, const platform::Uuid& space_id, const platform::Uuid& detector_profile_id, std::uint16_t limit) {
  return candidates(pool, pet_sql(), space_id, detector_profile_id, limit);
}

// Returns at most the smaller of batch and most; 200 and 50 ask for 50 rows.
std::expected<std::vector<BackfillCandidate>, DbError> list_ocr_backfill_candidates(
    const Pool& pool, const platform::Uuid& space_id, const platform::Uuid& ocr_profile_id, std::uint16_t batch,
    std::uint16_t most) {
  // Tested on batch itself, since a batch of 600 with most at 100 would otherwise pass the check
  // in candidates. That later check still sees the minimum, so a most of 0 gives InvalidPageSize
  // and not an empty list.
  if (batch < 1 || batch > 500) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  return candidates(pool, ocr_sql(), space_id, ocr_profile_id, std::min(batch, most));
}

}  // namespace ambrisa::db::catalog

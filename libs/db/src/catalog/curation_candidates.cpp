/*
 * Works out which curation analysis results an asset still lacks for its current original blob.
 * One query reports which of the given profiles are finished for a single asset, and two others
 * pick assets for further analysis, from the grid thumbnail or from the larger preview tier. The
 * finished check and the backfill query share the SQL builders for face and identity completeness,
 * so both judge a result by the same rule. Results count only when their source blob hash matches,
 * which makes a replaced original count as not analyzed. Both candidate queries accept a limit
 * from 1 to 500 and return the oldest imports first.
 */
#include "ambrisa/db/catalog/curation_candidates.hpp"

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {
namespace {

// The identity embeddings a face signal row `face` still lacks for identity
// profile `identity` (an expression on profile ids): none when its face count
// equals the stored embeddings plus the faces its evidence skipped under
// that identity profile.
std::string identity_complete(const std::string& face, const std::string& identity, const std::string& asset,
                              const std::string& blob) {
  // The arguments are spliced in as SQL text, so they must be aliases, column names or
  // placeholders and not data. With 3 detected faces, 2 stored embeddings and one skipped index, 3
  // = 2 + 1 is complete. If the evidence was written under another identity profile, its skips
  // count as 0 and the same row is incomplete. A missing skip list is read as empty.
  return face + ".detected_face_count = (SELECT count(*) FROM face_identity_embeddings embedding WHERE "
                "embedding.asset_id = " + asset + " AND embedding.face_profile_id = " + face +
         ".model_profile_id AND embedding.identity_profile_id = " + identity +
         " AND embedding.source_blob_hash = " + blob + ") + CASE WHEN " + face +
         ".evidence #>> '{identity,profileId}' = (" + identity + ")::text THEN jsonb_array_length(COALESCE(" + face +
         ".evidence #> '{identity,skippedFaceIndexes}', '[]'::jsonb)) ELSE 0 END";
}

// Compares the count the signal row claims with the face instances stored for the same profile and
// blob. A row claiming 4 faces with 3 instances is incomplete, while 0 faces with no instances is
// complete. The arguments are SQL text here too.
std::string face_complete(const std::string& face, const std::string& asset, const std::string& blob) {
  return face + ".detected_face_count = (SELECT count(*) FROM asset_face_instances instance WHERE instance.asset_id = " +
         asset + " AND instance.model_profile_id = " + face + ".model_profile_id AND instance.source_blob_hash = " +
         blob + ")";
}

}  // namespace

// Returns the finished part of profile_ids, ordered by id and not in the order given. Ids from
// another space drop out, and a repeated id is returned once.
std::expected<std::vector<platform::Uuid>, DbError> complete_curation_profiles(
    const Pool& pool, const platform::Uuid& space_id, const platform::Uuid& asset_id,
    const std::string& source_blob_hash, const std::vector<platform::Uuid>& profile_ids) {
  if (profile_ids.empty()) return std::vector<platform::Uuid>{};
  // Builds an array literal such as {id1,id2} that travels as one parameter and is cast to uuid[]
  // in the statement. Text made from UUIDs needs no quoting inside the braces.
  std::string ids = "{";
  for (std::size_t i = 0; i < profile_ids.size(); ++i) ids += (i ? "," : "") + profile_ids[i].to_string();
  ids += "}";
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Completes an EXISTS that the statement opens with a table name: it supplies the alias, the
  // filter and the closing bracket. It suits capabilities where a single row for the profile and
  // blob means done.
  const std::string single =
      " row WHERE row.asset_id = $2 AND row.model_profile_id = profile.model_profile_id AND row.source_blob_hash = $3)";
  // The capability decides which table proves completion, and an unlisted one counts as
  // unfinished. Identity embedding needs at least one face signal for the blob, so an asset that
  // had no face detection is not reported as done. Signals with 0 faces pass, since there is
  // nothing to embed; every signal with faces must have its embeddings or recorded skips.
  const std::string statement =
      "SELECT profile.model_profile_id FROM model_profiles profile WHERE profile.space_id = $1 AND "
      "profile.model_profile_id = ANY($4::uuid[]) AND CASE profile.capability "
      "WHEN 'copy_fingerprint' THEN EXISTS (SELECT 1 FROM asset_copy_fingerprints" + single +
      " WHEN 'visual_embedding' THEN EXISTS (SELECT 1 FROM asset_visual_embeddings" + single +
      " WHEN 'zevir_quality' THEN EXISTS (SELECT 1 FROM asset_quality_signals" + single +
      " WHEN 'face_curation' THEN EXISTS (SELECT 1 FROM asset_face_signals face WHERE face.asset_id = $2 AND "
      "face.model_profile_id = profile.model_profile_id AND face.source_blob_hash = $3 AND " +
      face_complete("face", "$2", "$3") +
      ") WHEN 'face_identity_embedding' THEN EXISTS (SELECT 1 FROM asset_face_signals face WHERE face.asset_id = $2 "
      "AND face.source_blob_hash = $3) AND NOT EXISTS (SELECT 1 FROM asset_face_signals face WHERE face.asset_id = $2 "
      "AND face.source_blob_hash = $3 AND face.detected_face_count > 0 AND NOT (" +
      identity_complete("face", "profile.model_profile_id", "$2", "$3") +
      ")) ELSE false END ORDER BY profile.model_profile_id";
  auto rows = (*conn)->query(statement, {space_id, asset_id, source_blob_hash, ids});
  if (!rows) return std::unexpected(rows.error());
  std::vector<platform::Uuid> complete;
  for (const auto& row : *rows) {
    RowReader r(row);
    auto id = r.get<platform::Uuid>("model_profile_id");
    if (!r.ok()) return std::unexpected(r.error());
    complete.push_back(id);
  }
  return complete;
}

// The four slots are positional: visual embedding, quality, face and face identity. A null slot
// switches off its check, and an asset qualifies when at least one active check finds a result
// missing. With four null slots no check can hold and the list is empty.
std::expected<std::vector<CurationCandidate>, DbError> stale_curation_candidates(const Pool& pool,
                                                                                const platform::Uuid& space_id,
                                                                                const CurationProfileSlots& profiles,
                                                                                std::int64_t limit) {
  if (limit < 1 || limit > 500) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Pins the face signal to the $4 profile and the current blob, for the face check and the
  // identity check alike. Identity can therefore be stale only when a face profile is also given;
  // an asset with no signal row yet is caught by the face check instead.
  const std::string face_row =
      "face.asset_id = asset.asset_id AND face.model_profile_id = $4 AND face.source_blob_hash = "
      "asset.original_blob_hash";
  // An asset needs a current grid thumbnail, must not be trashed and must have a source file that
  // is not missing. One failed, canceled or paused job for the same blob holds it back if that job
  // covered all requested profiles. A job for profiles A, B and C blocks a request for A and B,
  // but a job for A alone does not. Null slots are removed before that comparison, because a null
  // in the list would keep it from matching.
  const std::string statement =
      "SELECT asset.asset_id, asset.original_blob_hash, thumbnail.cache_path FROM library_presentation_assets asset "
      "JOIN thumbnail_artifacts thumbnail ON thumbnail.asset_id = asset.asset_id AND thumbnail.tier = 'grid' AND "
      "thumbnail.source_blob_hash = asset.original_blob_hash WHERE asset.space_id = $1 AND asset.trashed_at IS NULL "
      "AND asset.media_kind IN ('image', 'raw_image', 'live_zevir') AND EXISTS (SELECT 1 FROM asset_sources source "
      "JOIN library_files file ON file.library_id = source.library_id AND file.relative_path = source.relative_path "
      "WHERE source.asset_id = asset.asset_id AND file.state <> 'missing') AND NOT EXISTS (SELECT 1 FROM jobs job "
      "WHERE job.space_id = asset.space_id AND job.kind = 'analyze_curation_asset' AND job.state IN ('failed', "
      "'canceled', 'paused') AND job.payload->>'assetId' = asset.asset_id::text AND job.payload->>'sourceBlob' = "
      "asset.original_blob_hash AND COALESCE(job.payload->'analysisProfiles', '[]'::jsonb) @> (SELECT "
      "COALESCE(jsonb_agg(id::text), '[]'::jsonb) FROM unnest(ARRAY[$2::uuid, $3::uuid, $4::uuid, $5::uuid]) id "
      "WHERE id IS NOT NULL)) AND (($2::uuid IS NOT NULL AND NOT EXISTS (SELECT 1 FROM asset_visual_embeddings "
      "embedding WHERE embedding.asset_id = asset.asset_id AND embedding.model_profile_id = $2 AND "
      "embedding.source_blob_hash = asset.original_blob_hash)) OR ($3::uuid IS NOT NULL AND NOT EXISTS (SELECT 1 "
      "FROM asset_quality_signals quality WHERE quality.asset_id = asset.asset_id AND quality.model_profile_id = $3 "
      "AND quality.source_blob_hash = asset.original_blob_hash)) OR ($4::uuid IS NOT NULL AND NOT EXISTS (SELECT 1 "
      "FROM asset_face_signals face WHERE " + face_row + " AND " +
      face_complete("face", "asset.asset_id", "asset.original_blob_hash") +
      ")) OR ($5::uuid IS NOT NULL AND EXISTS (SELECT 1 FROM asset_face_signals face WHERE " + face_row +
      " AND face.detected_face_count > 0 AND NOT (" +
      identity_complete("face", "$5::uuid", "asset.asset_id", "asset.original_blob_hash") +
      ")))) ORDER BY asset.imported_at, asset.asset_id LIMIT $6";
  // The order of the slots must match $2 to $5 in the statement; swapping two would test a profile
  // against the wrong table.
  auto rows = (*conn)->query(statement, {space_id, profiles[0], profiles[1], profiles[2], profiles[3], limit});
  return read_backfill_candidates(rows);
}

// Finds assets where the face signal lists faces skipped for identity, so that they can be tried
// again on the preview image. It returns the cache path of the preview tier, not of the grid
// thumbnail.
std::expected<std::vector<CurationCandidate>, DbError> face_preview_candidates(const Pool& pool,
                                                                              const platform::Uuid& space_id,
                                                                              const platform::Uuid& face_profile_id,
                                                                              const platform::Uuid& identity_profile_id,
                                                                              std::int64_t limit) {
  if (limit < 1 || limit > 500) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The first part collects earlier preview repair jobs that covered both profiles, and the left
  // join with the IS NULL test removes assets that have one. The listed states include failed and
  // canceled, so one attempt per blob is enough to exclude an asset whatever its outcome. A new
  // original has another blob hash and can qualify again. The asset id is cast to text because the
  // job payload stores it that way.
  auto rows = (*conn)->query(
      "WITH preview_attempts AS (SELECT DISTINCT payload->>'assetId' AS asset_id, payload->>'sourceBlob' AS "
      "source_blob FROM jobs WHERE space_id = $1 AND kind = 'analyze_curation_asset' AND "
      "payload->>'analysisInputTier' = 'preview' AND payload->>'repairMissingResults' = 'true' AND "
      "payload->>'profileRevision' LIKE '%:missing-result-repair-v1' AND COALESCE(payload->'analysisProfiles', "
      "'[]'::jsonb) @> jsonb_build_array(($2::uuid)::text, ($3::uuid)::text) AND state IN ('queued', 'running', 'succeeded', "
      "'failed', 'canceled', 'paused')) SELECT a.asset_id, a.original_blob_hash, preview.cache_path FROM "
      "library_presentation_assets a JOIN thumbnail_artifacts preview ON preview.asset_id = a.asset_id AND "
      "preview.tier = 'preview' AND preview.source_blob_hash = a.original_blob_hash JOIN asset_face_signals face ON "
      "face.asset_id = a.asset_id AND face.model_profile_id = $2 AND face.source_blob_hash = a.original_blob_hash "
      "LEFT JOIN preview_attempts attempted ON attempted.asset_id = a.asset_id::text AND attempted.source_blob = "
      "a.original_blob_hash WHERE a.space_id = $1 AND a.trashed_at IS NULL AND a.media_kind IN ('image', "
      "'raw_image', 'live_zevir') AND jsonb_array_length(COALESCE(face.evidence #> '{identity,skippedFaceIndexes}', "
      "'[]'::jsonb)) > 0 AND attempted.asset_id IS NULL ORDER BY a.imported_at, a.asset_id LIMIT $4",
      {space_id, face_profile_id, identity_profile_id, limit});
  return read_backfill_candidates(rows);
}

}  // namespace ambrisa::db::catalog

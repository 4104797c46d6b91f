/*
 * Supplies the data for grouping similar photos and stores the groups that result. Loading returns
 * candidate assets in time order together with the pairs that are close in time, from the same
 * camera and similar enough by embedding. Storing validates a group, then replaces its row and
 * members in one transaction, as long as the group is still pending. Clean-up removes pending
 * groups that were not kept, but just those whose members all lie among the given candidates. The
 * pending state is what separates groups that may be rewritten or deleted from those already
 * decided.
 */
#include "ambrisa/db/catalog/curation_regrouping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/asset_state_batches.hpp"
#include "ambrisa/db/connection.hpp"

namespace ambrisa::db::catalog {
namespace {

using platform::Uuid;

// Each lateral join picks the most recently computed signal row for the embedding's own blob, and
// the left join keeps assets that have none. camera_key is null when make and model are both null;
// a make "A" without a model gives "A/". Assets without a capture time are sorted by import time,
// so LIMIT keeps the earliest ones.
constexpr std::string_view kCandidates =
    "SELECT e.asset_id, (extract(epoch FROM m.captured_at) * 1000000)::bigint AS captured_at_micros, CASE WHEN "
    "m.camera_make IS NULL AND m.camera_model IS NULL THEN NULL ELSE coalesce(m.camera_make, '') || '/' || "
    "coalesce(m.camera_model, '') END AS camera_key, quality.sharpness_score, quality.overall_score, "
    "quality.exposure_score, face.detected_face_count, coalesce(face.evidence_status, 'not_evaluated') AS "
    "evidence_status, face.eyes_open_score, face.expression_score FROM asset_visual_embeddings e JOIN "
    "library_presentation_assets a ON a.asset_id = e.asset_id AND a.space_id = e.space_id JOIN asset_metadata m ON "
    "m.asset_id = e.asset_id LEFT JOIN LATERAL (SELECT q.sharpness_score, q.overall_score, q.exposure_score FROM "
    "asset_quality_signals q WHERE q.asset_id = e.asset_id AND q.source_blob_hash = e.source_blob_hash ORDER BY "
    "q.computed_at DESC LIMIT 1) quality ON true LEFT JOIN LATERAL (SELECT f.detected_face_count, f.evidence_status, "
    "f.eyes_open_score, f.expression_score FROM asset_face_signals f WHERE f.asset_id = e.asset_id AND "
    "f.source_blob_hash = e.source_blob_hash ORDER BY f.computed_at DESC LIMIT 1) face ON true WHERE e.space_id = $1 "
    "AND e.model_profile_id = $2 AND a.trashed_at IS NULL AND EXISTS (SELECT 1 FROM asset_sources source JOIN "
    "library_files file ON file.library_id = source.library_id AND file.relative_path = source.relative_path WHERE "
    "source.asset_id = a.asset_id AND file.state <> 'missing') ORDER BY COALESCE(m.captured_at, a.imported_at), "
    "e.asset_id LIMIT $3";

// The operator is pgvector's cosine distance, which runs from 0 to 2, so the difference needs
// clamping: a distance of 0.1 gives 0.9, and 1.4 gives -0.4, raised to 0. The text relies on the
// aliases l and r.
constexpr std::string_view kSimilarity = "greatest(0, least(1, 1 - (l.embedding <=> r.embedding)))";

// The condition r.asset_id > l.asset_id yields each pair once and none of an asset with itself.
// Both capture times must be known, and the window includes its end: with 10 seconds, a gap of
// exactly 10 still pairs. Null and empty camera fields are treated alike, but two assets with no
// camera data at all do not pair. Assets sharing a fingerprint under the same profile are left out
// as copies.
std::string pairs_sql() {
  return std::string(
             "SELECT l.asset_id AS left_asset_id, r.asset_id AS right_asset_id, (")
      .append(kSimilarity)
      .append(
          ")::real AS visual_similarity FROM asset_visual_embeddings l JOIN asset_visual_embeddings r ON "
          "r.space_id = l.space_id AND r.model_profile_id = l.model_profile_id AND r.asset_id > l.asset_id JOIN "
          "asset_metadata lm ON lm.asset_id = l.asset_id JOIN asset_metadata rm ON rm.asset_id = r.asset_id WHERE "
          "l.space_id = $1 AND l.model_profile_id = $2 AND l.asset_id = ANY($3::uuid[]) AND r.asset_id = "
          "ANY($3::uuid[]) AND lm.captured_at IS NOT NULL AND rm.captured_at IS NOT NULL AND abs(extract(epoch FROM "
          "(lm.captured_at - rm.captured_at))) <= $4::double precision AND coalesce(lm.camera_make, '') = "
          "coalesce(rm.camera_make, '') AND coalesce(lm.camera_model, '') = coalesce(rm.camera_model, '') AND "
          "(coalesce(lm.camera_make, '') <> '' OR coalesce(lm.camera_model, '') <> '') AND NOT EXISTS (SELECT 1 FROM "
          "asset_copy_fingerprints lf JOIN asset_copy_fingerprints rf ON rf.asset_id = r.asset_id AND "
          "rf.model_profile_id = lf.model_profile_id AND rf.fingerprint = lf.fingerprint WHERE lf.asset_id = "
          "l.asset_id AND lf.space_id = l.space_id) AND ")
      .append(kSimilarity)
      .append(" >= $5::real ORDER BY l.asset_id, r.asset_id");
}

// Stops at the first column that cannot be read or holds a value out of range, so a candidate is
// never half filled.
std::expected<RegroupingCandidate, DbError> read_candidate(const Row& row) {
  RegroupingCandidate c;
  auto id = row.get<Uuid>("asset_id");
  if (!id) return std::unexpected(id.error());
  c.asset_id = *id;
  auto captured = row.get<std::optional<std::int64_t>>("captured_at_micros");
  if (!captured) return std::unexpected(captured.error());
  c.captured_at_micros = *captured;
  auto camera = row.get<std::optional<std::string>>("camera_key");
  if (!camera) return std::unexpected(camera.error());
  c.camera_key = *camera;
  // The table ties each column to its member so one loop serves the five scores. A null stays
  // empty and is not turned into 0, which would read as a real, very low score.
  for (auto [column, field] : {std::pair{"sharpness_score", &RegroupingCandidate::sharpness_score},
                               std::pair{"overall_score", &RegroupingCandidate::overall_score},
                               std::pair{"exposure_score", &RegroupingCandidate::exposure_score},
                               std::pair{"eyes_open_score", &RegroupingCandidate::eyes_open_score},
                               std::pair{"expression_score", &RegroupingCandidate::expression_score}}) {
    auto value = row.get<std::optional<float>>(column);
    if (!value) return std::unexpected(value.error());
    c.*field = *value;
  }
  auto faces = row.get<std::optional<std::int32_t>>("detected_face_count");
  if (!faces) return std::unexpected(faces.error());
  if (*faces) {
    // Checked before the cast because the field has 16 bits: 65536 would wrap to 0 and look like a
    // photo without faces.
    if (**faces < 0 || **faces > 65535) {
      return std::unexpected(DbError(DbErrorCode::InvalidCurationValue, "detected_face_count"));
    }
    c.detected_face_count = static_cast<std::uint16_t>(**faces);
  }
  // Read as a plain string because the query already replaces a null status with 'not_evaluated'.
  // Any status beyond the three known ones is an error, not a default.
  auto status = row.get<std::string>("evidence_status");
  if (!status) return std::unexpected(status.error());
  if (*status != "not_evaluated" && *status != "incomplete" && *status != "comparable") {
    return std::unexpected(DbError(DbErrorCode::InvalidCurationValue, *status));
  }
  c.evidence_status = std::move(*status);
  return c;
}

// An absent score is valid, since it means not measured. A present one must lie from 0 to 1, with
// both ends allowed.
bool valid_score(const std::optional<float>& score) { return !score || (std::isfinite(*score) && *score >= 0 && *score <= 1); }

// Keeps empty as empty, so it is stored as null. Widening a float to double is exact, and the
// statement casts the value back to real.
std::optional<double> optional_real(const std::optional<float>& score) {
  if (!score) return std::nullopt;
  return static_cast<double>(*score);
}

}  // namespace

// Returns candidates and the pairs among them. Both queries use one connection, and the second is
// restricted to the ids the first returned, so a pair cannot name an asset missing from the
// candidates.
std::expected<RegroupingCandidates, DbError> load_curation_candidates(const Pool& pool, const Uuid& space_id,
                                                                      const Uuid& model_profile_id, int limit,
                                                                      std::int64_t window_seconds,
                                                                      float min_similarity) {
  // The cap also bounds the pair query: 500 candidates can form at most 500 * 499 / 2 = 124750
  // pairs.
  if (limit < 1 || limit > 500) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  // The finite test is needed for NaN, which would pass both range comparisons because they are
  // false for it.
  if (window_seconds <= 0 || !std::isfinite(min_similarity) || min_similarity < 0 || min_similarity > 1) {
    return std::unexpected(DbError(DbErrorCode::InvalidCurationValue, "grouping policy"));
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(kCandidates, {space_id, model_profile_id, static_cast<std::int64_t>(limit)});
  if (!rows) return std::unexpected(rows.error());
  RegroupingCandidates out;
  for (const Row& row : *rows) {
    auto candidate = read_candidate(row);
    if (!candidate) return std::unexpected(candidate.error());
    out.candidates.push_back(std::move(*candidate));
  }
  // Fewer than two assets cannot form a pair, so this is a normal result with empty pairs and the
  // second query is skipped.
  if (out.candidates.size() < 2) return out;
  std::vector<Uuid> ids;
  for (const auto& c : out.candidates) ids.push_back(c.asset_id);
  // The parameters follow the placeholders in pairs_sql: $3 is the id array, $4 the window in
  // seconds and $5 the lowest similarity accepted.
  auto pair_rows = (*conn)->query(pairs_sql(), {space_id, model_profile_id, uuid_array_literal(ids),
                                                static_cast<double>(window_seconds),
                                                static_cast<double>(min_similarity)});
  if (!pair_rows) return std::unexpected(pair_rows.error());
  for (const Row& row : *pair_rows) {
    auto left = row.get<Uuid>("left_asset_id");
    auto right = row.get<Uuid>("right_asset_id");
    auto similarity = row.get<float>("visual_similarity");
    if (!left) return std::unexpected(left.error());
    if (!right) return std::unexpected(right.error());
    if (!similarity) return std::unexpected(similarity.error());
    out.pairs.push_back({*left, *right, *similarity});
  }
  return out;
}

// Checks a group without touching the database and reports the first rule it breaks. The size of
// the reclaimable bytes is left to store_curation_group.
std::expected<void, DbError> validate_curation_group(const CurationGroupRecord& group) {
  if (group.members.size() < 2) return std::unexpected(DbError(RecordValidationError::CurationGroupTooSmall));
  std::set<Uuid> seen;
  for (const CurationMemberRecord& m : group.members) {
    // insert reports false in second when the id was already present, which reveals a duplicate.
    // The finished set is used again below to look up the recommended asset.
    if (!seen.insert(m.asset_id).second) {
      return std::unexpected(DbError(RecordValidationError::CurationGroupDuplicateAsset));
    }
    if (!valid_score(m.quality_score) || !valid_score(m.sharpness_score) || !valid_score(m.eyes_open_score) ||
        !valid_score(m.exposure_score)) {
      return std::unexpected(DbError(RecordValidationError::CurationScoreOutOfRange));
    }
    const bool eye_reason = std::any_of(m.reasons.begin(), m.reasons.end(), [](const std::string& reason) {
      return reason == "eyes_open" || reason == "eyes_closed";
    });
    // An eye reason or a 'comparable' status both claim usable face evidence, and either one
    // demands the full set: status 'comparable', an eye score and at least one face. A member with
    // reason "eyes_open" and status "incomplete" is rejected, while one with status 'comparable',
    // score 0.8 and 2 faces passes. A member making neither claim skips the rule.
    if ((eye_reason || m.face_evidence_status == "comparable") &&
        (m.face_evidence_status != "comparable" || !m.eyes_open_score || !m.detected_face_count ||
         *m.detected_face_count == 0)) {
      return std::unexpected(DbError(RecordValidationError::EyeReasonWithoutFaces));
    }
  }
  // Runs after the loop because the set must hold every member first.
  if (!seen.contains(group.recommended_asset_id)) {
    return std::unexpected(DbError(RecordValidationError::RecommendedAssetNotMember));
  }
  if (!std::isfinite(group.confidence) || group.confidence < 0 || group.confidence > 1) {
    return std::unexpected(DbError(RecordValidationError::CurationScoreOutOfRange));
  }
  // The rule goes one way: an 'eligible' group may carry some other recommendation.
  if (group.recommendation == "merge_zevir" && group.merge_feasibility != "eligible") {
    return std::unexpected(DbError(RecordValidationError::MergeNotEligible));
  }
  return {};
}

// Writes a new group or replaces a pending one. Validation and the size check come first, so a bad
// record costs no connection.
std::expected<void, DbError> store_curation_group(const Pool& pool, const Uuid& space_id,
                                                  const CurationGroupRecord& group) {
  if (auto valid = validate_curation_group(group); !valid) return valid;
  // The value is bound as a signed 64-bit integer, and anything above its maximum would turn
  // negative in the cast.
  if (group.expected_reclaimable_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(DbError(DbErrorCode::CurationSizeOutOfRange));
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  // A decided group, or one of another space under the same id, is left as it is.
  auto written = (*tx)->execute(
      "INSERT INTO curation_groups (group_id, space_id, model_profile_id, kind, recommendation, merge_feasibility, "
      "recommended_asset_id, confidence, expected_reclaimable_bytes) VALUES ($1, $2, $3, $4, $5, $6, $7, $8::real, "
      "$9) ON CONFLICT (group_id) DO UPDATE SET model_profile_id = EXCLUDED.model_profile_id, kind = EXCLUDED.kind, "
      "recommendation = EXCLUDED.recommendation, merge_feasibility = EXCLUDED.merge_feasibility, "
      "recommended_asset_id = EXCLUDED.recommended_asset_id, confidence = EXCLUDED.confidence, "
      "expected_reclaimable_bytes = EXCLUDED.expected_reclaimable_bytes, updated_at = now() WHERE "
      "curation_groups.review_state = 'pending' AND curation_groups.space_id = EXCLUDED.space_id",
      {group.group_id, space_id, group.model_profile_id, group.kind, group.recommendation, group.merge_feasibility,
       group.recommended_asset_id, static_cast<double>(group.confidence),
       static_cast<std::int64_t>(group.expected_reclaimable_bytes)});
  if (!written) return std::unexpected(written.error());
  // No row is written when the conflict's WHERE refuses the update. Returning here keeps the
  // members of such a group untouched and leaves the transaction uncommitted.
  if (*written == 0) return std::unexpected(DbError(DbErrorCode::CurationGroupFinalized));
  // Members are replaced as a whole, so an asset no longer in the group does not linger. For a new
  // group this deletes nothing. The shared transaction keeps other sessions from seeing the group
  // with its members removed.
  auto cleared = (*tx)->execute("DELETE FROM curation_group_assets WHERE group_id = $1", {group.group_id});
  if (!cleared) return std::unexpected(cleared.error());
  for (const CurationMemberRecord& m : group.members) {
    // Stored as a JSON array; a member without reasons gets [] and not null.
    const std::string reasons = nlohmann::json(m.reasons).dump();
    // Stays empty when faces were not counted, so the column becomes null, which differs from a
    // stored 0.
    std::optional<std::int32_t> faces;
    if (m.detected_face_count) faces = static_cast<std::int32_t>(*m.detected_face_count);
    auto inserted = (*tx)->execute(
        "INSERT INTO curation_group_assets (group_id, space_id, asset_id, role, rank, quality_score, "
        "sharpness_score, eyes_open_score, exposure_score, detected_face_count, face_evidence_status, reasons) "
        "VALUES ($1, $2, $3, $4, $5, $6::real, $7::real, $8::real, $9::real, $10, $11, $12::jsonb)",
        {group.group_id, space_id, m.asset_id, m.role, static_cast<std::int32_t>(m.rank),
         optional_real(m.quality_score),
         optional_real(m.sharpness_score),
         optional_real(m.eyes_open_score),
         optional_real(m.exposure_score), faces, m.face_evidence_status, reasons});
    if (!inserted) return std::unexpected(inserted.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return {};
}

// Returns the number of groups deleted. Decided groups and those of other model profiles are not
// touched.
std::expected<std::uint64_t, DbError> delete_stale_curation_groups(const Pool& pool, const Uuid& space_id,
                                                                   const Uuid& model_profile_id,
                                                                   const std::vector<Uuid>& kept_group_ids,
                                                                   const std::vector<Uuid>& candidate_ids) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // A group goes only if none of its members is outside the candidate ids. With candidates A, B
  // and C, a group of A and B that was not kept is deleted, but a group of B and D stays, because
  // D was not among the assets considered. A group with no members has none outside and is deleted
  // too.
  auto deleted = (*conn)->execute(
      "DELETE FROM curation_groups WHERE space_id = $1 AND model_profile_id = $2 AND review_state = 'pending' AND "
      "NOT (group_id = ANY($3::uuid[])) AND NOT EXISTS (SELECT 1 FROM curation_group_assets member WHERE "
      "member.group_id = curation_groups.group_id AND NOT (member.asset_id = ANY($4::uuid[])))",
      {space_id, model_profile_id, uuid_array_literal(kept_group_ids), uuid_array_literal(candidate_ids)});
  if (!deleted) return std::unexpected(deleted.error());
  return static_cast<std::uint64_t>(*deleted);
}

// An unknown group, one in another space and one already decided all give an empty list, not an
// error, so the caller cannot tell these cases apart.
std::expected<std::vector<Uuid>, DbError> list_pending_curation_group_members(const Pool& pool, const Uuid& group_id,
                                                                              const Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Members come in rank order, and the asset id settles equal ranks so that repeated calls agree.
  auto rows = (*conn)->query(
      "SELECT member.asset_id FROM curation_group_assets member JOIN curation_groups curation_group ON "
      "curation_group.group_id = member.group_id WHERE member.group_id = $1 AND curation_group.space_id = $2 AND "
      "curation_group.review_state = 'pending' ORDER BY member.rank, member.asset_id",
      {group_id, space_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Uuid> members;
  for (const Row& row : *rows) {
    auto id = row.get<Uuid>("asset_id");
    if (!id) return std::unexpected(id.error());
    members.push_back(*id);
  }
  return members;
}

}  // namespace ambrisa::db::catalog

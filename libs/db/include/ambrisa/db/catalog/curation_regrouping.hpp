#pragma once

// The catalog side of regrouping related shots: the candidate assets of one
// visual-embedding profile with their newest quality and face signals, the
// visually similar pairs among them, storing one group with its members, and
// removing the pending groups a run no longer produced.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/curation_review.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct RegroupingCandidate {
  platform::Uuid asset_id;
  std::optional<std::int64_t> captured_at_micros;  // since 1970-01-01T00:00:00Z
  std::optional<std::string> camera_key;           // "make/model", none when both are unknown
  std::optional<float> sharpness_score;
  std::optional<float> overall_score;
  std::optional<float> exposure_score;
  std::optional<std::uint16_t> detected_face_count;
  std::string evidence_status = "not_evaluated";
  std::optional<float> eyes_open_score;
  std::optional<float> expression_score;
};

struct RegroupingPair {
  platform::Uuid left_asset_id;  // ordered before the right one
  platform::Uuid right_asset_id;
  float visual_similarity = 0;
};

struct RegroupingCandidates {
  std::vector<RegroupingCandidate> candidates;  // by capture (else import) time, then id
  std::vector<RegroupingPair> pairs;
};

// Up to `limit` (1..500) presented, untrashed, live assets of the space with
// an embedding of the profile, and the pairs among them captured at most
// `window_seconds` apart by the same camera, sharing no copy fingerprint and
// at least `min_similarity` alike.
std::expected<RegroupingCandidates, DbError> load_curation_candidates(const Pool& pool, const platform::Uuid& space_id,
                                                                      const platform::Uuid& model_profile_id,
                                                                      int limit, std::int64_t window_seconds,
                                                                      float min_similarity);

// The checks every stored group passes, the first failure winning.
std::expected<void, DbError> validate_curation_group(const CurationGroupRecord& group);

// Stores the group and its members in one transaction, replacing a pending
// group of the same id; CurationGroupFinalized for an accepted or dismissed one.
std::expected<void, DbError> store_curation_group(const Pool& pool, const platform::Uuid& space_id,
                                                  const CurationGroupRecord& group);

// Deletes the pending groups of the profile not kept by this run whose members
// were all among its candidates; the number deleted.
std::expected<std::uint64_t, DbError> delete_stale_curation_groups(const Pool& pool, const platform::Uuid& space_id,
                                                                   const platform::Uuid& model_profile_id,
                                                                   const std::vector<platform::Uuid>& kept_group_ids,
                                                                   const std::vector<platform::Uuid>& candidate_ids);

// The members of a pending group of the space, by rank then id; empty otherwise.
std::expected<std::vector<platform::Uuid>, DbError> list_pending_curation_group_members(
    const Pool& pool, const platform::Uuid& group_id, const platform::Uuid& space_id);

}  // namespace ambrisa::db::catalog

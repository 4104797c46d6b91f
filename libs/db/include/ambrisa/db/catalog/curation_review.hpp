#pragma once

// The review of curation groups: the pending groups with their scored
// members, dismissing one, and keeping one member while the others are
// archived as one undoable batch operation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/asset_state_batches.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct CurationMemberRecord {
  platform::Uuid asset_id;
  std::string role;
  std::uint16_t rank = 0;
  std::optional<float> quality_score;
  std::optional<float> sharpness_score;
  std::optional<float> eyes_open_score;
  std::optional<float> exposure_score;
  std::optional<std::uint16_t> detected_face_count;
  std::string face_evidence_status;
  std::vector<std::string> reasons;
};

struct CurationGroupRecord {
  platform::Uuid group_id;
  platform::Uuid model_profile_id;
  std::string kind;
  std::string recommendation;
  std::string merge_feasibility;
  platform::Uuid recommended_asset_id;
  float confidence = 0;
  std::uint64_t expected_reclaimable_bytes = 0;
  std::vector<CurationMemberRecord> members;  // by rank, then asset id
};

// At most 500 pending groups of the space without a media-group companion
// among their members, by confidence then most recently updated. Stored texts
// outside their value sets are InvalidCurationValue.
std::expected<std::vector<CurationGroupRecord>, DbError> list_pending_curation_groups(const Pool& pool,
                                                                                      const platform::Uuid& space_id);

// Pending to dismissed; false when the group is not pending in the space.
std::expected<bool, DbError> dismiss_curation_group(const Pool& pool, const platform::Uuid& space_id,
                                                    const platform::Uuid& group_id);

// Archives every member but the keeper as one "archive" batch and accepts the
// group, in one transaction. None when the group is not confirmable: not
// pending in the space, the keeper not a member, a member archived, trashed
// or the companion of a media group.
std::expected<std::optional<BatchOperationResult>, DbError> archive_curation_others(const Pool& pool,
                                                                                  const platform::Uuid& space_id,
                                                                                  const platform::Uuid& group_id,
                                                                                  const platform::Uuid& keeper);

}  // namespace ambrisa::db::catalog

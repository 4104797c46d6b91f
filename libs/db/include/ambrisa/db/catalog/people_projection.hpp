#pragma once

// The people projection: turns the face groups of one identity profile into
// people and suggested memberships, leaving every user decision in place.

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"

#include <cstdint>
#include <expected>
#include <vector>

namespace ambrisa::db::catalog {

struct PeopleProjectionMember {
  float confidence = 0.0F;  // 0 to 1
  Uuid asset_id;
  Uuid face_profile_id;
  std::uint16_t face_index = 0;  // at most 32767
};

struct PeopleProjectionGroup {
  Uuid identity_profile_id;
  std::vector<PeopleProjectionMember> members;
};

struct PeopleProjectionSummary {
  Uuid identity_profile_id;
  std::uint32_t clusters = 0;
  std::uint32_t suggested_memberships_inserted = 0;
  std::uint32_t suggested_memberships_updated = 0;
  std::uint32_t suggested_memberships_assigned = 0;
  std::uint32_t suggested_memberships_removed = 0;
  std::uint32_t manual_conflicts_skipped = 0;
};

// The stable identifier of the person of a group: SHA-256 over
// "ambrisa:model-person:v1", a zero byte, the space, the identity profile and
// the group's smallest face key (asset, face profile, index little-endian),
// cut to 16 bytes and marked as version 5 with the standard variant.
Uuid derive_model_person_id(const Uuid& space_id, const Uuid& identity_profile_id, const Uuid& asset_id,
                            const Uuid& face_profile_id, std::uint16_t face_index);

// Projects the groups in one transaction under the row lock of the space's
// people authority. Invalid input (a group of another profile, an empty group,
// a confidence outside 0..1, a face twice, two groups of one person, a face
// index above 32767) is "Person correction id, key, revision, name, or member
// set is invalid" and writes nothing.
std::expected<PeopleProjectionSummary, DbError> rebuild_people_projection(
    const Pool& pool, const Uuid& space_id, const Uuid& identity_profile_id,
    const std::vector<PeopleProjectionGroup>& groups);

}  // namespace ambrisa::db::catalog

#pragma once

// The faces behind the people view: one person's faces, the faces nobody
// holds yet, and the detected faces of the visible assets. Every listing runs
// newest asset first (timeline, then identifier, descending), faces of one
// asset by ascending index.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct FaceInstanceRow {
  platform::Uuid asset_id;
  platform::Uuid face_profile_id;
  std::uint16_t face_index = 0;
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  std::uint16_t landmark_count = 0;
};

// A face row of the columns asset_id, model_profile_id, face_index, the four
// bounds and landmark_count; an index or landmark count outside 0..65535 is
// refused (InvalidFaceInstances).
std::expected<FaceInstanceRow, DbError> read_face_instance_row(const Row& row);

// Any state counts.
std::expected<bool, DbError> person_exists(const Pool& pool, const platform::Uuid& space_id,
                                           const platform::Uuid& person_id);

// The person's faces that are not removed, of any profile, on assets neither
// trashed nor archived. The limit must be 1 to 240 (InvalidPersonFaceLimit).
std::expected<std::vector<FaceInstanceRow>, DbError> list_person_faces(const Pool& pool, const platform::Uuid& space_id,
                                                                       const platform::Uuid& person_id,
                                                                       std::uint16_t limit);

// The profile's faces without a membership that is not removed.
std::expected<std::vector<FaceInstanceRow>, DbError> list_unassigned_faces(const Pool& pool,
                                                                           const platform::Uuid& space_id,
                                                                           const platform::Uuid& face_profile_id,
                                                                           std::uint16_t limit);

// The profile's faces on the current originals of visible assets; 1 to 5000.
std::expected<std::vector<FaceInstanceRow>, DbError> list_detected_faces(const Pool& pool,
                                                                         const platform::Uuid& space_id,
                                                                         const platform::Uuid& face_profile_id,
                                                                         std::int64_t limit);

}  // namespace ambrisa::db::catalog

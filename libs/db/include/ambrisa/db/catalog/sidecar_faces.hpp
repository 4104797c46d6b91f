#pragma once

// The statements behind face suggestions imported from a sidecar's named
// regions: the primary file's asset, its detected faces, and the suggested
// membership of one face.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct SourceFaceInstance {
  platform::Uuid model_profile_id;
  std::int32_t face_index = 0;
  float bounds_left = 0, bounds_top = 0, bounds_right = 0, bounds_bottom = 0;
  std::int32_t landmark_count = 0;
};

// The asset of the space sourced at the library path with that original.
std::expected<std::optional<platform::Uuid>, DbError> find_source_asset(const Pool& pool,
                                                                       const platform::Uuid& library_id,
                                                                       std::string_view relative_path,
                                                                       const platform::Uuid& space_id,
                                                                       std::string_view blob_hash);
// The faces detected on that original, by model profile and face index.
std::expected<std::vector<SourceFaceInstance>, DbError> list_source_face_instances(const Pool& pool,
                                                                                  const platform::Uuid& asset_id,
                                                                                  const platform::Uuid& space_id,
                                                                                  std::string_view blob_hash);
// A 'suggested' membership from the 'import' source, unless the face already
// belongs to someone; true when one was inserted. PersonNotFound,
// PersonNotActive, InvalidPersonCorrection (face index beyond 16 bits) or
// FaceInstanceNotFound otherwise.
std::expected<bool, DbError> add_imported_face_suggestion(const Pool& pool, const platform::Uuid& person_id,
                                                          const platform::Uuid& space_id,
                                                          const platform::Uuid& asset_id,
                                                          const platform::Uuid& face_profile_id,
                                                          std::int32_t face_index);

}  // namespace ambrisa::db::catalog

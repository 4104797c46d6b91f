#pragma once

// The current Motion photo component of an asset: where its embedded video
// lies in the original and whether that original is still on hand.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct CurrentMotionComponent {
  std::string source_blob_hash;
  std::string video_mime_type;
  std::int64_t video_offset = 0;
  std::int64_t video_length = 0;
  // A hashed library file of one of the asset's sources still holds the bytes.
  bool source_available = false;
};

// The asset's current component in the space, or none. A row whose columns
// cannot be read answers an error.
std::expected<std::optional<CurrentMotionComponent>, DbError> fetch_current_motion_component(
    const Pool& pool, const platform::Uuid& space, const platform::Uuid& asset_id);

}  // namespace ambrisa::db::catalog

#pragma once

// The Motion photo component of an asset: the video embedded in its original,
// where it lies and whether that original is still on hand.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct MotionZevirComponent {
  platform::Uuid component_id;
  platform::Uuid asset_id;
  platform::Uuid space_id;
  BlobHash source_blob_hash;
  std::string parser_version;
  std::string evidence_digest;
  Json evidence;
  std::string primary_mime_type;
  std::string video_mime_type;
  std::string video_codec;
  std::int64_t video_offset = 0;
  std::int64_t video_length = 0;
  std::optional<std::int64_t> presentation_timestamp_us;
  bool is_current = false;
  // Computed by the statement: a hashed library file of one of the asset's
  // sources still holds the original's bytes.
  bool source_available = false;
  Timestamp observed_at;
  Timestamp last_seen_at;
};
using CurrentMotionComponent = MotionZevirComponent;

// One row of a component statement, columns by name; the row must carry the
// computed source_available column.
std::expected<MotionZevirComponent, DbError> decode_motion_component_row(const Row& row);

// The asset's current component in the space, or none. A row whose columns
// cannot be read answers an error.
std::expected<std::optional<MotionZevirComponent>, DbError> fetch_current_motion_component(
    const Pool& pool, const platform::Uuid& space, const platform::Uuid& asset_id);

}  // namespace ambrisa::db::catalog

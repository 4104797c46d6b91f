#pragma once

// The history of an asset's Motion photo components: the embedded video's
// byte range in the original, with the evidence that located it. Exactly one
// component of an asset is current.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/motion_components.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct MotionZevirComponentInput {
  std::optional<std::int64_t> presentation_timestamp_us;
  std::string source_blob_hash;
  std::string parser_version;
  std::string evidence_digest;
  nlohmann::json evidence;
  std::string primary_mime_type;
  std::string video_mime_type;
  std::string video_codec;
  platform::Uuid asset_id;
  platform::Uuid space_id;
  std::int64_t video_offset = 0;
  std::int64_t video_length = 0;
};

std::expected<void, DbError> validate_motion_zevir_component(const MotionZevirComponentInput& input);
// Records the component (or marks its identical history row current again)
// and retires the asset's other current one; answers the current row as
// fetch_current_motion_component reads it.
std::expected<MotionZevirComponent, DbError> record_motion_zevir_component(const Pool& pool,
                                                                           const MotionZevirComponentInput& input);

}  // namespace ambrisa::db::catalog

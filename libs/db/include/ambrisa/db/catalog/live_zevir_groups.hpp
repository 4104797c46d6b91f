#pragma once

// Media groups: a primary asset and its companion (a Live photo's still and
// its video, say), and the one read a detail view makes of them.
#include <expected>
#include <optional>
#include <string>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct MediaGroup {
  platform::Uuid group_id;
  platform::Uuid space_id;
  std::string group_kind;  // as stored
  platform::Uuid primary_asset_id;
  platform::Uuid companion_asset_id;
  std::string pair_observation_digest;
};

std::expected<MediaGroup, DbError> read_media_group_row(const Row& row);

// The Live photo group whose primary is the asset, when both the primary and
// the companion still have a source file that is not missing; the earliest
// created (then the smallest id) when several qualify.
std::expected<std::optional<MediaGroup>, DbError> fetch_live_zevir_group(const Pool& pool,
                                                                         const platform::Uuid& space_id,
                                                                         const platform::Uuid& asset_id);

}  // namespace ambrisa::db::catalog

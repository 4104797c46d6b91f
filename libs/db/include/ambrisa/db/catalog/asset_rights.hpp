#pragma once

// The creator and rights statement a user set for an asset's exports; the
// metadata inside the original and its sidecars is never changed.
#include <expected>
#include <optional>
#include <string>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct AssetRightsOverride {
  std::optional<std::string> creator;
  std::optional<std::string> rights;
  Timestamp updated_at;
};

// The override of an asset of the space; none for an asset without one, an
// unknown asset or one of another space.
std::expected<std::optional<AssetRightsOverride>, DbError> fetch_asset_rights_override(const Pool& pool,
                                                                                       const platform::Uuid& space_id,
                                                                                       const platform::Uuid& asset_id);

}  // namespace ambrisa::db::catalog

#pragma once

// Taking assets, with their media-group partners, out of the trash.
#include <cstdint>
#include <expected>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

// The number of assets whose trashed_at was cleared; assets not in the trash,
// unknown or of another space are skipped. 1 to 500 distinct assets, also
// after widening to media-group partners; nothing changes on a failure.
std::expected<std::uint16_t, ambrisa::db::DbError> restore_trashed_assets(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id,
    const std::vector<ambrisa::platform::Uuid>& asset_ids);

}  // namespace ambrisa::db::catalog

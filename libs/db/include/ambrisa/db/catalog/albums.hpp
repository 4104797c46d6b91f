#pragma once

// Albums and their hand-ordered members. Members are ordered by (position,
// asset_id); additions append after the greatest position, and a removal that
// removed something renumbers the rest to 0..n-1 in their order.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

// The text without Unicode White_Space at either end; invalid UTF-8 is kept.
std::string trim_white_space(std::string_view text);

std::expected<ambrisa::platform::Uuid, ambrisa::db::DbError> create_album(const ambrisa::db::Pool& pool,
                                                                          const ambrisa::platform::Uuid& space_id,
                                                                          const std::string& title);
std::expected<bool, ambrisa::db::DbError> rename_album(const ambrisa::db::Pool& pool,
                                                       const ambrisa::platform::Uuid& space_id,
                                                       const ambrisa::platform::Uuid& album_id,
                                                       const std::string& title);
std::expected<bool, ambrisa::db::DbError> delete_album(const ambrisa::db::Pool& pool,
                                                       const ambrisa::platform::Uuid& space_id,
                                                       const ambrisa::platform::Uuid& album_id);
std::expected<std::uint16_t, ambrisa::db::DbError> add_assets_to_album(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id, const ambrisa::platform::Uuid& album_id,
    const std::vector<ambrisa::platform::Uuid>& asset_ids);
std::expected<std::uint16_t, ambrisa::db::DbError> remove_assets_from_album(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id, const ambrisa::platform::Uuid& album_id,
    const std::vector<ambrisa::platform::Uuid>& asset_ids);

}  // namespace ambrisa::db::catalog

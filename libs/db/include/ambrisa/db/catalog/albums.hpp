#pragma once

// Albums and their hand-ordered members. Members are ordered by (position,
// asset_id); additions append after the greatest position, and a removal that
// removed something renumbers the rest to 0..n-1 in their order.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/catalog/assets.hpp"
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

// One album of a list. Visible members are those the presentation view
// shows, not in the trash, with a source file that is not missing; archived
// members count.
struct AlbumSummary {
  ambrisa::platform::Uuid album_id;
  std::string title;
  std::int64_t item_count = 0;
  // The visible member with the lowest position.
  std::optional<ambrisa::platform::Uuid> cover_asset_id;
  ambrisa::db::Timestamp updated_at;
};

// Every album of the space, latest change first (ties: greater id first).
std::expected<std::vector<AlbumSummary>, ambrisa::db::DbError> list_albums(const ambrisa::db::Pool& pool,
                                                                          const ambrisa::platform::Uuid& space_id);
// The albums whose title contains `query` case-insensitively (ILIKE, so "%"
// and "_" keep their pattern meaning; an empty query matches all), in the
// order of list_albums, at most `limit` (1 to 500) of them.
std::expected<std::vector<AlbumSummary>, ambrisa::db::DbError> search_albums(const ambrisa::db::Pool& pool,
                                                                            const ambrisa::platform::Uuid& space_id,
                                                                            std::string_view query,
                                                                            std::int64_t limit);

// One page of the album's visible members that have metadata, in album
// order; the page continues behind the (position, asset) of `after`, which
// must be a member (visible or not), else the page is empty. limit is 1 to 500.
std::expected<std::vector<AssetSummary>, ambrisa::db::DbError> album_asset_page(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id, const ambrisa::platform::Uuid& album_id,
    const std::optional<ambrisa::platform::Uuid>& after, std::uint16_t limit);

// Swaps the member with its nearest neighbour towards smaller ("earlier") or
// greater ("later") positions; false when it already stands at that end.
std::expected<bool, ambrisa::db::DbError> move_album_member(const ambrisa::db::Pool& pool,
                                                            const ambrisa::platform::Uuid& space_id,
                                                            const ambrisa::platform::Uuid& album_id,
                                                            const ambrisa::platform::Uuid& asset_id,
                                                            std::string_view direction);

}  // namespace ambrisa::db::catalog

#pragma once

// Tags of the space (hierarchical "/" paths) and which assets carry them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

// Trimmed non-empty segments joined by "/"; none when a segment is empty.
std::optional<std::string> normalize_tag_path(std::string_view path);
// As normalize_tag_path, and at most 2048 characters before trimming, with no
// control characters and none of "<", ">", "|" in a segment.
std::optional<std::string> normalize_keyword_path(std::string_view path);

// The tag with that path, made when the space has none yet.
std::expected<ambrisa::platform::Uuid, ambrisa::db::DbError> create_tag(const ambrisa::db::Pool& pool,
                                                                        const ambrisa::platform::Uuid& space_id,
                                                                        std::string_view path);
// Tags newly attached to the asset, their tags made as needed, all or nothing.
std::expected<std::uint16_t, ambrisa::db::DbError> add_asset_tag_paths(const ambrisa::db::Pool& pool,
                                                                       const ambrisa::platform::Uuid& space_id,
                                                                       const ambrisa::platform::Uuid& asset_id,
                                                                       const std::vector<std::string>& paths);
// Assets newly carrying the tag; every asset must be the space's.
std::expected<std::uint16_t, ambrisa::db::DbError> add_assets_to_tag(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id, const ambrisa::platform::Uuid& tag_id,
    const std::vector<ambrisa::platform::Uuid>& asset_ids);
// Assets that no longer carry that very tag (tags below it stay).
std::expected<std::uint16_t, ambrisa::db::DbError> remove_assets_from_tag(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id, const ambrisa::platform::Uuid& tag_id,
    const std::vector<ambrisa::platform::Uuid>& asset_ids);

}  // namespace ambrisa::db::catalog

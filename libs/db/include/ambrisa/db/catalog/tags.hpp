#pragma once

// Tags of the space (hierarchical "/" paths) and which assets carry them.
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

// One tag of a list. Its subtree is the tag and every tag of the space whose
// path starts with the tag's path and "/"; visible members are the assets of
// the subtree the presentation view shows, not trashed, with a source file
// that is not missing (archived ones count).
struct TagSummary {
  ambrisa::platform::Uuid tag_id;
  std::string path;
  std::int64_t item_count = 0;
  // The newest visible member (timeline time, then greater id).
  std::optional<ambrisa::platform::Uuid> cover_asset_id;
};

// Every tag of the space, ordered by path.
std::expected<std::vector<TagSummary>, ambrisa::db::DbError> list_tags(const ambrisa::db::Pool& pool,
                                                                      const ambrisa::platform::Uuid& space_id);
// The tags whose path contains `query` (ILIKE; empty matches all), by path,
// at most `limit` (1 to 500).
std::expected<std::vector<TagSummary>, ambrisa::db::DbError> search_tags(const ambrisa::db::Pool& pool,
                                                                        const ambrisa::platform::Uuid& space_id,
                                                                        std::string_view query, std::int64_t limit);

// One page of the distinct visible assets (with metadata) of the tag's
// subtree, newest first; the page continues behind `after`'s (timeline time,
// id), and an `after` that names no asset gives an empty page. limit is 1 to 500.
std::expected<std::vector<AssetSummary>, ambrisa::db::DbError> tag_asset_page(
    const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space_id, const ambrisa::platform::Uuid& tag_id,
    const std::optional<ambrisa::platform::Uuid>& after, std::uint16_t limit);

}  // namespace ambrisa::db::catalog

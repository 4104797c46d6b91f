#pragma once

// What a person writes about an asset: a thread of comments and the creator
// and rights texts that replace the embedded ones on export. Every statement
// reaches the rows through the asset, bound to the space.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct AssetComment {
  platform::Uuid comment_id;
  platform::Uuid asset_id;
  std::string body;
  Timestamp created_at{};
  Timestamp updated_at{};
};

// Oldest first, ties by comment id; empty for an asset outside the space.
std::expected<std::vector<AssetComment>, DbError> list_asset_comments(const Pool& pool, const platform::Uuid& space_id,
                                                                      const platform::Uuid& asset_id);

// The body is trimmed and must hold 1 to 10000 scalar values (InvalidComment);
// an asset outside the space is AssetNotFound.
std::expected<AssetComment, DbError> add_asset_comment(const Pool& pool, const platform::Uuid& space_id,
                                                       const platform::Uuid& asset_id, std::string_view body);

// None when no comment of that id belongs to an asset of the space.
std::expected<std::optional<AssetComment>, DbError> update_asset_comment(const Pool& pool,
                                                                         const platform::Uuid& space_id,
                                                                         const platform::Uuid& comment_id,
                                                                         std::string_view body);

struct AssetRightsOverride {
  std::optional<std::string> creator;
  std::optional<std::string> rights;
  Timestamp updated_at{};
};

std::expected<std::optional<AssetRightsOverride>, DbError> fetch_asset_rights_override(const Pool& pool,
                                                                                       const platform::Uuid& space_id,
                                                                                       const platform::Uuid& asset_id);

// Creator (300) and rights (2000) are trimmed, blank counts as none, and a
// control character or a longer text is InvalidAssetRightsOverride; the asset
// must be in the space (AssetNotFound). Both none deletes the override (none
// is answered); otherwise both columns are written and the row read back.
std::expected<std::optional<AssetRightsOverride>, DbError> set_asset_rights_override(
    const Pool& pool, const platform::Uuid& space_id, const platform::Uuid& asset_id,
    const std::optional<std::string>& creator, const std::optional<std::string>& rights);

}  // namespace ambrisa::db::catalog

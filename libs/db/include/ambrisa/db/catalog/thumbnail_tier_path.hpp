#pragma once

// The stored file of one tier of an asset's thumbnails, made from its current
// original: what a render takes as its proxy when the original is not read.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"

namespace ambrisa::db::catalog {

// The cache path of the asset's `tier` thumbnail whose source is the asset's
// current original, or none; the row's access time moves to now when it is
// over an hour old. Not scoped by space: the caller has checked the asset.
std::expected<std::optional<std::string>, DbError> current_thumbnail_path(const Pool& pool,
                                                                          const platform::Uuid& asset_id,
                                                                          std::string_view tier);

}  // namespace ambrisa::db::catalog

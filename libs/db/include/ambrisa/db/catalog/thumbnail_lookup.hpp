#pragma once

// The lookup behind every thumbnail request: an asset of the space with its
// current original and kind, and the stored path of its thumbnail of the
// served tier when that thumbnail was made from the current original.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"

namespace ambrisa::db::catalog {

struct CurrentThumbnail {
  std::string original_blob_hash;  // lower-case hexadecimal
  MediaKind media_kind = MediaKind::Image;
  std::optional<std::string> cache_path;  // none: no thumbnail of the current original
};

// The served tier is "preview" for a "preview" request of anything but a
// video, else "grid". None when the asset is not the space's. A found row
// whose access time is over an hour old has it moved to now.
std::expected<std::optional<CurrentThumbnail>, DbError> fetch_current_thumbnail(const Pool& pool,
                                                                               const platform::Uuid& space,
                                                                               const platform::Uuid& asset_id,
                                                                               std::string_view asked_tier);

}  // namespace ambrisa::db::catalog

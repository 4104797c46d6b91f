#pragma once

// The assets an original-media backup goes through: every presented asset of
// the space, in the timeline, the archive or the trash, that has a source file
// on hand and is not hidden by a failed thumbnail without a grid thumbnail.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct BackupAsset {
  platform::Uuid asset_id;
  BlobHash original_blob_hash;
  // Root path, "/" and relative path of its first present source file.
  std::optional<std::string> source_path;
};

// One page of at most `limit` (1 to 500) assets in ascending id order, after
// the given one; a page shorter than the limit is the last.
std::expected<std::vector<BackupAsset>, DbError> list_backup_assets_page(const Pool& pool,
                                                                         const platform::Uuid& space_id,
                                                                         const std::optional<platform::Uuid>& after,
                                                                         std::uint16_t limit);

}  // namespace ambrisa::db::catalog

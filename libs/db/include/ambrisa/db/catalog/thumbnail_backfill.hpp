#pragma once

// The maintenance pass's missing-thumbnail backfill: grid rows whose file may
// be lost, and the assets that have no grid thumbnail of their current
// original and no thumbnail job that stands for one.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct GridThumbnailRow {
  platform::Uuid asset_id;
  std::string cache_path;
};

// The space's grid rows of current originals, least recently used first;
// `limit` is 1 to 500.
std::expected<std::vector<GridThumbnailRow>, DbError> list_least_recent_grid_thumbnails(const Pool& pool,
                                                                                        const platform::Uuid& space_id,
                                                                                        std::uint16_t limit);

struct MissingThumbnailCandidate {
  platform::Uuid asset_id;
  std::string original_blob_hash;
  std::string media_kind;
  std::string source_path;  // the first source's library root, "/", relative path
  // A failed thumbnail job of the asset found its source unavailable.
  bool recoverable_source_failure = false;
};

// Assets neither trashed nor archived whose first source (by library, then
// path) is a present file of an online library, without a grid thumbnail of
// the current original, without an active thumbnail job, and not blocked by a
// stopped one for the same original (a failure on an unavailable source does
// not block). Newest display time first, those without one last; `limit` is
// 1 to 500.
std::expected<std::vector<MissingThumbnailCandidate>, DbError> list_missing_thumbnail_candidates(
    const Pool& pool, const platform::Uuid& space_id, std::uint16_t limit);

}  // namespace ambrisa::db::catalog

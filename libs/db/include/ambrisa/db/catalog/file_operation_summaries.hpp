#pragma once

// The housekeeping reads beside the file-operations journal: what the
// catalog records of a space's thumbnail cache and recoverable trash, the
// journal rows an interruption left in a working state, and the trashed mark
// of an asset whose file never moved.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct ThumbnailCacheSummary {
  std::int64_t artifact_count = 0;
  std::int64_t catalog_bytes = 0;
  std::optional<Timestamp> oldest_accessed_at;
  std::optional<Timestamp> newest_accessed_at;
};

// Over the thumbnail rows of the space's assets, every tier counted.
std::expected<ThumbnailCacheSummary, DbError> thumbnail_cache_summary(const Pool& pool,
                                                                      const platform::Uuid& space_id);

struct RecoverableTrashSummary {
  std::int64_t operation_count = 0;
  std::int64_t file_count = 0;
  std::int64_t stored_bytes = 0;
  std::optional<Timestamp> oldest_trashed_at;
};

// Over the applied trash operations of the space: their hashed files at the
// trash paths (the original's and every travelling file's).
std::expected<RecoverableTrashSummary, DbError> recoverable_trash_summary(const Pool& pool,
                                                                          const platform::Uuid& space_id);

// The journal rows of the space left "applying" or "rolling_back", oldest first.
std::expected<std::vector<platform::Uuid>, DbError> list_interrupted_file_operations(const Pool& pool,
                                                                                     const platform::Uuid& space_id);

// Clears the trashed mark of a trashed asset of the space; the rows changed.
std::expected<std::uint64_t, DbError> clear_asset_trashed_mark(const Pool& pool, const platform::Uuid& space_id,
                                                               const platform::Uuid& asset_id);

}  // namespace ambrisa::db::catalog

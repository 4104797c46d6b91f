#pragma once

// The assets an analysis backfill queues work for: presentation assets that
// lack the model's result for their current original and are not held back
// by an earlier failed job.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/backfill_candidates.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

// The candidates of a statement returning asset_id, original_blob_hash and
// cache_path, in its order; a hash that is not 64 hexadecimal characters
// fails the whole read.
std::expected<std::vector<BackfillCandidate>, DbError> read_backfill_candidates(
    const std::expected<QueryResult, DbError>& rows);

struct VideoMomentBackfillCandidate {
  platform::Uuid asset_id;
  std::string original_blob_hash;
  std::string cache_path;  // the grid thumbnail of the current original
  std::int64_t duration_millis = 0;
  // A moment job of the original and profile failed because its source could
  // not be read, and no recovery of the current frame extraction has failed.
  bool recoverable_source_failure = false;
};

// Videos of the space, neither trashed nor archived, with a grid thumbnail of
// their current original, a positive stored duration and a source file on
// hand, that have no moment job for that original under `profile_id` other
// than one that failed on an unreadable source and was not already such a
// recovery; by import time, then identifier; 1 to 500 of them
// (InvalidPageSize outside that range).
std::expected<std::vector<VideoMomentBackfillCandidate>, DbError> video_moment_backfill_candidates(
    const Pool& pool, const platform::Uuid& space_id, const platform::Uuid& profile_id, std::int64_t limit);

}  // namespace ambrisa::db::catalog

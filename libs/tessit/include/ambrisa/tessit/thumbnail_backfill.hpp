#pragma once

// The maintenance pass's missing-thumbnail backfill: grid thumbnails whose
// file is gone lose their row, then every asset of the space without a grid
// thumbnail of its current original (and without a job standing for one)
// gets a generate_thumbnail job, all in one statement; an asset whose last
// job found its source unavailable is retried once the source resolves again
// to the same original.

#include <cstdint>
#include <expected>
#include <string>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::tessit {

// Looks at no more than `batch` (1 to 500) rows and candidates; the number of
// jobs queued. The first failure ends the backfill with its text; jobs queued
// before it stay.
std::expected<std::uint64_t, std::string> backfill_missing_thumbnails(const db::Pool& pool,
                                                                      const library::LibraryContext& library,
                                                                      const platform::Uuid& space_id,
                                                                      std::uint16_t batch);

}  // namespace ambrisa::tessit

#pragma once

// The start-up repairs and sweeps that every open runs (their conditions are
// inside them, so they do nothing on a catalog that does not need them).
#include "ambrisa/db/pool.hpp"

namespace ambrisa::db::detail {

std::expected<void, DbError> repair_legacy_committed_uploads(const Pool& pool);
std::expected<void, DbError> ensure_system_libraries(const Pool& pool);
std::expected<void, DbError> sweep_stale_depth_derivations(const Pool& pool);

}  // namespace ambrisa::db::detail

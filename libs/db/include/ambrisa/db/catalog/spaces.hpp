#pragma once

// Spaces and their one system zevir library ("Library").

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"

#include <expected>

namespace ambrisa::db::catalog {

// Makes sure the space has its system library, binds every source of the space
// to it when it is created, tops up the memberships of the assets of its bound
// sources and gives every active paired phone without a default upload target
// the system library as one. Idempotent; one transaction; returns the system
// library's identifier. The space row must exist.
std::expected<Uuid, DbError> ensure_system_library(const Pool& pool, const Uuid& space_id);

// Inserts the space row when missing (committed at once), then
// ensure_system_library.
std::expected<Uuid, DbError> ensure_space(const Pool& pool, const Uuid& space_id);

// ensure_system_library for every space in space_id order; the first failure
// ends the walk. Run once the catalog is opened.
std::expected<void, DbError> ensure_all_system_libraries(const Pool& pool);

}  // namespace ambrisa::db::catalog

#pragma once

// Spaces and their system library ("Library"), made on demand.

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"

#include <expected>

namespace ambrisa::db {

// Inserts the space row when missing, then ensure_system_library; the system
// library's id. Idempotent; safe from several tasks at once.
std::expected<Uuid, DbError> ensure_space(const Pool& pool, const Uuid& space_id);

// In one transaction: locks the space row, creates the system library when
// missing (binding every source of the space to it), tops up the memberships of
// the bound sources' assets and the default upload grants of paired phones that
// have none. The system library's id.
std::expected<Uuid, DbError> ensure_system_library(const Pool& pool, const Uuid& space_id);

}  // namespace ambrisa::db

#pragma once

// The readiness statement of a program's catalog.
#include <expected>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"

namespace ambrisa::db::catalog {

// Runs "SELECT 1" on a pooled connection.
std::expected<void, DbError> check_catalog_ready(const Pool& pool);

}  // namespace ambrisa::db::catalog

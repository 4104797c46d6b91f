#pragma once

// Pointing a managed library (source) of a space at a new root folder.

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"

#include <expected>
#include <string>

namespace ambrisa::db::catalog {

// Sets the source's root, resets its availability to "unknown" and clears its
// last error; false when the space holds no such source.
std::expected<bool, DbError> rebind_managed_library_root(const Pool& pool, const Uuid& space_id, const Uuid& library_id,
                                                         const std::string& root_path);

}  // namespace ambrisa::db::catalog

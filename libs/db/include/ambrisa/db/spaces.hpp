#pragma once

// Spaces and their system library ("Library"), made on demand.

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"

#include <expected>
#include <string_view>

namespace ambrisa::db {

// Inserts the space row when missing, then ensure_system_library; the system
// library's id. Idempotent; safe from several tasks at once.
std::expected<Uuid, DbError> ensure_space(const Pool& pool, const Uuid& space_id);

// In one transaction: locks the space row, creates the system library when
// missing (binding every source of the space to it), tops up the memberships of
// the bound sources' assets and the default upload grants of paired phones that
// have none. The system library's id.
std::expected<Uuid, DbError> ensure_system_library(const Pool& pool, const Uuid& space_id);

// ensure_space on one connection, for the producers of the job queue, which
// call it before every job. The first call for a space on a connection does
// the whole of ensure_space (in its own transaction, so the connection must be
// outside one) and remembers the space for the connection's life. Later calls
// read, without taking any lock, whether anything ensure_space would add is
// missing (the space row and its system library, a default upload grant of an
// active phone) and do the whole work again only then. Memberships follow the
// bound sources' assets through the catalog's own trigger once topped up, so
// they are topped up once per connection.
std::expected<void, DbError> ensure_space_on(Connection& conn, const Uuid& space_id);

// True once ensure_space_on has done the whole work for the space on this
// connection, so that a statement may test kSpaceReadyCondition itself
// (and call ensure_space_on only when it is false).
bool space_ensured_on(const Connection& conn, const Uuid& space_id);

// A boolean SQL condition over the space as $1: true when the space's system
// library exists and every active paired phone of the space has a default
// upload grant or a grant on the system library (what the grant step of
// ensure_system_library would otherwise insert).
inline constexpr std::string_view kSpaceReadyCondition =
    "(EXISTS (SELECT 1 FROM zevir_libraries system WHERE system.space_id = $1 AND system.is_system) "
    "AND NOT EXISTS (SELECT 1 FROM paired_devices device WHERE device.space_id = $1 AND device.revoked_at IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM device_library_grants existing WHERE existing.space_id = device.space_id "
    "AND existing.device_id = device.device_id AND (existing.is_default_upload_target OR existing.library_id = "
    "(SELECT system.library_id FROM zevir_libraries system WHERE system.space_id = $1 AND system.is_system)))))";

}  // namespace ambrisa::db

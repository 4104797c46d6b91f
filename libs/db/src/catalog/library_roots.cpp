/*
 * Points a managed library at a new root path and resets what was known about the old one, in a
 * single update.
 */
#include "ambrisa/db/catalog/library_roots.hpp"

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {

std::expected<bool, DbError> rebind_managed_library_root(const Pool& pool, const Uuid& space_id, const Uuid& library_id,
                                                         const std::string& root_path) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Availability and the last error described the old path, so they are cleared together with the
  // change.
  auto rows = (*conn)->query(
      "UPDATE managed_libraries SET root_path = $1, availability = 'unknown', last_error = NULL, last_checked_at = now() "
      "WHERE space_id = $2 AND library_id = $3 RETURNING library_id",
      {root_path, space_id, library_id});
  if (!rows) return std::unexpected(rows.error());
  auto ids = read_rows<Uuid>(*rows, [](const Row& row) -> std::expected<Uuid, DbError> {
    RowReader r(row);
    Uuid id = r.get<Uuid>("library_id");
    if (!r.ok()) return std::unexpected(r.error());
    return id;
  });
  if (!ids) return std::unexpected(ids.error());
  // RETURNING yields a row only for a library of this space, so false means nothing was changed.
  return !ids->empty();
}

}  // namespace ambrisa::db::catalog

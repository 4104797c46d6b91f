/*
 * Makes sure a space has its row, a system library and the rows that depend on that library;
 * repeated calls add only what is absent. ensure_space adds the space row and hands over to
 * ensure_system_library, which does the rest in one transaction. ensure_all_system_libraries runs
 * that same step for the spaces already stored. The space row has to exist first, because its lock
 * is what keeps two callers from both adding a system library.
 */
#include "ambrisa/db/catalog/spaces.hpp"

namespace ambrisa::db::catalog {

std::expected<Uuid, DbError> ensure_system_library(const Pool& pool, const Uuid& space_id) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  Connection& conn = **tx;
  // Serialises the ensures of one space; NO KEY UPDATE leaves inserts that
  // merely reference the space (their key-share checks) unblocked.
  if (auto locked = conn.execute("SELECT 1 FROM spaces WHERE space_id = $1 FOR NO KEY UPDATE", {space_id}); !locked) {
    return std::unexpected(locked.error());
  }
  // Read only once the lock is held: a second caller waits above, then finds the library the first
  // one committed instead of adding another.
  auto found = conn.query_optional("SELECT library_id FROM zevir_libraries WHERE space_id = $1 AND is_system",
                                   {space_id});
  if (!found) return std::unexpected(found.error());
  Uuid library_id;
  if (*found) {
    auto id = (*found)->get<Uuid>("library_id");
    if (!id) return std::unexpected(id.error());
    library_id = *id;
  } else {
    library_id = Uuid::random_v4();
    if (auto inserted = conn.execute(
            "INSERT INTO zevir_libraries (library_id, space_id, name, is_system) VALUES ($2, $1, 'Library', true)",
            {space_id, library_id});
        !inserted) {
      return std::unexpected(inserted.error());
    }
    // Sources are bound only when the system library is new. A managed library added later is not
    // bound by a repeated call.
    if (auto bound = conn.execute(
            "INSERT INTO library_source_bindings (space_id, library_id, source_id) SELECT source.space_id, $2, "
            "source.library_id FROM managed_libraries source WHERE source.space_id = $1 ON CONFLICT DO NOTHING",
            {space_id, library_id});
        !bound) {
      return std::unexpected(bound.error());
    }
  }
  // Runs for a found library too, so assets that gained a bound source since the last call join
  // it.
  if (auto members = conn.execute(
          "INSERT INTO library_asset_memberships (space_id, library_id, asset_id) SELECT binding.space_id, "
          "binding.library_id, source.asset_id FROM library_source_bindings binding JOIN asset_sources source ON "
          "source.library_id = binding.source_id WHERE binding.space_id = $1 AND binding.library_id = $2 ON "
          "CONFLICT DO NOTHING",
          {space_id, library_id});
      !members) {
    return std::unexpected(members.error());
  }
  // Makes the library the default upload target of unrevoked devices that have no default yet. A
  // device whose default is another library keeps it.
  if (auto grants = conn.execute(
          "INSERT INTO device_library_grants (space_id, device_id, library_id, is_default_upload_target) SELECT "
          "device.space_id, device.device_id, $2, true FROM paired_devices device WHERE device.space_id = $1 AND "
          "device.revoked_at IS NULL AND NOT EXISTS (SELECT 1 FROM device_library_grants existing WHERE "
          "existing.space_id = device.space_id AND existing.device_id = device.device_id AND "
          "existing.is_default_upload_target) ON CONFLICT DO NOTHING",
          {space_id, library_id});
      !grants) {
    return std::unexpected(grants.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return library_id;
}

std::expected<Uuid, DbError> ensure_space(const Pool& pool, const Uuid& space_id) {
  {
    // The block gives up this connection before ensure_system_library begins its own transaction
    // on the pool, so one call does not hold two.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    if (auto inserted = (*conn)->execute("INSERT INTO spaces (space_id) VALUES ($1) ON CONFLICT DO NOTHING", {space_id});
        !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  return ensure_system_library(pool, space_id);
}

std::expected<void, DbError> ensure_all_system_libraries(const Pool& pool) {
  QueryResult spaces;
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto rows = (*conn)->query("SELECT space_id FROM spaces ORDER BY space_id");
    if (!rows) return std::unexpected(rows.error());
    spaces = *rows;
  }
  // Each space is committed on its own: when one fails, the spaces before it stay done and those
  // after it are not tried.
  for (const Row& row : spaces) {
    auto space_id = row.get<Uuid>("space_id");
    if (!space_id) return std::unexpected(space_id.error());
    if (auto ensured = ensure_system_library(pool, *space_id); !ensured) return std::unexpected(ensured.error());
  }
  return {};
}

}  // namespace ambrisa::db::catalog

/*
 * Makes sure that a space exists together with its system library, that library's assets and the
 * upload grants of its devices. The shared work is in system_library_in, which needs a transaction
 * opened by its caller because its row lock must last until the commit. ensure_space and
 * ensure_system_library borrow connections from the pool, while ensure_space_on stays on the given
 * connection and remembers its success there to shorten later calls. The inserts tolerate existing
 * rows, so repeating a call is harmless.
 */
#include "ambrisa/db/spaces.hpp"

namespace ambrisa::db {
namespace {

// An existing space is left as it is and is not an error.
constexpr std::string_view kInsertSpace = "INSERT INTO spaces (space_id) VALUES ($1) ON CONFLICT DO NOTHING";

// The body of ensure_system_library inside the caller's transaction.
std::expected<Uuid, DbError> system_library_in(Connection& conn, const Uuid& space_id) {
  // Serialises the callers for one space. FOR NO KEY UPDATE excludes the other
  // callers as FOR UPDATE would, without blocking inserts elsewhere that only
  // check their reference to the space (those take a key-share lock).
  if (auto locked = conn.execute("SELECT 1 FROM spaces WHERE space_id = $1 FOR NO KEY UPDATE", {space_id}); !locked) {
    return std::unexpected(locked.error());
  }
  // Read after the lock, so of two callers for one space the second finds the library that the
  // first has committed and does not create another.
  auto existing = conn.query_optional("SELECT library_id FROM zevir_libraries WHERE space_id = $1 AND is_system", {space_id});
  if (!existing) return std::unexpected(existing.error());
  Uuid library_id;
  if (*existing) {
    auto id = (*existing)->get<Uuid>("library_id");
    if (!id) return std::unexpected(id.error());
    library_id = *id;
  } else {
    library_id = Uuid::random_v4();
    if (auto created = conn.execute(
            "INSERT INTO zevir_libraries (library_id, space_id, name, is_system) VALUES ($2, $1, 'Library', true)",
            {space_id, library_id});
        !created) {
      return std::unexpected(created.error());
    }
    // Source bindings are copied only when the library is new; a later call leaves the existing
    // library's bindings alone.
    if (auto bound = conn.execute(
            "INSERT INTO library_source_bindings (space_id, library_id, source_id) "
            "SELECT source.space_id, $2, source.library_id FROM managed_libraries source WHERE source.space_id = $1 "
            "ON CONFLICT DO NOTHING",
            {space_id, library_id});
        !bound) {
      return std::unexpected(bound.error());
    }
  }
  // Runs on each call, so assets that reached a bound source since the last one are added.
  // DISTINCT folds an asset found in several sources into one row.
  if (auto members = conn.execute(
          "INSERT INTO library_asset_memberships (space_id, library_id, asset_id) "
          "SELECT DISTINCT binding.space_id, binding.library_id, source.asset_id "
          "FROM library_source_bindings binding JOIN asset_sources source ON source.library_id = binding.source_id "
          "WHERE binding.space_id = $1 AND binding.library_id = $2 ON CONFLICT DO NOTHING",
          {space_id, library_id});
      !members) {
    return std::unexpected(members.error());
  }
  // Gives each device of the space that is not revoked a grant with this library as default upload
  // target, unless it already has a default. A device that uploads elsewhere by default keeps its
  // choice.
  if (auto grants = conn.execute(
          "INSERT INTO device_library_grants (space_id, device_id, library_id, is_default_upload_target) "
          "SELECT device.space_id, device.device_id, $2, true FROM paired_devices device "
          "WHERE device.space_id = $1 AND device.revoked_at IS NULL AND NOT EXISTS ("
          "SELECT 1 FROM device_library_grants existing WHERE existing.space_id = device.space_id "
          "AND existing.device_id = device.device_id AND existing.is_default_upload_target) "
          "ON CONFLICT DO NOTHING",
          {space_id, library_id});
      !grants) {
    return std::unexpected(grants.error());
  }
  return library_id;
}

std::string ensured_fact(const Uuid& space_id) { return "space-ensured:" + space_id.to_string(); }

}  // namespace

std::expected<Uuid, DbError> ensure_space(const Pool& pool, const Uuid& space_id) {
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto inserted = (*conn)->execute(kInsertSpace, {space_id});
    if (!inserted) return std::unexpected(inserted.error());
  }
  return ensure_system_library(pool, space_id);
}

std::expected<Uuid, DbError> ensure_system_library(const Pool& pool, const Uuid& space_id) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  auto library_id = system_library_in(tx->connection(), space_id);
  if (!library_id) return library_id;
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return library_id;
}

bool space_ensured_on(const Connection& conn, const Uuid& space_id) { return conn.remembers(ensured_fact(space_id)); }

std::expected<void, DbError> ensure_space_on(Connection& conn, const Uuid& space_id) {
  const std::string fact = ensured_fact(space_id);
  // A remembered success is not taken on trust: one prepared query confirms that the space is
  // still ready, and if it is not, the full path below runs again.
  if (conn.remembers(fact)) {
    auto ready = conn.query_prepared(std::string("SELECT ") + std::string(kSpaceReadyCondition) + " AS ready",
                                     {space_id});
    if (!ready) return std::unexpected(ready.error());
    const Row row = (*ready)[0];
    auto ok = row.get<bool>("ready");
    if (!ok) return std::unexpected(ok.error());
    if (*ok) return {};
  }
  if (auto inserted = conn.execute_prepared(kInsertSpace, {space_id}); !inserted) return std::unexpected(inserted.error());
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  // The transaction was begun on this same connection, so passing conn keeps the statements inside
  // it.
  if (auto library_id = system_library_in(conn, space_id); !library_id) return std::unexpected(library_id.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  // Noted only after the commit, so that a failed attempt leaves no false memory on the
  // connection.
  conn.remember(fact);
  return {};
}

}  // namespace ambrisa::db

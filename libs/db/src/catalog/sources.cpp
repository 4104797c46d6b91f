/*
 * Stores and reads the managed libraries of a space and tracks whether they can be reached. Reads
 * share one column list and one decoder, so the two must change together. Registering a library is
 * the step with a fixed order: the space is ensured, the row is written, and the stored id is then
 * bound to the system library of the space.
 */
#include "ambrisa/db/catalog/sources.hpp"

#include "ambrisa/db/catalog/libraries.hpp"
#include "ambrisa/db/spaces.hpp"

namespace ambrisa::db::catalog {
namespace {

// The trailing space is needed, since callers append their WHERE clause directly.
constexpr std::string_view kColumns =
    "SELECT library_id, root_path, display_name, source_kind, availability, last_checked_at, last_error FROM "
    "managed_libraries ";

}  // namespace

// Only display_name and last_error may be null; a null or unreadable value elsewhere fails the
// row.
std::expected<ManagedLibrary, DbError> decode_managed_library_row(const Row& row) {
  RowReader r(row);
  ManagedLibrary source;
  source.library_id = r.get<Uuid>("library_id");
  source.root_path = r.get<std::string>("root_path");
  source.display_name = r.get<std::optional<std::string>>("display_name");
  source.source_kind = r.get<std::string>("source_kind");
  source.availability = r.get<std::string>("availability");
  source.last_checked_at = r.get<Timestamp>("last_checked_at");
  source.last_error = r.get<std::optional<std::string>>("last_error");
  if (!r.ok()) return std::unexpected(r.error());
  return source;
}

// Separates two outcomes: an empty optional means that the space has no such library, and an error
// means that the lookup failed.
std::expected<std::optional<ManagedLibrary>, DbError> fetch_managed_library(const Pool& pool, const Uuid& space_id,
                                                                            const Uuid& library_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_optional(std::string(kColumns) + "WHERE space_id = $1 AND library_id = $2",
                                     {space_id, library_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ManagedLibrary>{};
  auto source = decode_managed_library_row(**row);
  if (!source) return std::unexpected(source.error());
  return std::optional<ManagedLibrary>{std::move(*source)};
}

// Sorted by creation time, with library_id as a tie-breaker so that the order stays stable between
// calls.
std::expected<std::vector<ManagedLibrary>, DbError> list_managed_libraries(const Pool& pool, const Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(std::string(kColumns) + "WHERE space_id = $1 ORDER BY created_at, library_id", {space_id});
  if (!rows) return std::unexpected(rows.error());
  return read_rows<ManagedLibrary>(*rows, decode_managed_library_row);
}

// Registers a root path, or refreshes it if the space already has it. The library_id argument is
// used only for a new row: if the root is already stored under id A and the call passes B, A is
// kept and returned. Callers must therefore go on with the returned id. A refresh also marks the
// library online and clears its last error, but leaves display_name alone.
std::expected<Uuid, DbError> upsert_managed_library(const Pool& pool, const Uuid& space_id, const Uuid& library_id,
                                                    const std::string& root_path, const std::string& source_kind) {
  if (auto ensured = ensure_space(pool, space_id); !ensured) return std::unexpected(ensured.error());
  Uuid source_id;
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto row = (*conn)->query_one(
        "INSERT INTO managed_libraries (library_id, space_id, root_path, source_kind, availability, "
        "last_checked_at) VALUES ($1, $2, $3, $4, 'online', now()) ON CONFLICT (space_id, root_path) DO UPDATE SET "
        "source_kind = EXCLUDED.source_kind, availability = 'online', last_checked_at = now(), last_error = NULL "
        "RETURNING library_id",
        {library_id, space_id, root_path, source_kind});
    if (!row) return std::unexpected(row.error());
    auto id = row->get<Uuid>("library_id");
    if (!id) return std::unexpected(id.error());
    source_id = *id;
  }
  auto system_library = ensure_system_library(pool, space_id);
  if (!system_library) return std::unexpected(system_library.error());
  // Binds source_id and not the argument, as the two differ when the root was already known. If
  // this fails the caller gets an error, and a repeated call with the same root takes the conflict
  // path and tries the binding again.
  if (auto bound = bind_source_to_library(pool, space_id, *system_library, source_id); !bound) {
    return std::unexpected(bound.error());
  }
  return source_id;
}

// Passing no last_error clears the stored one, and the check time moves on even if the
// availability is unchanged. False means that the space has no library with this id.
std::expected<bool, DbError> set_library_availability(const Pool& pool, const Uuid& space_id, const Uuid& library_id,
                                                      const std::string& availability,
                                                      const std::optional<std::string>& last_error) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute(
      "UPDATE managed_libraries SET availability = $3, last_error = $4, last_checked_at = now() WHERE space_id = $1 "
      "AND library_id = $2",
      {space_id, library_id, availability, last_error});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

// Queued and paused scans count as running too, so true means that a scan is unfinished, not that
// it is working right now. The id is passed as text because the ->> operator returns text.
std::expected<bool, DbError> import_scan_running(const Pool& pool, const Uuid& space_id, const Uuid& library_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_one(
      "SELECT EXISTS (SELECT 1 FROM jobs WHERE space_id = $1 AND kind = 'import_scan' AND state IN ('queued', "
      "'running', 'paused') AND payload->>'libraryId' = $2) AS running",
      {space_id, library_id.to_string()});
  if (!row) return std::unexpected(row.error());
  return row->get<bool>("running");
}

}  // namespace ambrisa::db::catalog

/*
 * Runs the administrative SQL on a space's sources, libraries, devices, members and workspaces,
 * and hands failures back as DbError values. Public functions take the pool; those whose steps
 * must succeed together open a transaction and pass its connection to the helpers in the first
 * anonymous namespace, which never commit. A source is a managed_libraries row, tied to a library
 * by library_source_bindings, and asset memberships last only while a bound source still supplies
 * the asset. So bindings change first, memberships are pruned next, and the source's own rows go
 * last. Grants are stored per device, so access given to a member is fanned out over that member's
 * devices.
 */
#include "ambrisa/db/catalog/source_admin.hpp"

#include <nlohmann/json.hpp>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/spaces.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "query_rows.hpp"

namespace ambrisa::db::catalog {
namespace {

// Unfinished jobs whose payload names the source; the failed ones too when a
// source is removed (they could be retried against files no longer catalogued).
constexpr std::string_view kCancelSourceJobsOnRemoval =
    "UPDATE jobs SET state = 'canceled', pause_requested = false, lease_owner = NULL, lease_expires_at = NULL, "
    "updated_at = now() WHERE space_id = $1 AND payload->>'libraryId' = $2 AND state IN ('queued', 'running', "
    "'paused', 'failed')";

// Drops a library's memberships for assets that no source still bound to it supplies. It judges by
// the bindings present when it runs, so the binding must be deleted earlier in the same
// transaction, or it would still justify its assets. Example: an asset found in sources A and B,
// both bound to the library, keeps its membership when A is unbound and loses it when B goes too.
// In asset_sources, library_id holds the source's id, hence the join to binding.source_id.
constexpr std::string_view kPruneMemberships =
    "DELETE FROM library_asset_memberships membership WHERE membership.space_id = $1 AND membership.library_id = $2 "
    "AND NOT EXISTS ( SELECT 1 FROM asset_sources source JOIN library_source_bindings binding ON binding.source_id "
    "= source.library_id AND binding.space_id = membership.space_id AND binding.library_id = membership.library_id "
    "WHERE source.asset_id = membership.asset_id )";

// Expects SQL of the form SELECT EXISTS (...) AS present. Such a query yields exactly one row
// whether or not anything matches, so "no" arrives as false and an error means that the query
// itself failed.
std::expected<bool, DbError> exists(Connection& conn, std::string_view sql, const Params& params) {
  auto row = conn.query_one(sql, params);
  if (!row) return std::unexpected(row.error());
  return row->get<bool>("present");
}

// The shared end of both source removals: jobs, files, scans, then the row.
std::expected<bool, DbError> delete_source_rows(Connection& conn, const Uuid& space_id, const Uuid& source_id) {
  // The id is bound as text here, because payload->>'libraryId' yields text; the deletes below
  // compare it with id columns and pass the Uuid itself.
  if (auto done = conn.execute(kCancelSourceJobsOnRemoval, {space_id, source_id.to_string()}); !done) {
    return std::unexpected(done.error());
  }
  // This delete and the next filter on the source id alone, without the space. Callers must
  // therefore have confirmed with source_in_space that the source belongs to the space, within the
  // same transaction, before they come here.
  if (auto done = conn.execute("DELETE FROM library_files WHERE library_id = $1", {source_id}); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = conn.execute("DELETE FROM library_scans WHERE library_id = $1", {source_id}); !done) {
    return std::unexpected(done.error());
  }
  auto deleted = conn.execute("DELETE FROM managed_libraries WHERE library_id = $1 AND space_id = $2",
                              {source_id, space_id});
  if (!deleted) return std::unexpected(deleted.error());
  // False means that no row matched this source and space at the final delete; the statements
  // before it have run all the same, and the caller decides whether to commit them.
  return *deleted == 1;
}

// Answers false both for an unknown id and for a source that belongs to another space, so callers
// report the two cases alike as SourceNotFound.
std::expected<bool, DbError> source_in_space(Connection& conn, const Uuid& space_id, const Uuid& source_id) {
  return exists(conn,
                "SELECT EXISTS (SELECT 1 FROM managed_libraries WHERE library_id = $1 AND space_id = $2) AS present",
                {source_id, space_id});
}

// The grant step of one phone and one library, inside the caller's transaction.
std::expected<void, DbError> grant_step(Connection& conn, const Uuid& space_id, const Uuid& device_id,
                                        const Uuid& library_id, bool granted, bool default_target) {
  // Revoking deletes the row, and deleting a grant that does not exist counts as success, so a
  // repeated revoke is harmless. default_target plays no part on this path.
  if (!granted) {
    auto done = conn.execute(
        "DELETE FROM device_library_grants WHERE space_id = $1 AND device_id = $2 AND library_id = $3",
        {space_id, device_id, library_id});
    if (!done) return std::unexpected(done.error());
    return {};
  }
  // Clears the flag on all the device's grants in the space before one is set, so that the device
  // ends with a single default. Example: with A as default, granting B as default first turns A
  // off, then writes B with the flag on; A remains granted.
  if (default_target) {
    auto cleared = conn.execute(
        "UPDATE device_library_grants SET is_default_upload_target = false WHERE space_id = $1 AND device_id = $2",
        {space_id, device_id});
    if (!cleared) return std::unexpected(cleared.error());
  }
  // An existing grant is updated instead of rejected, and its flag takes the new value in both
  // directions. Granting a library again with default_target false thus removes its default
  // status, and the device is left without a default if that was the one.
  auto upserted = conn.execute(
      "INSERT INTO device_library_grants (space_id, device_id, library_id, is_default_upload_target) VALUES ($1, $2, "
      "$3, $4) ON CONFLICT (device_id, library_id) DO UPDATE SET is_default_upload_target = "
      "EXCLUDED.is_default_upload_target",
      {space_id, device_id, library_id, default_target});
  if (!upserted) return std::unexpected(upserted.error());
  return {};
}

}  // namespace

std::expected<ZevirLibrarySummary, DbError> create_zevir_library(const Pool& pool, const Uuid& space_id,
                                                                 const std::string& trimmed_name) {
  // size() counts bytes, not characters. In UTF-8, 40 characters of three bytes each make exactly
  // 120 and pass, while 41 make 123 and are refused. The name is expected to be trimmed already;
  // it is stored as given.
  if (trimmed_name.empty() || trimmed_name.size() > 120) {
    return std::unexpected(DbError(DbErrorCode::InvalidZevirLibraryName));
  }
  if (auto ensured = ensure_space(pool, space_id); !ensured) return std::unexpected(ensured.error());
  const Uuid library_id = Uuid::random_v4();
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    // DO NOTHING turns a uniqueness conflict into an empty result instead of a database error, and
    // RETURNING makes that visible: a row means that the library was created, no row is reported
    // as a name conflict.
    auto row = (*conn)->query_optional(
        "INSERT INTO zevir_libraries (library_id, space_id, name, is_system) VALUES ($1, $2, $3, false) ON CONFLICT "
        "DO NOTHING RETURNING library_id",
        {library_id, space_id, trimmed_name});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError(DbErrorCode::ZevirLibraryNameConflict));
  }
  auto summary = fetch_zevir_library_summary(pool, space_id, library_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return std::unexpected(DbError(DbErrorCode::ZevirLibraryNotFound));
  return std::move(**summary);
}

// Reads the summary first so that the caller can tell a missing library from a protected system
// one; the delete's row count alone could not separate the two. Returns false if the library
// disappeared between that read and the delete.
std::expected<bool, DbError> delete_zevir_library(const Pool& pool, const Uuid& space_id, const Uuid& library_id) {
  if (auto ensured = ensure_space(pool, space_id); !ensured) return std::unexpected(ensured.error());
  auto summary = fetch_zevir_library_summary(pool, space_id, library_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return std::unexpected(DbError(DbErrorCode::ZevirLibraryNotFound));
  if ((*summary)->is_system) return std::unexpected(DbError(DbErrorCode::SystemZevirLibraryProtected));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Repeats the is_system condition because the summary was read in a separate step. The rule
  // against deleting system libraries thus holds in the statement itself, whatever changed in the
  // meantime.
  auto deleted = (*conn)->execute(
      "DELETE FROM zevir_libraries WHERE library_id = $1 AND space_id = $2 AND is_system = false",
      {library_id, space_id});
  if (!deleted) return std::unexpected(deleted.error());
  return *deleted == 1;
}

// Unbinds a source from one library and, if that was its last binding in the space, stops its
// pending work. The source, its files and its scan records remain, unlike in
// remove_source_from_catalog. Everything happens in one transaction, and false means that there
// was no such binding and nothing was changed.
std::expected<bool, DbError> detach_source_from_library(const Pool& pool, const Uuid& space_id,
                                                        const Uuid& library_id, const Uuid& source_id) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  Connection& conn = **tx;
  auto removed = conn.query_optional(
      "DELETE FROM library_source_bindings WHERE space_id = $1 AND library_id = $2 AND source_id = $3 RETURNING "
      "source_id",
      {space_id, library_id, source_id});
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) {
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    return false;
  }
  // Runs after the delete in the same transaction, so it sees the binding as gone and counts only
  // the other libraries. Example: a source bound to libraries L1 and L2 keeps its jobs when L1
  // lets go of it; detaching L2 as well then cancels them.
  auto still_bound = exists(conn,
                            "SELECT EXISTS(SELECT 1 FROM library_source_bindings WHERE space_id = $1 AND source_id = "
                            "$2) AS present",
                            {space_id, source_id});
  if (!still_bound) return std::unexpected(still_bound.error());
  if (!*still_bound) {
    // Failed jobs keep their state here, unlike on removal, because the source stays in the
    // catalog and can be bound again. Clearing the lease fields leaves no worker recorded as the
    // owner of a canceled job.
    auto jobs = conn.execute(
        "UPDATE jobs SET state = 'canceled', lease_owner = NULL, lease_expires_at = NULL, pause_requested = false, "
        "updated_at = now() WHERE space_id = $1 AND state IN ('queued', 'running', 'paused') AND "
        "payload->>'libraryId' = $2",
        {space_id, source_id.to_string()});
    if (!jobs) return std::unexpected(jobs.error());
    // The scan update is keyed by source id only, so the EXISTS clause ties it to the space: scans
    // of a source outside this space are not touched. Note the parameter order, source first and
    // space second.
    auto scans = conn.execute(
        "UPDATE library_scans SET state = 'canceled', completed_at = now() WHERE library_id = $1 AND state = "
        "'running' AND EXISTS (SELECT 1 FROM managed_libraries WHERE library_id = $1 AND space_id = $2)",
        {source_id, space_id});
    if (!scans) return std::unexpected(scans.error());
  }
  // Needed even when other libraries still use the source, since memberships belong to a library
  // and this one has just lost a supplier.
  if (auto pruned = conn.execute(kPruneMemberships, {space_id, library_id}); !pruned) {
    return std::unexpected(pruned.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return true;
}

// Makes one library the operation owner of a source and takes that role from the other libraries
// bound to it in the space. The binding must already exist; otherwise the call fails before it
// changes any owner. The edge returned is read after the commit, so it reflects the stored state.
std::expected<ConnectionEdge, DbError> set_source_operation_owner(const Pool& pool, const Uuid& space_id,
                                                                  const Uuid& library_id, const Uuid& source_id) {
  {
    auto tx = pool.begin();
    if (!tx) return std::unexpected(tx.error());
    Connection& conn = **tx;
    // FOR UPDATE locks the binding until the transaction ends, so it cannot be deleted between
    // this check and the update that sets the owner. Without the lock, the clearing step could
    // succeed and the setting step match no row, which would leave the source without an owner.
    auto binding = conn.query_optional(
        "SELECT 1 AS found FROM library_source_bindings WHERE space_id = $1 AND library_id = $2 AND source_id = $3 "
        "FOR UPDATE",
        {space_id, library_id, source_id});
    if (!binding) return std::unexpected(binding.error());
    if (!*binding) return std::unexpected(DbError(DbErrorCode::LibraryConnectionOutsideSpace));
    // Clear first, then set: the clearing covers all bindings of the source in the space,
    // including the chosen one, so the reverse order would wipe out the new owner.
    auto cleared = conn.execute(
        "UPDATE library_source_bindings SET is_operation_owner = false WHERE space_id = $1 AND source_id = $2",
        {space_id, source_id});
    if (!cleared) return std::unexpected(cleared.error());
    auto owner = conn.execute(
        "UPDATE library_source_bindings SET is_operation_owner = true WHERE space_id = $1 AND library_id = $2 AND "
        "source_id = $3",
        {space_id, library_id, source_id});
    if (!owner) return std::unexpected(owner.error());
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  }
  return source_binding_edge(pool, space_id, library_id, source_id);
}

// Deletes a source only when no library of the space is bound to it; otherwise it answers
// SourceStillConnected and leaves everything as it was. Use remove_source_from_catalog to drop the
// bindings along with the source. Both checks and the deletion share one transaction.
std::expected<bool, DbError> delete_unbound_source(const Pool& pool, const Uuid& space_id, const Uuid& source_id) {
  if (auto ensured = ensure_space(pool, space_id); !ensured) return std::unexpected(ensured.error());
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  Connection& conn = **tx;
  auto present = source_in_space(conn, space_id, source_id);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::unexpected(DbError(DbErrorCode::SourceNotFound));
  auto bound = exists(conn,
                      "SELECT EXISTS (SELECT 1 FROM library_source_bindings WHERE source_id = $1 AND space_id = $2) "
                      "AS present",
                      {source_id, space_id});
  if (!bound) return std::unexpected(bound.error());
  if (*bound) return std::unexpected(DbError(DbErrorCode::SourceStillConnected));
  auto deleted = delete_source_rows(conn, space_id, source_id);
  if (!deleted) return std::unexpected(deleted.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return *deleted;
}

// Removes a source whether or not libraries still use it: bindings first, then the memberships
// that depended on them, then the source's jobs, files, scans and row. One transaction covers it
// all, so a failed step does not commit a half-removed source.
std::expected<bool, DbError> remove_source_from_catalog(const Pool& pool, const Uuid& space_id,
                                                        const Uuid& source_id) {
  if (auto ensured = ensure_space(pool, space_id); !ensured) return std::unexpected(ensured.error());
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  Connection& conn = **tx;
  auto present = source_in_space(conn, space_id, source_id);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::unexpected(DbError(DbErrorCode::SourceNotFound));
  // RETURNING supplies the affected library ids, which could no longer be looked up once the
  // bindings are gone. An unbound source gives an empty list, and the pruning loop is skipped.
  auto unbound = conn.query(
      "DELETE FROM library_source_bindings WHERE space_id = $1 AND source_id = $2 RETURNING library_id",
      {space_id, source_id});
  if (!unbound) return std::unexpected(unbound.error());
  auto libraries = read_rows<Uuid>(*unbound, [](const Row& row) { return row.get<Uuid>("library_id"); });
  if (!libraries) return std::unexpected(libraries.error());
  for (const Uuid& library_id : *libraries) {
    if (auto pruned = conn.execute(kPruneMemberships, {space_id, library_id}); !pruned) {
      return std::unexpected(pruned.error());
    }
  }
  auto deleted = delete_source_rows(conn, space_id, source_id);
  if (!deleted) return std::unexpected(deleted.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return *deleted;
}

// Registers a source, or refreshes the one already known under the same space and root path.
// Repeating the call therefore creates no duplicate; it updates the kind, marks the source online
// and clears the last error.
std::expected<Uuid, DbError> register_remote_source(const Pool& pool, const Uuid& space_id,
                                                    const std::string& root_path, const std::string& source_kind) {
  // This id is only a candidate. If the root path is already registered, the existing row keeps
  // its own id and RETURNING delivers that one, so the value to use is the function's result, not
  // this variable.
  const Uuid library_id = Uuid::random_v4();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  if (auto space = (*conn)->execute("INSERT INTO spaces (space_id) VALUES ($1) ON CONFLICT DO NOTHING", {space_id});
      !space) {
    return std::unexpected(space.error());
  }
  // query_one fits here because DO UPDATE returns the row on insert and on conflict alike; with DO
  // NOTHING a conflict would return none.
  auto row = (*conn)->query_one(
      "INSERT INTO managed_libraries (library_id, space_id, root_path, source_kind, availability, last_checked_at) "
      "VALUES ($1, $2, $3, $4, 'online', now()) ON CONFLICT (space_id, root_path) DO UPDATE SET source_kind = "
      "EXCLUDED.source_kind, availability = 'online', last_checked_at = now(), last_error = NULL RETURNING "
      "library_id",
      {library_id, space_id, root_path, source_kind});
  if (!row) return std::unexpected(row.error());
  return row->get<Uuid>("library_id");
}

namespace {

// Takes the query result whole, error included, so that fetch and update can pass theirs straight
// in. Three outcomes stay distinct: a query or read error, an empty optional when no row matched,
// and a filled StoredProvider. credential_ref may be NULL; the other two columns are read as plain
// strings, which is why both queries cast provider_config to text.
std::expected<std::optional<StoredProvider>, DbError> stored_provider_of(
    std::expected<std::optional<Row>, DbError> row) {
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredProvider>{};
  RowReader r(**row);
  StoredProvider stored;
  stored.provider_kind = r.get<std::string>("provider_kind");
  stored.provider_config = r.get<std::string>("provider_config");
  stored.credential_ref = r.get<std::optional<std::string>>("credential_ref");
  if (!r.ok()) return std::unexpected(r.error());
  return std::optional<StoredProvider>{std::move(stored)};
}

}  // namespace

std::expected<std::optional<StoredProvider>, DbError> fetch_source_provider(const Pool& pool, const Uuid& space_id,
                                                                            const Uuid& source_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return stored_provider_of((*conn)->query_optional(
      "SELECT provider_kind, provider_config::text AS provider_config, credential_ref FROM managed_libraries "
      "WHERE space_id = $1 AND library_id = $2",
      {space_id, source_id}));
}

// The result comes from RETURNING, so it shows what the database stored and not merely the
// argument. An empty optional means that the space has no such source and that nothing was
// written. All three provider columns are replaced together; a missing credential_ref overwrites
// the old one.
std::expected<std::optional<StoredProvider>, DbError> update_source_provider(const Pool& pool, const Uuid& space_id,
                                                                             const Uuid& source_id,
                                                                             const StoredProvider& provider) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return stored_provider_of((*conn)->query_optional(
      "UPDATE managed_libraries\nSET provider_kind = $1, provider_config = $2, credential_ref = $3\nWHERE space_id = "
      "$4 AND library_id = $5\nRETURNING provider_kind, provider_config::text AS provider_config, credential_ref",
      {provider.provider_kind, Json{provider.provider_config}, provider.credential_ref, space_id, source_id}));
}

// Here library_id names a source in managed_libraries. The join serves to check the space, so a
// source of another space gives false, as does one whose scans are all running, canceled or
// failed.
std::expected<bool, DbError> library_has_succeeded_scan(const Pool& pool, const Uuid& space_id,
                                                        const Uuid& library_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return exists(**conn,
                "SELECT EXISTS (SELECT 1 FROM library_scans scan JOIN managed_libraries source ON source.library_id = "
                "scan.library_id WHERE scan.library_id = $1 AND source.space_id = $2 AND scan.state = 'succeeded') "
                "AS present",
                {library_id, space_id});
}

std::expected<std::uint64_t, DbError> cancel_import_scans_of_other_roots(const Pool& pool, const Uuid& space_id,
                                                                         const Uuid& library_id,
                                                                         const std::string& root_path) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // IS DISTINCT FROM also catches jobs whose payload has no rootPath, where a plain <> would yield
  // NULL and skip them. Example: for root "/b" and queued jobs with "/a", "/b" and no root, the
  // first and the last are canceled and the result is 2. Jobs already running are left alone.
  return (*conn)->execute(
      "UPDATE jobs SET state = 'canceled', pause_requested = false, updated_at = now() WHERE space_id = $1 AND kind = "
      "'import_scan' AND state = 'queued' AND payload->>'libraryId' = $2 AND payload->>'rootPath' IS DISTINCT FROM $3",
      {space_id, library_id.to_string(), root_path});
}

std::expected<std::uint64_t, DbError> delete_thumbnail_artifacts_at(const Pool& pool,
                                                                    const std::vector<std::string>& cache_paths) {
  // An empty list needs no connection, so the call returns 0 even when the pool could not supply
  // one.
  if (cache_paths.empty()) return 0;
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The whole list travels as a single JSON array parameter that the database unpacks into rows,
  // so the statement text stays the same for any number of paths. A path listed twice does not
  // raise the count, which is of deleted rows.
  return (*conn)->execute(
      "DELETE FROM thumbnail_artifacts WHERE cache_path IN (SELECT jsonb_array_elements_text($1::jsonb))",
      {Json{nlohmann::json(cache_paths).dump()}});
}

// Not a pure read: it first creates a member for each active paired device that has none, then
// lists the members. Devices linked in this way no longer match the first query, so a later call
// does not enroll them again. Enrollment commits before the listing starts, so new members appear
// in the same result.
std::expected<std::vector<MemberDirectoryEntry>, DbError> load_member_directory(const Pool& pool,
                                                                                const Uuid& space_id) {
  if (auto ensured = ensure_space(pool, space_id); !ensured) return std::unexpected(ensured.error());
  {
    auto tx = pool.begin();
    if (!tx) return std::unexpected(tx.error());
    Connection& conn = **tx;
    auto phones = conn.query(
        "SELECT device.device_id, device.display_name FROM paired_devices device WHERE device.space_id = $1 AND "
        "device.revoked_at IS NULL AND NOT EXISTS (SELECT 1 FROM member_devices link WHERE link.device_id = "
        "device.device_id) ORDER BY device.paired_at",
        {space_id});
    if (!phones) return std::unexpected(phones.error());
    for (std::size_t i = 0; i < phones->size(); ++i) {
      const Row phone = (*phones)[i];
      RowReader r(phone);
      const Uuid device_id = r.get<Uuid>("device_id");
      const std::string display_name = r.get<std::string>("display_name");
      if (!r.ok()) return std::unexpected(r.error());
      // Asked anew for each phone, because an earlier pass of the loop may have created the admin.
      // Example: in a space without an admin, three unlinked phones give one admin, the phone
      // paired first, and two members; the ordering by paired_at decides which.
      auto admin = exists(conn,
                          "SELECT EXISTS (SELECT 1 FROM zevir_members WHERE space_id = $1 AND role = 'admin') AS "
                          "present",
                          {space_id});
      if (!admin) return std::unexpected(admin.error());
      const std::string role = *admin ? "member" : "admin";
      const Uuid member_id = Uuid::random_v4();
      const std::string name(platform::trim_unicode_whitespace(display_name));
      // The member row is inserted first, since the device link and the upload space both refer to
      // its id. The trimmed name serves both: a device called " Anna " gives the member "Anna" and
      // the upload space "Anna uploads".
      for (auto [sql, params] : {
               std::pair<std::string_view, Params>{
                   "INSERT INTO zevir_members (member_id, space_id, display_name, role) VALUES ($1, $2, $3, $4)",
                   {member_id, space_id, name, role}},
               std::pair<std::string_view, Params>{
                   "INSERT INTO member_devices (space_id, member_id, device_id) VALUES ($1, $2, $3)",
                   {space_id, member_id, device_id}},
               std::pair<std::string_view, Params>{
                   "INSERT INTO member_upload_spaces (upload_space_id, space_id, member_id, display_name) VALUES ($1, "
                   "$2, $3, $4)",
                   {Uuid::random_v4(), space_id, member_id, name + " uploads"}},
           }) {
        if (auto done = conn.execute(sql, params); !done) return std::unexpected(done.error());
      }
      if (role == "admin") {
        auto workspace = conn.execute(
            "INSERT INTO zevir_workspaces (workspace_id, space_id, name, workspace_kind, created_by_member_id) VALUES "
            "($1, $2, 'Family', 'family', $3) ON CONFLICT (space_id, name) DO NOTHING",
            {Uuid::random_v4(), space_id, member_id});
        if (!workspace) return std::unexpected(workspace.error());
        // Looks the workspace up by name instead of using the id generated above: if a "Family"
        // workspace already existed, the insert did nothing and that id was never stored. Either
        // way the new admin is added as a member of the workspace that is really there.
        auto owner = conn.execute(
            "INSERT INTO workspace_members (workspace_id, space_id, member_id, role) SELECT workspace_id, space_id, "
            "$1, 'owner' FROM zevir_workspaces WHERE space_id = $2 AND name = 'Family' ON CONFLICT DO NOTHING",
            {member_id, space_id});
        if (!owner) return std::unexpected(owner.error());
      }
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  }
  // The left joins keep members without devices in the list. For them the join yields one row with
  // a NULL device; count skips it, and the FILTER with COALESCE turns the list into [] instead of
  // [null] or NULL.
  return query_rows<MemberDirectoryEntry>(
      pool,
      "SELECT member.member_id, member.display_name, member.role, count(link.device_id)::bigint AS device_count, "
      "COALESCE(jsonb_agg(link.device_id) FILTER (WHERE link.device_id IS NOT NULL), '[]'::jsonb) AS device_ids, "
      "upload.display_name AS upload_space_name FROM zevir_members member LEFT JOIN member_devices link ON "
      "link.member_id = member.member_id AND link.space_id = member.space_id LEFT JOIN member_upload_spaces upload "
      "ON upload.member_id = member.member_id AND upload.space_id = member.space_id WHERE member.space_id = $1 GROUP "
      "BY member.member_id, member.display_name, member.role, upload.display_name ORDER BY member.created_at",
      {space_id}, [](const Row& row) -> std::expected<MemberDirectoryEntry, DbError> {
    RowReader r(row);
    MemberDirectoryEntry entry;
    entry.member_id = r.get<Uuid>("member_id");
    entry.display_name = r.get<std::string>("display_name");
    entry.role = r.get<std::string>("role");
    entry.device_count = r.get<std::int64_t>("device_count");
    entry.upload_space_name = r.get<std::string>("upload_space_name");
    Json ids = r.get<Json>("device_ids");
    if (!r.ok()) return std::unexpected(r.error());
    // The final false turns off parse exceptions, so malformed text leaves device_ids empty
    // instead of throwing. Elements that are not strings or not valid ids are skipped, while
    // device_count still comes from the SQL count.
    for (const auto& id : nlohmann::json::parse(ids.text, nullptr, false)) {
      if (!id.is_string()) continue;
      if (auto parsed = Uuid::parse(id.get<std::string>())) entry.device_ids.push_back(*parsed);
    }
    return entry;
  });
}

// Grants or revokes one library for one device. Asking for a default target while revoking is
// refused as contradictory, before the database is used. A revoke returns an empty optional, also
// when there was no grant; a grant returns the values just written, without reading them back.
std::expected<std::optional<DeviceLibraryGrant>, DbError> apply_device_library_grant(
    const Pool& pool, const Uuid& space_id, const Uuid& device_id, const Uuid& library_id, bool granted,
    bool default_upload_target) {
  if (default_upload_target && !granted) return std::unexpected(DbError(DbErrorCode::InvalidDeviceLibraryGrant));
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  Connection& conn = **tx;
  // The join on space_id proves in one query that both device and library belong to the given
  // space. It does not tell which of the two was missing, and the error is the same for both.
  auto pair = conn.query_optional(
      "SELECT 1 AS found FROM paired_devices device JOIN zevir_libraries library ON library.space_id = "
      "device.space_id WHERE device.space_id = $1 AND device.device_id = $2 AND library.library_id = $3",
      {space_id, device_id, library_id});
  if (!pair) return std::unexpected(pair.error());
  if (!*pair) return std::unexpected(DbError(DbErrorCode::DeviceLibraryGrantOutsideSpace));
  if (auto step = grant_step(conn, space_id, device_id, library_id, granted, default_upload_target); !step) {
    return std::unexpected(step.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  if (!granted) return std::optional<DeviceLibraryGrant>{};
  return std::optional<DeviceLibraryGrant>{DeviceLibraryGrant{space_id, device_id, library_id, default_upload_target}};
}

// Applies one library's access to all devices linked to the member at the time of the call, in a
// single transaction, so that they change together. A member without devices gives true with
// nothing written, and a device linked later gets no grant from this call.
std::expected<bool, DbError> apply_member_library_access(const Pool& pool, const Uuid& space_id,
                                                         const Uuid& member_id, const Uuid& library_id, bool granted,
                                                         bool default_upload_target) {
  if (auto ensured = ensure_space(pool, space_id); !ensured) return std::unexpected(ensured.error());
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  Connection& conn = **tx;
  auto member = exists(conn,
                       "SELECT EXISTS (SELECT 1 FROM zevir_members WHERE member_id = $1 AND space_id = $2) AS present",
                       {member_id, space_id});
  if (!member) return std::unexpected(member.error());
  auto library = exists(conn,
                        "SELECT EXISTS (SELECT 1 FROM zevir_libraries WHERE library_id = $1 AND space_id = $2) AS "
                        "present",
                        {library_id, space_id});
  if (!library) return std::unexpected(library.error());
  if (!*member || !*library) return std::unexpected(DbError(DbErrorCode::LibraryConnectionOutsideSpace));
  auto phones = conn.query("SELECT device_id FROM member_devices WHERE member_id = $1 AND space_id = $2",
                           {member_id, space_id});
  if (!phones) return std::unexpected(phones.error());
  auto devices = read_rows<Uuid>(*phones, [](const Row& row) { return row.get<Uuid>("device_id"); });
  if (!devices) return std::unexpected(devices.error());
  for (const Uuid& device_id : *devices) {
    // While revoking, the default flag is masked to false here, where apply_device_library_grant
    // would answer with an error.
    if (auto step = grant_step(conn, space_id, device_id, library_id, granted, granted && default_upload_target);
        !step) {
      return std::unexpected(step.error());
    }
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return true;
}

std::expected<std::vector<WorkspaceSummary>, DbError> list_workspace_summaries(const Pool& pool,
                                                                               const Uuid& space_id) {
  if (auto ensured = ensure_space(pool, space_id); !ensured) return std::unexpected(ensured.error());
  // The two left joins multiply each other, which is why both counts are DISTINCT. A workspace
  // with 3 members and 2 libraries yields 6 joined rows; plain counts would give 6 and 6, these
  // give 3 and 2. Workspaces with no members or libraries still appear, with 0.
  return query_rows<WorkspaceSummary>(
      pool,
      "SELECT workspace.workspace_id, workspace.name, workspace.workspace_kind, count(DISTINCT "
      "member.member_id)::bigint AS member_count, count(DISTINCT permission.library_id)::bigint AS library_count FROM "
      "zevir_workspaces workspace LEFT JOIN workspace_members member ON member.workspace_id = workspace.workspace_id "
      "LEFT JOIN workspace_library_permissions permission ON permission.workspace_id = workspace.workspace_id WHERE "
      "workspace.space_id = $1 GROUP BY workspace.workspace_id, workspace.name, workspace.workspace_kind, "
      "workspace.created_at ORDER BY workspace.created_at ASC",
      {space_id}, [](const Row& row) -> std::expected<WorkspaceSummary, DbError> {
    RowReader r(row);
    WorkspaceSummary summary;
    summary.workspace_id = r.get<Uuid>("workspace_id");
    summary.name = r.get<std::string>("name");
    summary.workspace_kind = r.get<std::string>("workspace_kind");
    summary.member_count = r.get<std::int64_t>("member_count");
    summary.library_count = r.get<std::int64_t>("library_count");
    if (!r.ok()) return std::unexpected(r.error());
    return summary;
  });
}

// Creates a workspace and makes its creator the owner in the same transaction, so neither is
// committed without the other. The creator must be an admin member of the space, and only the
// kinds "team" and "family" are accepted, in exactly that spelling.
std::expected<WorkspaceSummary, DbError> create_owned_workspace(const Pool& pool, const Uuid& space_id,
                                                                const std::string& trimmed_name,
                                                                const std::string& kind, const Uuid& owner_member_id) {
  if (auto ensured = ensure_space(pool, space_id); !ensured) return std::unexpected(ensured.error());
  if (trimmed_name.empty() || (kind != "team" && kind != "family")) {
    return std::unexpected(DbError(DbErrorCode::InvalidWorkspaceConfiguration));
  }
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  Connection& conn = **tx;
  auto admin = exists(conn,
                      "SELECT EXISTS (SELECT 1 FROM zevir_members WHERE member_id = $1 AND space_id = $2 AND role = "
                      "'admin') AS present",
                      {owner_member_id, space_id});
  if (!admin) return std::unexpected(admin.error());
  if (!*admin) return std::unexpected(DbError(DbErrorCode::MemberNotAuthorized));
  const Uuid workspace_id = Uuid::random_v4();
  auto inserted = conn.execute(
      "INSERT INTO zevir_workspaces (workspace_id, space_id, name, workspace_kind, created_by_member_id) VALUES ($1, "
      "$2, $3, $4, $5)",
      {workspace_id, space_id, trimmed_name, kind, owner_member_id});
  if (!inserted) {
    const ClientError* client = inserted.error().client();
    // Matched by constraint name so that only a duplicate name within the space becomes
    // WorkspaceNameConflict; other failures pass through unchanged. If that constraint is renamed
    // in the schema, this string must follow, or duplicates will surface as general database
    // errors.
    if (client && client->constraint == "zevir_workspaces_space_id_name_key") {
      return std::unexpected(DbError(DbErrorCode::WorkspaceNameConflict));
    }
    return std::unexpected(inserted.error());
  }
  auto owner = conn.execute(
      "INSERT INTO workspace_members (workspace_id, space_id, member_id, role) VALUES ($1, $2, $3, 'owner')",
      {workspace_id, space_id, owner_member_id});
  if (!owner) return std::unexpected(owner.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  // The counts need no query: the transaction added exactly one member, the owner, and wrote no
  // library permission for the new workspace id.
  return WorkspaceSummary{workspace_id, trimmed_name, kind, 1, 0};
}

}  // namespace ambrisa::db::catalog

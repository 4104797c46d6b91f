/*
 * Turns catalog backup, validation and restore into calls that report failure as plain text. Work
 * on the running cluster goes through with_private_database, which keeps the slot locked until the
 * body returns, so a backup and a restore on one slot cannot overlap. Validation takes no slot and
 * works from paths alone. A restore checks the typed confirmation before it asks for the slot,
 * then hands over the cluster by reference so that its handle can be replaced in place.
 */
#include "ambrisa/desktop/catalog_backup_commands.hpp"

#include "ambrisa/db/migrations.hpp"
#include "ambrisa/desktop/catalog_restore.hpp"

namespace ambrisa::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStateUnavailable = "private database state is unavailable";
constexpr const char* kStopped = "private database is stopped";
constexpr const char* kStatePathInvalid = "private database state path is invalid";

// Runs `body` with the running cluster's handle under the slot's lock.
template <class T, class F>
std::expected<T, std::string> with_private_database(PrivateDatabaseSlot& slot, F&& body) {
  // Two layers of expected come back: the outer one fails when the slot could not run the lambda,
  // the inner one carries kStopped or the body's own result.
  auto result = slot.with([&](std::optional<PrivatePostgres>& held) -> std::expected<T, std::string> {
    // The test runs inside the locked call, so the handle cannot disappear between this check and
    // the body.
    if (!held) return std::unexpected(kStopped);
    return body(*held);
  });
  if (!result) return std::unexpected(kStateUnavailable);
  // Only the outer layer is removed here, so an error from the body reaches the caller with its
  // text unchanged.
  return std::move(*result);
}

}  // namespace

// Both restores pass this number on as highest_supported_version, so it follows the schema
// embedded in the program and not the one in the database.
std::int64_t supported_catalog_migration() { return db::embedded_schema_version(); }

std::expected<CatalogBackupReport, std::string> create_catalog_backup(PrivateDatabaseSlot& slot,
                                                                      const std::string& destination_root) {
  return with_private_database<CatalogBackupReport>(slot, [&](PrivatePostgres& cluster) -> std::expected<CatalogBackupReport, std::string> {
    auto made = runtime::create_database_backup(cluster.backup_server(), destination_root, supported_catalog_migration());
    if (!made) return std::unexpected(made.error().message());
    return CatalogBackupReport{made->path.string(), std::move(made->manifest)};
  });
}

std::expected<CatalogSqlBackupReport, std::string> create_catalog_sql_backup(PrivateDatabaseSlot& slot,
                                                                            const std::string& destination_path) {
  return with_private_database<CatalogSqlBackupReport>(slot, [&](PrivatePostgres& cluster) -> std::expected<CatalogSqlBackupReport, std::string> {
    auto made = runtime::create_sql_backup(cluster.backup_server(), destination_path, supported_catalog_migration());
    if (!made) return std::unexpected(made.error().message());
    return CatalogSqlBackupReport{made->path.string(), made->byte_length, std::move(made->sha256)};
  });
}

std::expected<CatalogBackupReport, std::string> validate_catalog_backup(const PrivateDatabasePaths& paths,
                                                                        const std::string& backup_directory) {
  // No running cluster is needed. With a data_root of "/var/a", the live data folder handed over
  // is "/var/a/postgresql/data".
  auto verified = runtime::verify_catalog_backup(paths.runtime_root / "postgresql", backup_directory,
                                                 paths.data_root / "postgresql" / "data", supported_catalog_migration());
  if (!verified) return std::unexpected(verified.error().message());
  return CatalogBackupReport{verified->path.string(), std::move(verified->manifest)};
}

std::expected<void, std::string> restore_catalog_backup(PrivateDatabaseSlot& slot, const PrivateDatabasePaths& paths,
                                                        const std::string& backup_directory,
                                                        const std::string& confirmation, const ClusterTimings& timings) {
  // The match is exact, including case, and a wrong word returns before the lock is taken or the
  // cluster touched.
  if (confirmation != kRestoreConfirmation) return std::unexpected("type RESTORE to activate this catalog backup");
  return with_private_database<void>(slot, [&](PrivatePostgres& cluster) -> std::expected<void, std::string> {
    // This is a copy because the restore assigns a new handle to cluster while the path is still
    // in use.
    const fs::path state = cluster.cluster_root();
    // A bare name such as "state" has no parent and is refused, since the restore creates its
    // working folders beside the state folder.
    if (!state.has_parent_path()) return std::unexpected(kStatePathInvalid);
    auto restored = restore_catalog_from_backup(cluster, paths.runtime_root, state, backup_directory,
                                                supported_catalog_migration(), timings);
    if (!restored) return std::unexpected(restored.error().message());
    // The restore returns the folder that now holds the previous state; that path is dropped and
    // the caller learns only of success.
    return {};
  });
}

std::expected<void, std::string> restore_catalog_sql_backup(PrivateDatabaseSlot& slot, const PrivateDatabasePaths& paths,
                                                            const std::string& sql_path, const std::string& confirmation,
                                                            const ClusterTimings& timings) {
  if (confirmation != kRestoreConfirmation) return std::unexpected("type RESTORE to activate this SQL backup");
  return with_private_database<void>(slot, [&](PrivatePostgres& cluster) -> std::expected<void, std::string> {
    const fs::path state = cluster.cluster_root();
    if (!state.has_parent_path()) return std::unexpected(kStatePathInvalid);
    // The SQL text is loaded into a separate cluster first, so an error at that stage leaves the
    // one in the slot running.
    auto restored = restore_catalog_from_sql(cluster, paths.runtime_root, state, sql_path, supported_catalog_migration(),
                                             timings);
    if (!restored) return std::unexpected(restored.error().message());
    return {};
  });
}

}  // namespace ambrisa::desktop

#pragma once

// The bodies of the desktop's five catalog backup commands, run on a blocking
// task. The private cluster's handle sits in the application's slot; create
// and restore hold the slot's lock for their whole run, validate takes none.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ambrisa/desktop/guarded.hpp"
#include "ambrisa/desktop/private_postgres.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/runtime/catalog_backup.hpp"

namespace ambrisa::desktop {

// The newest catalog migration this program carries; every backup operation
// refuses a catalog newer than it.
std::int64_t supported_catalog_migration();

// The application's private-database slot: empty while the cluster is stopped.
using PrivateDatabaseSlot = Guarded<std::optional<PrivatePostgres>>;

// What the commands need besides the slot.
struct PrivateDatabasePaths {
  std::filesystem::path runtime_root;
  std::filesystem::path data_root;  // the cluster lives in <data root>/postgresql
};

struct CatalogBackupReport {
  std::string directory;
  runtime::DatabaseBackupManifest manifest;
};

inline const auto& describe(json::Tag<CatalogBackupReport>) {
  using R = CatalogBackupReport;
  static const auto d = json::record<R>("CatalogBackupReport", json::lenient, json::field("directory", &R::directory),
                                        json::field("manifest", &R::manifest));
  return d;
}

struct CatalogSqlBackupReport {
  std::string file;
  std::uint64_t byte_length = 0;
  std::string sha256;
};

inline const auto& describe(json::Tag<CatalogSqlBackupReport>) {
  using R = CatalogSqlBackupReport;
  static const auto d = json::record<R>("CatalogSqlBackupReport", json::lenient, json::field("file", &R::file),
                                        json::field("byteLength", &R::byte_length), json::field("sha256", &R::sha256));
  return d;
}

inline constexpr const char* kRestoreConfirmation = "RESTORE";

// Each answers its reply or the one failure text. A successful restore
// answers nothing: the caller then restarts the program.
std::expected<CatalogBackupReport, std::string> create_catalog_backup(PrivateDatabaseSlot& slot,
                                                                      const std::string& destination_root);
std::expected<CatalogSqlBackupReport, std::string> create_catalog_sql_backup(PrivateDatabaseSlot& slot,
                                                                            const std::string& destination_path);
std::expected<CatalogBackupReport, std::string> validate_catalog_backup(const PrivateDatabasePaths& paths,
                                                                        const std::string& backup_directory);
std::expected<void, std::string> restore_catalog_backup(PrivateDatabaseSlot& slot, const PrivateDatabasePaths& paths,
                                                        const std::string& backup_directory,
                                                        const std::string& confirmation,
                                                        const ClusterTimings& timings = {});
std::expected<void, std::string> restore_catalog_sql_backup(PrivateDatabaseSlot& slot, const PrivateDatabasePaths& paths,
                                                            const std::string& sql_path, const std::string& confirmation,
                                                            const ClusterTimings& timings = {});

}  // namespace ambrisa::desktop

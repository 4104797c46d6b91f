#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/runtime/backup_error.hpp"
#include "ambrisa/runtime/postgres_tools.hpp"

namespace ambrisa::runtime {

inline constexpr const char* kCatalogBackupFormat = "ambrisa.catalog-backup.v1";
inline constexpr const char* kCatalogDumpFile = "catalog.dump";
inline constexpr const char* kCatalogManifestFile = "manifest.json";
inline constexpr const char* kCatalogDatabaseName = "ambrisa";

// The manifest beside a catalog dump. Written with exactly these members in
// this order; read by name, other members ignored.
struct DatabaseBackupManifest {
  std::string format;
  json::Timestamp created_at;
  std::string database_name;
  std::string postgres_version;
  std::uint16_t postgres_major = 0;
  std::int64_t migration_version = 0;
  std::string dump_file;
  std::uint64_t dump_byte_length = 0;
  std::string dump_sha256;

  bool operator==(const DatabaseBackupManifest&) const = default;
};

inline const auto& describe(json::Tag<DatabaseBackupManifest>) {
  using M = DatabaseBackupManifest;
  static const auto d = json::record<M>("DatabaseBackupManifest", json::lenient,
                                        json::field("format", &M::format),
                                        json::field("createdAt", &M::created_at),
                                        json::field("databaseName", &M::database_name),
                                        json::field("postgresVersion", &M::postgres_version),
                                        json::field("postgresMajor", &M::postgres_major),
                                        json::field("migrationVersion", &M::migration_version),
                                        json::field("dumpFile", &M::dump_file),
                                        json::field("dumpByteLength", &M::dump_byte_length),
                                        json::field("dumpSha256", &M::dump_sha256));
  return d;
}

// A verified backup folder: its canonical path and the manifest read back.
struct VerifiedBackup {
  std::filesystem::path path;
  DatabaseBackupManifest manifest;
};

// A written plain SQL backup.
struct SqlBackup {
  std::filesystem::path path;
  std::uint64_t byte_length = 0;
  std::string sha256;
};

// The manifest as JSON text: two-space indentation, one member per line, no
// line break after the closing brace.
std::expected<std::string, DatabaseBackupError> encode_backup_manifest(const DatabaseBackupManifest& manifest);

// SHA-256 of a file's bytes (64 lower-case hexadecimal characters), read in 1 MiB blocks.
std::expected<std::string, DatabaseBackupError> backup_file_sha256(const std::filesystem::path& path);

// `pg_restore --list` of a dump; any failure is archive_invalid.
std::expected<void, DatabaseBackupError> validate_dump_archive(const std::filesystem::path& bin_folder,
                                                               const std::filesystem::path& dump);

// `pg_dump` of the catalog in custom format into `dump`.
std::expected<void, DatabaseBackupError> dump_catalog(const PostgresServer& server, const std::filesystem::path& dump);

// Writes a verified backup folder "ambrisa-backup-<UTC stamp>-<uuid>" inside
// `destination`, staged under ".ambrisa-backup-<uuid>.partial" and renamed
// only once its dump and manifest are written and flushed.
std::expected<VerifiedBackup, DatabaseBackupError> create_database_backup(const PostgresServer& server,
                                                                          const std::filesystem::path& destination,
                                                                          std::int64_t highest_supported_version);

// The inner steps of create_database_backup from the dump to the verification.
std::expected<VerifiedBackup, DatabaseBackupError> write_backup_dump_and_manifest(
    std::string server_version, const std::filesystem::path& staging, const PostgresServer& server,
    std::int64_t migration_version, std::uint16_t major, const std::filesystem::path& final_folder,
    std::int64_t highest_supported_version);

// Proves a backup folder complete and restorable by the PostgreSQL programs
// under `runtime_folder/bin`: layout, manifest, major version, migration
// version, length and digest, and an archive listing.
std::expected<VerifiedBackup, DatabaseBackupError> verify_catalog_backup(const std::filesystem::path& runtime_folder,
                                                                         const std::filesystem::path& backup_folder,
                                                                         const std::filesystem::path& data_folder,
                                                                         std::int64_t highest_supported_version);

// The runtime folder of a bin folder: its parent, or the folder itself without one.
std::filesystem::path runtime_folder_of(const std::filesystem::path& bin_folder);

// A plain SQL backup into `destination` (an absolute path of a .sql file
// outside the live data folder), written under a temporary name beside it.
std::expected<SqlBackup, DatabaseBackupError> create_sql_backup(const PostgresServer& server, const std::string& destination,
                                                                std::int64_t highest_supported_version);

// Runs the prepared plain `pg_dump` command into `temporary`, checks and
// renames it to `final_path`, and digests it.
std::expected<SqlBackup, DatabaseBackupError> finish_sql_backup(const platform::ProcessRequest& command,
                                                                const PostgresServer& server, std::int64_t migration_version,
                                                                const std::filesystem::path& temporary,
                                                                const std::filesystem::path& final_path);

}  // namespace ambrisa::runtime

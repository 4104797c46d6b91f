#pragma once

// The server's catalog backups: a folder "ambrisa-catalog-backup-<uuid>"
// inside the configured backup root holding the pg_dump archive
// "catalog.dump" and its manifest. The folders a request names must lie
// inside that root; the catalog's password reaches pg_dump only through
// PGPASSWORD.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/runtime/server_backup_check.hpp"

namespace ambrisa::runtime {

// The catalog URL as pg_dump may see it: without its password, which comes
// back percent-decoded beside it.
struct PgDumpConnection {
  std::string url;
  std::optional<std::string> password;
};

// Refuses (invalid_request) a URL that does not parse, a scheme other than
// postgresql or postgres, a query key holding "password" or "secret" (in any
// letter case) or equal to "passfile", a password that is not UTF-8, and a
// password in a URL without a host to keep it beside. No message quotes the
// URL or the password.
std::expected<PgDumpConnection, BackupCheckError> sanitize_pg_dump_url(std::string_view url);

// A folder is accepted only when it is absolute, exists as a folder and lies
// inside the backup root (compared component by component after resolving
// links); the answer is its canonical form.
std::expected<std::filesystem::path, BackupCheckError> validate_backup_directory(const std::filesystem::path& root,
                                                                               const std::filesystem::path& directory);

// The folder a request names in `member` (its text when the member is a
// string, else the backup root itself), validated against the root. Without
// a root: forbidden "backend catalog backup is not configured".
std::expected<std::filesystem::path, BackupCheckError> resolve_backup_directory(
    const std::optional<std::filesystem::path>& backup_root, const std::optional<std::string>& member_text,
    std::string_view member);

// A backup folder and its manifest, as create and validate answer them.
struct ServerCatalogBackupReport {
  std::filesystem::path directory;
  ServerCatalogBackupManifest manifest;
};

// The manifest as written in manifest.json: members in their order, two-space indentation.
std::string encode_server_backup_manifest(const ServerCatalogBackupManifest& manifest);

// Dumps the catalog into a new backup folder inside `destination` (canonical,
// as resolved) with AMBRISA_PG_DUMP, or "pg_dump" through PATH. An
// unsuccessful dump removes the folder; other failures leave it as it is.
std::expected<ServerCatalogBackupReport, BackupCheckError> create_server_catalog_backup(
    const std::filesystem::path& destination, std::string_view database_url);

}  // namespace ambrisa::runtime

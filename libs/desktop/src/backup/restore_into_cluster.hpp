#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "ambrisa/desktop/catalog_restore.hpp"

namespace ambrisa::desktop {

// Re-creates the catalog database of a running cluster from a custom-format
// archive, section by section, and checks it: the migration version must
// equal the manifest's, the server's major version the backup's, and
// pg_amcheck must pass.
std::expected<void, DatabaseBackupError> restore_dump_into_cluster(const PrivatePostgres& cluster,
                                                                   const std::filesystem::path& archive,
                                                                   std::uint16_t postgres_major,
                                                                   std::int64_t migration_version);

// Loads a plain SQL file into the catalog database of a running cluster in one
// transaction, under psql's backslash-command guard, and checks it.
std::expected<void, DatabaseBackupError> restore_sql_into_cluster(const PrivatePostgres& cluster,
                                                                  const std::filesystem::path& sql_file,
                                                                  std::int64_t highest_supported_version);

// A copy of a SQL file that psql reads under \restrict with a new random key;
// the source's own \restrict and \unrestrict lines are left out.
std::expected<void, DatabaseBackupError> write_guarded_sql(const std::filesystem::path& source,
                                                           const std::filesystem::path& guarded);

}  // namespace ambrisa::desktop

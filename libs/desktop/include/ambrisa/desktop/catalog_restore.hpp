#pragma once

// Replacing the whole catalog of the private cluster from a catalog backup
// folder or a plain SQL file. A complete replacement state is built beside
// the live cluster root, filled, checked and stopped; only then is the live
// cluster stopped, its root moved aside into a rollback folder and the new
// state moved into its place. When the new state does not come up, it is
// moved aside and the previous state put back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ambrisa/desktop/private_postgres.hpp"
#include "ambrisa/runtime/backup_error.hpp"
#include "ambrisa/runtime/catalog_backup.hpp"

namespace ambrisa::desktop {

using runtime::DatabaseBackupError;

// The restores' result: the rollback folder, which holds the previous state.
// `live` is the application's handle; whenever a restore starts a cluster the
// application is to keep using, the handle is replaced by it.
std::expected<std::filesystem::path, DatabaseBackupError> restore_catalog_from_backup(
    PrivatePostgres& live, const std::filesystem::path& runtime_root, const std::filesystem::path& cluster_root,
    const std::filesystem::path& backup_folder, std::int64_t highest_supported_version,
    const ClusterTimings& timings = {});

// The SQL file is loaded with psql under its backslash-command guard
// (\restrict): a file that tries to run a shell command or any other
// meta-command fails to load and changes nothing. A file holding a COPY that
// makes the server run a program (TO PROGRAM, FROM PROGRAM) is refused before
// anything is started.
std::expected<std::filesystem::path, DatabaseBackupError> restore_catalog_from_sql(
    PrivatePostgres& live, const std::filesystem::path& runtime_root, const std::filesystem::path& cluster_root,
    const std::filesystem::path& sql_file, std::int64_t highest_supported_version, const ClusterTimings& timings = {});

// Copies the verified folder's catalog.dump to `copy`, flushes it and proves
// it against the manifest (length, SHA-256, archive listing).
std::expected<void, DatabaseBackupError> verify_dump_copy(const std::filesystem::path& backup_folder,
                                                          const std::filesystem::path& copy,
                                                          const runtime::DatabaseBackupManifest& manifest,
                                                          const std::filesystem::path& runtime_root);

// Moves the live cluster root to `rollback` and `candidate` into its place.
std::expected<void, DatabaseBackupError> swap_state_directories(const std::filesystem::path& live,
                                                                const std::filesystem::path& candidate,
                                                                const std::filesystem::path& rollback);

// The line (from 1) of the first COPY ... TO/FROM PROGRAM in a SQL text: a
// statement of the file, or one written in a string or dollar-quoted body (a
// function or DO block). Comments and the data rows of COPY ... FROM stdin
// are not read. None when the text has no such statement.
std::optional<std::size_t> server_program_statement_line(std::string_view sql);

}  // namespace ambrisa::desktop

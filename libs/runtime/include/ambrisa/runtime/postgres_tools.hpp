#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "ambrisa/runtime/backup_error.hpp"

namespace ambrisa::runtime {

// A running PostgreSQL server whose catalog the tools back up. The tools
// connect over TCP to 127.0.0.1 with the superuser password, which reaches
// them only through PGPASSWORD.
struct PostgresServer {
  std::filesystem::path bin_folder;   // the PostgreSQL programs
  std::filesystem::path data_folder;  // the live data directory
  std::string password;
  std::uint16_t port = 5432;
  std::string user = "postgres";
  std::string database = "ambrisa";
};

// The folder of the PostgreSQL programs: `<runtime_root>/bin` when it holds
// pg_dump, else this system's PostgreSQL 15 folder, else the folder of the
// pg_dump found through PATH.
std::optional<std::filesystem::path> find_postgres_bin_folder(
    const std::optional<std::filesystem::path>& runtime_root = std::nullopt);

// The program named `name` in a bin folder.
std::filesystem::path postgres_tool_path(const std::filesystem::path& bin_folder, std::string_view name);

// A command for one tool without arguments: PGPASSWORD set (when a password
// is given), the runtime's `lib` folder beside `bin` first in PATH when it
// exists, TEMP as working directory when TEMP is set, standard input closed.
platform::ProcessRequest new_postgres_tool_command(const std::filesystem::path& program, const std::string& password);

// "-h" "127.0.0.1" "-p" PORT "-U" USER, the arguments every connecting tool gets first.
void add_connection_arguments(platform::ProcessRequest& command, const PostgresServer& server);

// How a finished tool run ended, for the failure texts.
ExitStatus exit_status_of(const platform::ProcessResult& result);

// Runs a prepared command to its end; a non-zero exit is command_failed with
// the tool's diagnostic, a start failure io.
std::expected<void, DatabaseBackupError> run_postgres_tool(const platform::ProcessRequest& command);

// The captured standard error of a failed tool as one diagnostic text: trimmed,
// "no diagnostic output" when empty, at most 2048 characters and then "…".
std::string tool_diagnostic(std::string_view stderr_bytes);

// One SQL statement through psql; its output trimmed.
std::expected<std::string, DatabaseBackupError> psql_scalar_query(const PostgresServer& server, const std::string& sql);

// The highest applied migration version of the catalog (0 when none).
std::expected<std::int64_t, DatabaseBackupError> catalog_migration_version(const PostgresServer& server);
// Parses the scalar output of the migration query.
std::expected<std::int64_t, DatabaseBackupError> parse_migration_version(std::string_view text);

// The major version in a PostgreSQL version text: the first word that, with
// every character other than "." and digits stripped from its ends, starts
// with a 16-bit number before its first ".".
std::expected<std::uint16_t, DatabaseBackupError> parse_postgres_major(std::string_view text);

// A tool's output as text: invalid UTF-8 replaced, white space trimmed.
inline std::string decode_utf8_lossy(std::string_view bytes) { return platform::utf8_lossy(bytes); }
inline std::string trim_unicode_space(std::string_view text) { return std::string(platform::trim_unicode_whitespace(text)); }

}  // namespace ambrisa::runtime

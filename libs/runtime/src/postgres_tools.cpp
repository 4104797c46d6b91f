/*
 * Finds the PostgreSQL client tools, builds their command lines and environment, runs them and
 * parses their answers. A caller starts from a new command, adds the connection arguments and then
 * its own options, and runs the result. A process that cannot be run becomes an io error, while
 * one that ends badly becomes a command error carrying its exit status and trimmed diagnostics.
 * Version queries take the same route and hand their text to the strict parsers at the end.
 */
#include "ambrisa/runtime/postgres_tools.hpp"

#include "ambrisa/db/catalog/cluster_statements.hpp"
#include "ambrisa/platform/utf8.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "text.hpp"

namespace ambrisa::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemPostgresBin = "/usr/lib/postgresql/15/bin";

bool is_program(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

// Maps the way a process ended to the form used in error messages. A negative exit code wraps to a
// large unsigned value, which the message then shows in hex. Endings without a number store zero.
ExitStatus exit_status_of(const platform::ProcessResult& result) {
  switch (result.end) {
    case platform::ProcessEnd::exited:
      return {ExitStatus::Kind::code, static_cast<std::uint32_t>(result.exit_code)};
    case platform::ProcessEnd::signaled:
      return {ExitStatus::Kind::signal, static_cast<std::uint32_t>(result.term_signal)};
    case platform::ProcessEnd::timed_out:
      return {ExitStatus::Kind::timed_out, 0};
    case platform::ProcessEnd::canceled:
      return {ExitStatus::Kind::canceled, 0};
  }
  return {};
}

namespace {

bool succeeded(const platform::ProcessResult& result) {
  return result.end == platform::ProcessEnd::exited && result.exit_code == 0;
}

// Runs a command and answers its result when it exited 0.
std::expected<platform::ProcessResult, DatabaseBackupError> run_checked(const platform::ProcessRequest& command) {
  auto result = platform::run_process(command);
  if (!result) return std::unexpected(DatabaseBackupError::io_error(result.error().message));
  if (!succeeded(*result)) {
    return std::unexpected(
        DatabaseBackupError::command_failed(command.program, exit_status_of(*result), tool_diagnostic(result->stderr_bytes)));
  }
  return std::move(*result);
}

}  // namespace

// Looks for pg_dump in the given runtime root, then in the fixed system folder, then along PATH,
// and returns the first folder that has it. Only pg_dump is looked for; the other tools are
// expected beside it.
std::optional<fs::path> find_postgres_bin_folder(const std::optional<fs::path>& runtime_root) {
  if (runtime_root && is_program(*runtime_root / "bin" / "pg_dump")) return *runtime_root / "bin";
  if (is_program(fs::path(kSystemPostgresBin) / "pg_dump")) return fs::path(kSystemPostgresBin);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // Without a colon the count is npos and the entry is the whole remainder, after which the loop
    // stops. Empty entries, as in "/a::/b", are skipped rather than read as the current directory.
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && is_program(fs::path(entry) / "pg_dump")) return fs::path(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

fs::path postgres_tool_path(const fs::path& bin_folder, std::string_view name) {
#ifdef _WIN32
  return bin_folder / (std::string(name) + ".exe");
#else
  return bin_folder / std::string(name);
#endif
}

platform::ProcessRequest new_postgres_tool_command(const fs::path& program, const std::string& password) {
  platform::ProcessRequest command;
  command.program = program.string();
  command.stdin_mode = platform::StdinMode::closed;
  // The password travels in the environment, which keeps it out of the argument list that other
  // users may see. An empty one sets nothing.
  if (!password.empty()) command.env_set.emplace_back("PGPASSWORD", password);
  // Two steps up from the program and down into lib: /opt/rt/bin/psql gives /opt/rt/lib. If that
  // folder exists it goes in front of the inherited PATH.
  const fs::path lib = program.parent_path().parent_path() / "lib";
  std::error_code error;
  if (program.has_parent_path() && fs::is_directory(lib, error)) {
    const char* path = std::getenv("PATH");
    command.env_set.emplace_back("PATH", path != nullptr && *path != '\0' ? lib.string() + ":" + path : lib.string());
  }
  if (const char* temp = std::getenv("TEMP"); temp != nullptr && *temp != '\0') command.working_dir = fs::path(temp);
  return command;
}

// Appends host, port and user, with the host fixed to the local machine. The database is left out,
// so callers must add -d themselves.
void add_connection_arguments(platform::ProcessRequest& command, const PostgresServer& server) {
  for (std::string argument : {std::string("-h"), std::string("127.0.0.1"), std::string("-p"), std::to_string(server.port),
                               std::string("-U"), server.user}) {
    command.args.push_back(std::move(argument));
  }
}

std::expected<void, DatabaseBackupError> run_postgres_tool(const platform::ProcessRequest& command) {
  auto result = run_checked(command);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// Reduces a tool's error output to a bounded message. The limit counts code points instead of
// bytes, so a multi-byte character is never cut in half. Longer text keeps its first 2048 code
// points and gains an ellipsis, and blank output gets a fixed phrase so that the message does not
// end in nothing.
std::string tool_diagnostic(std::string_view stderr_bytes) {
  constexpr std::size_t kLimit = 2048;
  const std::u32string points = decode_code_points(stderr_bytes);
  const std::u32string_view trimmed = trim_code_points(points);
  if (trimmed.empty()) return "no diagnostic output";
  if (trimmed.size() <= kLimit) return encode_code_points(trimmed);
  return encode_code_points(trimmed.substr(0, kLimit)) + "\u2026";
}

std::expected<std::string, DatabaseBackupError> psql_scalar_query(const PostgresServer& server, const std::string& sql) {
  auto command = new_postgres_tool_command(postgres_tool_path(server.bin_folder, "psql"), server.password);
  add_connection_arguments(command, server);
  for (const char* argument : {"-d"}) command.args.emplace_back(argument);
  command.args.push_back(server.database);
  // -X skips the user's psqlrc, while -A and -t drop alignment, headers and footers, leaving just
  // the value. ON_ERROR_STOP asks psql to treat an SQL error as a failure.
  for (const char* argument : {"-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c"}) command.args.emplace_back(argument);
  command.args.push_back(sql);
  auto result = run_checked(command);
  if (!result) return std::unexpected(std::move(result.error()));
  // psql ends its row with a newline, which would make the strict number parser refuse the text.
  return trim_unicode_space(decode_utf8_lossy(result->stdout_bytes));
}

std::expected<std::int64_t, DatabaseBackupError> parse_migration_version(std::string_view text) {
  const auto unsupported = std::unexpected(DatabaseBackupError::of(DatabaseBackupError::Kind::unsupported_manifest));
  // An optional sign, then one or more ASCII digits and nothing else.
  std::string_view digits = text;
  // from_chars does not accept a plus sign, so it is removed here, whereas a minus sign is left in
  // for it.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The size comparison shows whether a plus was removed. For "+-5" it was, so the minus is not
  // taken as a sign and the digit check refuses it.
  const bool negative = digits.size() == text.size() && !digits.empty() && digits.front() == '-';
  const std::string_view body = negative ? digits.substr(1) : digits;
  if (body.empty()) return unsupported;
  for (char c : body) {
    if (c < '0' || c > '9') return unsupported;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Values beyond 64 bits, such as 9223372036854775808, are reported by from_chars as out of range
  // and refused.
  if (error != std::errc() || end != digits.data() + digits.size()) return unsupported;
  return value;
}

std::expected<std::int64_t, DatabaseBackupError> catalog_migration_version(const PostgresServer& server) {
  auto text = psql_scalar_query(server, std::string(db::catalog::kCatalogMigrationVersionSql));
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_migration_version(*text);
}

// Returns the major number from the first word that yields one. In "pg_restore (PostgreSQL) 15.4"
// the first two words trim down to nothing, and the third gives 15. The same parser therefore
// handles both tool banners and bare server versions.
std::expected<std::uint16_t, DatabaseBackupError> parse_postgres_major(std::string_view text) {
  const std::u32string points = decode_code_points(text);
  std::size_t i = 0;
  while (i < points.size()) {
    while (i < points.size() && ambrisa::platform::is_unicode_whitespace(points[i])) ++i;
    std::size_t end = i;
    while (end < points.size() && !ambrisa::platform::is_unicode_whitespace(points[end])) ++end;
    std::u32string_view word(points.data() + i, end - i);
    i = end;
    const auto keep = [](char32_t c) { return c == U'.' || (c >= U'0' && c <= U'9'); };
    while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
    while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
    // Only the part before the first dot counts; without a dot the whole word is used. A word
    // starting with a dot has no major and is passed over.
    const std::u32string_view major = word.substr(0, word.find(U'.'));
    if (major.empty()) continue;
    bool digits_only = true;
    std::uint32_t value = 0;
    for (char32_t c : major) {
      if (c < U'0' || c > U'9') {
        digits_only = false;
        break;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - U'0');
      // Checking after each digit keeps the sum far below the 32-bit limit, however long the word
      // is. 65535 is accepted, but 65536 makes the word unusable and the search goes on.
      if (value > std::numeric_limits<std::uint16_t>::max()) {
        digits_only = false;
        break;
      }
    }
    if (digits_only) return static_cast<std::uint16_t>(value);
  }
  return std::unexpected(DatabaseBackupError::of(DatabaseBackupError::Kind::unsupported_manifest));
}

}  // namespace ambrisa::runtime

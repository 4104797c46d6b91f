/*
 * Loads a catalog backup into a PostgreSQL cluster with the server's own command-line tools,
 * either from an archive or from a plain SQL file. Both paths build their tool calls with tool(),
 * start them with run(), compare the restored migration version with what the caller accepts, and
 * end with amcheck(). The archive path drops and re-creates the database first, while the SQL path
 * loads a guarded temporary copy into the database that is already there. The first failing step
 * ends the restore and its error is returned.
 */
#include "backup/restore_into_cluster.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <system_error>

#include "ambrisa/platform/unique_fd.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop {

namespace fs = std::filesystem;
using Kind = DatabaseBackupError::Kind;

namespace {

platform::ProcessRequest tool(const PrivatePostgres& cluster, std::string_view program) {
  const runtime::PostgresServer server = cluster.backup_server();
  auto command = runtime::new_postgres_tool_command(runtime::postgres_tool_path(server.bin_folder, program), server.password);
  runtime::add_connection_arguments(command, server);
  // Nothing here reads the text these tools print: run() passes on only success or an error, and
  // values are fetched through the runtime query functions instead.
  command.stdout_cap = 0;
  return command;
}

std::expected<void, DatabaseBackupError> run(platform::ProcessRequest command, std::initializer_list<std::string> args) {
  command.args.insert(command.args.end(), args.begin(), args.end());
  return runtime::run_postgres_tool(command);
}

// pg_amcheck needs the amcheck extension in the database it checks, so --install-missing adds it
// when the restored catalog lacks it. The check can therefore write to the database.
std::expected<void, DatabaseBackupError> amcheck(const PrivatePostgres& cluster) {
  return run(tool(cluster, "pg_amcheck"), {"--database", kCatalogDatabase, "--install-missing", "--on-error-stop"});
}

// Sets a fixed search path on the two catalog functions that check provider
// configurations, when they exist, so that a restored schema cannot shadow
// what they call.
std::expected<void, DatabaseBackupError> repair_function_search_path(const PrivatePostgres& cluster) {
  static constexpr const char* kRepair =
      "DO $$ DECLARE f text; BEGIN "
      "FOREACH f IN ARRAY ARRAY['public.zevir_provider_config_has_unknown_key(jsonb)', "
      "'public.zevir_provider_config_has_secret(jsonb)'] LOOP "
      "IF to_regprocedure(f) IS NOT NULL THEN "
      "EXECUTE format('ALTER FUNCTION %s SET search_path = pg_catalog, public', f); "
      "END IF; END LOOP; END $$;";
  return run(tool(cluster, "psql"), {"-d", kCatalogDatabase, "-X", "-v", "ON_ERROR_STOP=1", "-c", kRepair});
}

// The dump's own guard lines, which only switch the guard this loader already holds.
bool is_guard_line(const std::string& line) {
  static const std::regex guard(R"(^\\(un)?restrict [A-Za-z0-9]+\s*$)");
  return std::regex_match(line, guard);
}

// psql accepts only letters and digits in a \restrict key, so the hyphens of the two UUIDs are
// taken out.
std::string random_key() {
  std::string key = platform::Uuid::random_v4().to_string() + platform::Uuid::random_v4().to_string();
  std::erase(key, '-');
  return key;
}

}  // namespace

std::expected<void, DatabaseBackupError> restore_dump_into_cluster(const PrivatePostgres& cluster, const fs::path& archive,
                                                                   std::uint16_t postgres_major,
                                                                   std::int64_t migration_version) {
  // --if-exists lets a cluster without the catalog pass. The drop also clears whatever an earlier
  // restore left when it stopped halfway.
  if (auto dropped = run(tool(cluster, "dropdb"), {"--if-exists", kCatalogDatabase}); !dropped) return dropped;
  if (auto created = run(tool(cluster, "createdb"), {kCatalogDatabase}); !created) return created;
  // Running the sections apart gives a point where the functions exist but no rows are loaded and
  // no indexes are built. The search path is set there, before later sections can call them.
  for (const char* section : {"pre-data", "data", "post-data"}) {
    auto restored = run(tool(cluster, "pg_restore"), {"-d", kCatalogDatabase, std::string("--section=") + section,
                                                      "--exit-on-error", "--no-owner", "--no-privileges", archive.string()});
    if (!restored) return restored;
    if (std::string_view(section) == "pre-data") {
      if (auto repaired = repair_function_search_path(cluster); !repaired) return repaired;
    }
  }
  const runtime::PostgresServer server = cluster.backup_server();
  auto restored_version = runtime::catalog_migration_version(server);
  if (!restored_version) return std::unexpected(std::move(restored_version.error()));
  // The archive must match exactly, unlike the SQL path, which accepts any version up to its
  // limit.
  if (*restored_version != migration_version) {
    return std::unexpected(DatabaseBackupError::of(Kind::restored_migration_mismatch));
  }
  auto version = runtime::psql_scalar_query(server, "SHOW server_version");
  if (!version) return std::unexpected(std::move(version.error()));
  auto major = runtime::parse_postgres_major(*version);
  if (!major) return std::unexpected(std::move(major.error()));
  if (*major != postgres_major) return std::unexpected(DatabaseBackupError::major_mismatch(postgres_major, *major));
  return amcheck(cluster);
}

std::expected<void, DatabaseBackupError> write_guarded_sql(const fs::path& source, const fs::path& guarded) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return std::unexpected(DatabaseBackupError::io_error(std::system_category().message(errno)));
  std::ofstream out(guarded, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(DatabaseBackupError::io_error(std::system_category().message(errno)));
  // This has to be the first line, so that the guard is in force before psql reads anything from
  // the source.
  out << "\\restrict " << random_key() << "\n";
  std::string line;
  while (std::getline(in, line)) {
    // Only the comparison uses the text without its carriage return; a kept line is written with
    // it.
    std::string bare = line;
    if (!bare.empty() && bare.back() == '\r') bare.pop_back();
    if (is_guard_line(bare)) continue;
    out << line;
    // Reaching the end of the file inside getline means the last line had no line break, so none
    // is added: "a\nb" stays "a\nb".
    if (!in.eof()) out << '\n';
  }
  // getline ends the loop both at the end of the file and on a read error; bad() tells them apart,
  // so a partial copy is not taken for a whole one.
  if (in.bad()) return std::unexpected(DatabaseBackupError::io_error("the SQL backup could not be read"));
  // Flushing first brings buffered write errors into the stream state tested next.
  out.flush();
  if (!out) return std::unexpected(DatabaseBackupError::io_error("the SQL backup could not be copied"));
  return {};
}

std::expected<void, DatabaseBackupError> restore_sql_into_cluster(const PrivatePostgres& cluster, const fs::path& sql_file,
                                                                  std::int64_t highest_supported_version) {
  // psql reads a copy that starts under \restrict: every backslash command of
  // the file (\! and \copy ... program among them) is refused, and with
  // ON_ERROR_STOP the load stops in its single transaction.
  const fs::path guarded = cluster.cluster_root() / "guarded-restore.sql";
  if (auto written = write_guarded_sql(sql_file, guarded); !written) return written;
  auto loaded = run(tool(cluster, "psql"), {"-d", kCatalogDatabase, "-X", "-v", "ON_ERROR_STOP=1", "--single-transaction",
                                           "--file", guarded.string()});
  // The copy is removed whether or not the load succeeded, and a failed removal does not replace
  // the load's own result.
  std::error_code ignored;
  fs::remove(guarded, ignored);
  if (!loaded) return loaded;
  auto version = runtime::catalog_migration_version(cluster.backup_server());
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version > highest_supported_version) {
    return std::unexpected(DatabaseBackupError::migration_too_new(*version, highest_supported_version));
  }
  return amcheck(cluster);
}

}  // namespace ambrisa::desktop

// Times a verified catalog backup of a catalog with 100k assets and a bare
// `pg_dump --format=custom` of the same database, on the cluster that
// scripts/bench starts (password logins over its loopback listener).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "ambrisa/db/db.hpp"
#include "db_support.hpp"
#include "ambrisa/runtime/catalog_backup.hpp"

namespace fs = std::filesystem;
namespace rt = ambrisa::runtime;

namespace {

// The figure names below spell out 100k, so they must change along with this count.
constexpr int kAssets = 100000;

using ambrisa::bench::database_url;

// Each call opens its own connection and turns a failure into an exception. The text may hold
// several statements, as the seeding does.
void run_sql(const std::string& database, const std::string& sql) {
  auto conn = ambrisa::db::connect(database_url(database), std::chrono::steady_clock::now() + std::chrono::seconds(60));
  if (!conn) throw std::runtime_error(conn.error().message());
  if (auto done = (*conn)->execute_script(sql); !done) throw std::runtime_error(done.error().message());
}

void figure(const char* name, double value, const char* unit) {
  std::printf("BENCH backup.%s %.3f %s\n", name, value, unit);
  std::fflush(stdout);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run() {
  const char* port = std::getenv("AMBRISA_TEST_DATABASE_TCP_PORT");
  if (port == nullptr) throw std::runtime_error("AMBRISA_TEST_DATABASE_TCP_PORT is not set: run through `make bench`");
  const auto bin = rt::find_postgres_bin_folder();
  if (!bin) throw std::runtime_error("no PostgreSQL programs found");
  // The process id keeps simultaneous runs apart: 4242 gives bench_backup_4242. The names go
  // unquoted into the SQL, which works because they hold only lower-case letters, digits and
  // underscores.
  const std::string suffix = std::to_string(::getpid());
  const std::string database = "bench_backup_" + suffix;
  const std::string role = "bench_backup_" + suffix;
  const std::string password = "bench-backup-pass";
  // A process id can recur, so a database left by an earlier run is dropped first. This runs from
  // the postgres database because a session cannot drop the one it is connected to.
  run_sql("postgres", "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
  run_sql("postgres", "CREATE DATABASE " + database);
  // The measured programs log in as this role. Being a superuser lets it dump tables that another
  // role owns.
  run_sql("postgres", "CREATE ROLE " + role + " LOGIN SUPERUSER PASSWORD '" + password + "'");
  std::string scratch_pattern = (fs::temp_directory_path() / "ambrisa-bench-backup.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the writable buffer of a non-const
  // string.
  const fs::path scratch(::mkdtemp(scratch_pattern.data()));
  int status = 0;
  // Failures from here on become status 1 instead of leaving the function, so that the clean-up
  // below still runs.
  try {
    // The new database has no catalog tables until it is opened here, so this must come before the
    // seeding.
    auto pool = ambrisa::db::open_database(database_url(database));
    if (!pool) throw std::runtime_error(pool.error().message());
    // Each number makes one blob and each blob one asset. Number 7 gives the hash of the text 7
    // and a length of 7000; the length is only a value in the row, and no media file is written.
    run_sql(database,
            "INSERT INTO spaces (space_id) VALUES (gen_random_uuid());"
            "INSERT INTO blobs (blob_hash, byte_length) SELECT encode(sha256(i::text::bytea), 'hex'), i * 1000 "
            "  FROM generate_series(1, " + std::to_string(kAssets) + ") i;"
            "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) "
            "  SELECT gen_random_uuid(), (SELECT space_id FROM spaces LIMIT 1), blob_hash, 'image' FROM blobs;");
    // Closed before the timing starts, so that the pool's connections take no part in it.
    pool->close();

    rt::PostgresServer server;
    server.bin_folder = *bin;
    // An empty folder made for this run, not the data folder of the running server.
    server.data_folder = scratch / "live-data";
    server.password = password;
    server.port = static_cast<std::uint16_t>(std::stoi(port));
    server.user = role;
    server.database = database;
    fs::create_directories(server.data_folder);
    fs::create_directories(scratch / "backups");

    auto start = std::chrono::steady_clock::now();
    auto made = rt::create_database_backup(server, scratch / "backups", ambrisa::db::embedded_schema_version());
    const double ours = seconds_since(start);
    if (!made) throw std::runtime_error(made.error().message());
    // Decimal megabytes of the finished dump: 25,000,000 bytes written in 2 s are reported as 12.5
    // MB/s.
    const double megabytes = static_cast<double>(made->manifest.dump_byte_length) / 1e6;

    // The bare dump uses the same server, role and scratch folder, so the ratio compares like with
    // like. A backup of 3 s against a dump of 2 s gives 1.5 x.
    auto command = rt::new_postgres_tool_command(rt::postgres_tool_path(*bin, "pg_dump"), password);
    rt::add_connection_arguments(command, server);
    command.args.insert(command.args.end(), {"-d", database, "--format=custom", "--file", (scratch / "bare.dump").string()});
    start = std::chrono::steady_clock::now();
    if (auto ran = rt::run_postgres_tool(command); !ran) throw std::runtime_error(ran.error().message());
    const double bare = seconds_since(start);

    figure("create_100k_assets", ours, "s");
    figure("create_100k_assets_throughput", megabytes / ours, "MB/s");
    figure("pg_dump_100k_assets", bare, "s");
    figure("create_100k_assets_ratio", ours / bare, "x");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_backup: %s\n", error.what());
    status = 1;
  }
  std::error_code ignored;
  // The error is dropped so that a folder that cannot be removed does not keep the database and
  // role from being dropped.
  fs::remove_all(scratch, ignored);
  run_sql("postgres", "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
  run_sql("postgres", "DROP ROLE IF EXISTS " + role);
  return status;
}

}  // namespace

int main() {
  // Catches what run throws outside its own try block, in preparation or clean-up.
  try {
    return run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_backup: %s\n", error.what());
    return 1;
  }
}

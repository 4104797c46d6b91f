// Times the private cluster's cold start to a ready catalog (first run and
// adoption of a server left running) and a catalog backup of 100k assets,
// each beside the bare PostgreSQL commands doing the same in the same run.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ambrisa/db/db.hpp"
#include "ambrisa/desktop/catalog_backup_commands.hpp"
#include "ambrisa/desktop/private_postgres.hpp"
#include "ambrisa/platform/process.hpp"

namespace fs = std::filesystem;
namespace desktop = ambrisa::desktop;

namespace {

constexpr int kAssets = 100000;
// Odd, so that the median is the middle round.
constexpr int kRounds = 3;
// Both sides take their PostgreSQL programs from here, so the same binaries are compared.
const fs::path kRuntimeRoot = AMBRISA_DESKTOP_RUNTIME_ROOT;

void figure(const std::string& name, double value, const char* unit) {
  std::printf("BENCH desktop_cluster.%s %.3f %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a PostgreSQL program to its end (as the cluster owner when there is one).
void run(const std::optional<desktop::ClusterOwner>& owner, const std::string& program, std::vector<std::string> args,
         const std::string& password = {}) {
  ambrisa::platform::ProcessRequest request;
  request.program = (desktop::find_postgres_bin_dir(kRuntimeRoot) / program).string();
  request.args = std::move(args);
  // The environment answers the password prompt and keeps the password out of the argument list.
  if (!password.empty()) request.env_set.emplace_back("PGPASSWORD", password);
  if (owner) {
    // initdb and pg_ctl refuse to run as root, so setpriv switches to the owner's ids first. The
    // command becomes setpriv, its options, "--", the program's full path, then the original
    // arguments; without "--" setpriv could take options such as -D for its own.
    std::vector<std::string> wrapped{"--reuid=" + std::to_string(owner->uid), "--regid=" + std::to_string(owner->gid),
                                     "--clear-groups", "--", request.program};
    wrapped.insert(wrapped.end(), request.args.begin(), request.args.end());
    request.program = "/usr/bin/setpriv";
    request.args = std::move(wrapped);
  }
  auto result = ambrisa::platform::run_process(request);
  // An exit code counts only when the program ended by itself, so the kind of end is checked
  // before it.
  if (!result || result->end != ambrisa::platform::ProcessEnd::exited || result->exit_code != 0) {
    throw std::runtime_error(program + " failed: " + (result ? result->stderr_bytes : result.error().message));
  }
}

// A temporary folder that lives as long as the run. It is declared ahead of the cluster handles in
// run_bench, so it is removed after they are destroyed, also when an exception unwinds.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "ambrisa-bench-cluster.XXXXXX").string();
    // mkdtemp writes the final name over the X's, hence the mutable string. It creates the folder
    // with mode 0700; the chmod lets a cluster owner who is another user pass through it.
    path = fs::path(::mkdtemp(pattern.data()));
    ::chmod(path.c_str(), 0755);
  }
  ~Scratch() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// The bare commands: initdb with the same options, pg_ctl start on a free
// loopback port, createdb of the catalog and its extension, then a stop.
double bare_cold_start(const std::optional<desktop::ClusterOwner>& owner, const fs::path& root) {
  // Folder, password file, ownership and port are prepared before the clock starts, so only the
  // PostgreSQL commands are timed.
  fs::create_directories(root);
  const fs::path secret = root / "pw";
  { std::FILE* f = std::fopen(secret.c_str(), "w"); std::fputs("bench-password-0123456789", f); std::fclose(f); }
  // initdb runs as the owner, who must be able to read the password file and create the data
  // folder under root.
  if (owner) {
    ::chown(root.c_str(), owner->uid, owner->gid);
    ::chown(secret.c_str(), owner->uid, owner->gid);
  }
  const std::string data = (root / "data").string();
  auto port = desktop::probe_free_loopback_port();
  if (!port) throw std::runtime_error(port.error().message());
  const auto start = std::chrono::steady_clock::now();
  run(owner, "initdb", {"-D", data, "-U", "postgres", "--auth-host=scram-sha-256", "--auth-local=scram-sha-256",
                        "--pwfile=" + secret.string(), "--data-checksums", "--encoding=UTF8", "--locale=C"});
  // -w returns once the server accepts connections, so createdb can follow at once. The empty
  // socket directory setting leaves TCP only, which is why the clients below name the host and
  // port.
  run(owner, "pg_ctl", {"start", "-D", data, "-w", "-l", (root / "log").string(), "-o",
                        "-p " + std::to_string(*port) + " -h 127.0.0.1 -c unix_socket_directories="});
  const std::string pw = "bench-password-0123456789";
  // Client programs have no need of the owner's identity and run as the caller, with the password
  // that initdb set.
  run(std::nullopt, "createdb", {"-h", "127.0.0.1", "-p", std::to_string(*port), "-U", "postgres", "ambrisa"}, pw);
  // -X keeps a user's psqlrc out of the run.
  run(std::nullopt, "psql", {"-h", "127.0.0.1", "-p", std::to_string(*port), "-U", "postgres", "-d", "ambrisa", "-X",
                             "-c", "CREATE EXTENSION IF NOT EXISTS vector"}, pw);
  // Read before the stop, so shutdown is not part of the cold start.
  const double elapsed = seconds_since(start);
  run(owner, "pg_ctl", {"stop", "-D", data, "-m", "fast", "-w"});
  return elapsed;
}

// Needs at least one value. It sorts its own copy: 5, 1, 3 gives index 1 of 1, 3, 5, which is 3.
// An even count would give the upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run_bench() {
  auto owner = desktop::cluster_owner();
  if (!owner) throw std::runtime_error(owner.error().message());
  Scratch scratch;

  std::vector<double> ours_first, ours_adopt, bare;
  for (int round = 0; round < kRounds; ++round) {
    // A new root each round, so that every first start has to build its cluster from nothing.
    const fs::path root = scratch.path / ("ours-" + std::to_string(round)) / "postgresql";
    auto start = std::chrono::steady_clock::now();
    auto first = desktop::start_private_postgres(kRuntimeRoot, root);
    ours_first.push_back(seconds_since(start));
    if (!first) throw std::runtime_error(first.error().message());
    // A server left running: a second handle adopts it (the first is let go without a stop).
    const std::uint32_t pid = first->process_id();
    // The handle stays alive until the round ends, so its destructor cannot run between the two
    // timed starts.
    desktop::PrivatePostgres abandoned = std::move(*first);
    start = std::chrono::steady_clock::now();
    auto adopted = desktop::start_private_postgres(kRuntimeRoot, root);
    ours_adopt.push_back(seconds_since(start));
    if (!adopted) throw std::runtime_error(adopted.error().message());
    // The same process id and no child of its own show that the second start took over the running
    // server; otherwise the adoption time would really be that of another cold start.
    if (adopted->process_id() != pid || adopted->has_child()) throw std::runtime_error("the running server was not adopted");
    // Stopped before the bare commands run, so that the two servers do not compete. The result of
    // the second stop is dropped, as the server is down by then.
    if (auto stopped = desktop::stop_private_postgres(*adopted); !stopped) throw std::runtime_error(stopped.error().message());
    (void)desktop::stop_private_postgres(abandoned);
    // The bare run is part of each round, so both sides meet similar machine conditions.
    bare.push_back(bare_cold_start(*owner, scratch.path / ("bare-" + std::to_string(round))));
  }
  figure("cold_start_first_run", median(ours_first), "s");
  figure("cold_start_adoption", median(ours_adopt), "s");
  figure("bare_initdb_start_createdb", median(bare), "s");
  figure("cold_start_first_run_ratio", median(ours_first) / median(bare), "x");
  // Adoption is also divided by the full bare cold start: 0.1 s against 2 s prints 0.050.
  figure("cold_start_adoption_ratio", median(ours_adopt) / median(bare), "x");

  // A catalog of 100k assets in a private cluster, backed up through the desktop's command.
  auto cluster = desktop::start_private_postgres(kRuntimeRoot, scratch.path / "catalog" / "postgresql");
  if (!cluster) throw std::runtime_error(cluster.error().message());
  {
    // Opening the empty database applies the migrations, which create the tables filled below. The
    // block closes connection and pool before the backup is timed.
    auto pool = ambrisa::db::open_database(desktop::private_postgres_url(*cluster));
    if (!pool) throw std::runtime_error(pool.error().message());
    auto conn = pool->acquire();
    if (!conn) throw std::runtime_error(conn.error().message());
    // Assets are inserted last because they read the space and the blobs. Hashing 1 to 100000
    // gives distinct keys, so there is one asset per blob; the largest byte_length is 100,000,000.
    auto filled = (*conn)->execute_script(
        "INSERT INTO spaces (space_id) VALUES (gen_random_uuid());"
        "INSERT INTO blobs (blob_hash, byte_length) SELECT encode(sha256(i::text::bytea), 'hex'), i * 1000 "
        "  FROM generate_series(1, " + std::to_string(kAssets) + ") i;"
        "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) "
        "  SELECT gen_random_uuid(), (SELECT space_id FROM spaces LIMIT 1), blob_hash, 'image' FROM blobs;");
    if (!filled) throw std::runtime_error(filled.error().message());
  }
  // Taken before the cluster is moved into the slot; the bare pg_dump needs these connection
  // details afterwards.
  const ambrisa::runtime::PostgresServer server = cluster->backup_server();
  desktop::PrivateDatabaseSlot slot(std::move(*cluster));
  fs::create_directories(scratch.path / "backups");
  auto start = std::chrono::steady_clock::now();
  auto backup = desktop::create_catalog_backup(slot, (scratch.path / "backups").string());
  const double ours = seconds_since(start);
  if (!backup) throw std::runtime_error(backup.error());
  // The reference dumps the same database from the same server, using the pg_dump in that server's
  // own program folder.
  auto dump = ambrisa::runtime::new_postgres_tool_command(ambrisa::runtime::postgres_tool_path(server.bin_folder, "pg_dump"),
                                                         server.password);
  ambrisa::runtime::add_connection_arguments(dump, server);
  dump.args.insert(dump.args.end(), {"-d", "ambrisa", "--format=custom", "--file", (scratch.path / "bare.dump").string()});
  start = std::chrono::steady_clock::now();
  if (auto ran = ambrisa::runtime::run_postgres_tool(dump); !ran) throw std::runtime_error(ran.error().message());
  const double bare_dump = seconds_since(start);
  figure("backup_100k_assets", ours, "s");
  figure("pg_dump_100k_assets", bare_dump, "s");
  // 2.4 s against 2.0 s prints 1.200: the command's cost over a plain dump.
  figure("backup_100k_assets_ratio", ours / bare_dump, "x");
  return 0;
}

}  // namespace

int main() {
  try {
    // Catching here makes sure the stack unwinds, so the scratch folder is removed on failure too.
    return run_bench();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_desktop_cluster: %s\n", error.what());
    return 1;
  }
}

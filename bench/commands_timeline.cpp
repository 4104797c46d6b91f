// Requests per second and p99 latency of POST /ambrisa-api/v1/commands/timeline_page
// (limit 120) over a 100k-asset catalog and 64 keep-alive connections, next to
// nginx serving the same reply bytes as a static file on loopback.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/db/catalog/timeline_pages.hpp"
#include "http/command_route.hpp"
#include "db_support.hpp"
#include "http_load.hpp"
#include "http/http_server.hpp"
#include "startup/runtime.hpp"
#include "http/service.hpp"

extern char** environ;

namespace {

using ambrisa::bench::free_port;
using ambrisa::bench::Load;

// With a script, wrk sends the POST that post.lua describes; without one it falls back to plain
// GETs, which suit a static file.
std::optional<Load> wrk(const std::string& url, const std::optional<std::filesystem::path>& script) {
  return ambrisa::bench::run_wrk({.url = url, .script = script, .timeout = "30s"}, "bench_commands");
}

namespace fs = std::filesystem;
using namespace corbrin;

// Shared by the server state and the generated wrk script, so both sides of the load agree on it.
// It is pasted into a quoted Lua string, so it must hold no quote or backslash.
const std::string kToken = "bench-api-token-0123456789abcdefghijklmnop";
constexpr int kConnections = 64;
constexpr int kAssets = 100000;
constexpr const char* kDuration = "5s";




// The temporary stream closes at the end of the statement, so the bytes are flushed before the
// function returns.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }



// 100k visible assets of one source, spread over four years, each with metadata and a file.
bool seed(const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space) {
  // All steps share this one connection, because the temporary table exists only in the session
  // that created it.
  auto conn = pool.acquire();
  if (!conn) return false;
  const ambrisa::platform::Uuid source = ambrisa::platform::Uuid::random_v4();
  // Order matters: the temporary table fixes one random id and one hash per n, and the later
  // inserts read it back so their rows match. The relative path is built the same way in the last
  // two inserts to tie each file to its asset. Times step by 20 minutes, so n = 100000 lands about
  // 1389 days after the start, in October 2024. ANALYZE comes last so the planner's statistics
  // cover the full tables.
  const std::vector<std::pair<std::string, ambrisa::db::Params>> steps = {
      {"INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, '/bench/photos')", {source, space}},
      {"CREATE TEMP TABLE seed AS SELECT gen_random_uuid() AS asset_id, n, encode(sha256(n::text::bytea), 'hex') AS "
       "hash FROM generate_series(1, $1::int) n",
       {kAssets}},
      {"INSERT INTO blobs (blob_hash) SELECT hash FROM seed", {}},
      {"INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) SELECT asset_id, $1, "
       "hash, 'image', timestamptz '2021-01-01 00:00:00+00' + n * interval '20 minutes' FROM seed",
       {space}},
      {"INSERT INTO asset_metadata (asset_id, mime_type, pixel_width, pixel_height) SELECT asset_id, 'image/jpeg', "
       "4000, 3000 FROM seed",
       {}},
      {"INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
       "state, blob_hash) SELECT $1, 'p/' || n || '.jpg', 1000, 5, 'hashed', hash FROM seed",
       {source}},
      {"INSERT INTO asset_sources (library_id, relative_path, asset_id) SELECT $1, 'p/' || n || '.jpg', asset_id FROM "
       "seed",
       {source}},
      {"ANALYZE", {}},
  };
  for (const auto& [sql, params] : steps) {
    auto done = (*conn)->query(sql, params);
    if (!done) {
      std::cerr << "bench_commands: " << sql << ": " << done.error().message() << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main() {
  // Declared first and so destroyed last, after the catalog handle and the server, on early
  // returns too.
  ambrisa::bench::ScratchCatalog scratch("commands");
  auto catalog = Catalog::open(scratch.url());
  if (!catalog) {
    std::cerr << "bench_commands: " << catalog.error().message << "\n";
    return 1;
  }
  ServerState state;
  state.api_token = kToken;
  state.worker_token = kToken + "-worker";
  state.space = *ambrisa::platform::Uuid::parse("0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f");
  state.catalog = *catalog;
  // The space must exist before seeding, since the seeded libraries and assets carry its id.
  if (!(*catalog)->ensure_space(state.space) || !seed((*catalog)->pool(), state.space)) return 1;

  // The reply the load asks for, written once for nginx to serve.
  const auto first_started = std::chrono::steady_clock::now();
  // Runs the command in process, with no HTTP involved and before the server starts.
  const auto reply = ambrisa::commands::run_operation(command_context(state), "timeline_page", nlohmann::json{{"limit", 120}},
                                                      ambrisa::commands::Program::server);
  std::printf("bench_commands: one page in %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_started).count());
  // With 100k assets seeded, a page of limit 120 must come back full. The same limit stands in the
  // EXPLAIN statement and in post.lua, so change them together.
  if (!reply || reply->size() != 120) {
    std::cerr << "bench_commands: the first timeline page failed\n";
    return 1;
  }
  const std::string body = reply->dump();
  // Any value switches this on, even an empty one. EXPLAIN ANALYZE really executes the statement;
  // a failure here prints no plan and does not stop the benchmark.
  if (std::getenv("AMBRISA_BENCH_EXPLAIN") != nullptr) {
    auto statement = ambrisa::db::catalog::asset_page_statement(state.space, ambrisa::db::catalog::TimelineScope{}, std::nullopt, 120);
    auto conn = (*catalog)->pool().acquire();
    if (statement && conn) {
      auto plan = (*conn)->query("EXPLAIN ANALYZE " + statement->sql, statement->params);
      for (const auto& row : plan ? *plan : ambrisa::db::QueryResult{}) {
        std::printf("%s\n", row.get<std::string>("QUERY PLAN").value_or("").c_str());
      }
    }
  }

  // 16 hardware threads give 8. The maximum covers a single core and an unknown count reported as
  // 0, both of which would halve to 0. nginx gets the same number.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  auto runtime = Runtime::create(threads);
  if (!runtime) return 1;
  auto service = std::make_shared<const Service>(std::vector<std::string>{"https://app.example"}, state,
                                                 (*runtime)->blocking());
  HttpServer server((*runtime)->io(), service);
  // Port 0 lets the system pick a free port; the one returned goes into the load URL.
  const auto port = server.bind({"127.0.0.1", 0, false});
  if (!port) return 1;
  server.start(nullptr);

  // The process id keeps concurrent runs in separate directories.
  const fs::path prefix = fs::temp_directory_path() / ("bench-commands-" + std::to_string(::getpid()));
  fs::create_directories(prefix / "www");
  // Lets nginx workers running as another user enter the directory.
  fs::permissions(prefix, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  write_file(prefix / "www/timeline_page.json", body);
  // Kept beside www rather than in it, so nginx does not serve the token.
  write_file(prefix / "post.lua", "wrk.method = \"POST\"\nwrk.body = '{\"limit\":120}'\n"
                                  "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                                  "wrk.headers[\"Authorization\"] = \"Bearer " + kToken + "\"\n");
  const std::uint16_t nginx_port = free_port();
  const pid_t nginx = ambrisa::bench::start_nginx(prefix, threads,
                                                  "  default_type application/json;\n  server {\n    listen 127.0.0.1:" +
                                                      std::to_string(nginx_port) + ";\n    root " +
                                                      (prefix / "www").string() + ";\n  }\n");
  // Gives nginx time to start listening before the load.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("bench_commands: %d assets, reply of %zu bytes, %u server threads, %d connections, %s per run\n", kAssets,
              body.size(), threads, kConnections, kDuration);

  int status = 0;
  // The two loads run one after the other, so they do not compete for the processor.
  const auto ours = wrk("http://127.0.0.1:" + std::to_string(*port) + "/ambrisa-api/v1/commands/timeline_page",
                        prefix / "post.lua");
  const auto reference =
      nginx > 0 ? wrk("http://127.0.0.1:" + std::to_string(nginx_port) + "/timeline_page.json", std::nullopt) : std::nullopt;
  // Only a failed run against our server changes the exit status; a missing nginx figure is passed
  // on as an empty reference.
  if (ours) {
    ambrisa::bench::report_load("commands", "timeline_page", *ours, reference);
  } else {
    status = 1;
  }
  // The guard matters: kill with 0 or -1 would signal a whole group of processes. SIGQUIT asks
  // nginx to finish gracefully, and waitpid blocks until it has, so its files are no longer in use
  // when removed below.
  if (nginx > 0) {
    ::kill(nginx, SIGQUIT);
    int ignored;
    ::waitpid(nginx, &ignored, 0);
  }
  // The server runs on the runtime's io, so it closes first.
  server.close();
  (*runtime)->shutdown();
  fs::remove_all(prefix);
  return status;
}

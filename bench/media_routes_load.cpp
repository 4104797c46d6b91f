// Requests per second and p99 latency of the thumbnail route (a ~30 KB grid
// image, fresh and revalidated) over 64 keep-alive connections, and MB/s of the
// original route in 16 MiB ranges, next to nginx serving the same files.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include "ambrisa/platform/sha256.hpp"
#include <sys/resource.h>
#include <sys/stat.h>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/library/thumbnails.hpp"
#include "startup/catalog.hpp"
#include "db_support.hpp"
#include "http_load.hpp"
#include "http/http_server.hpp"
#include "startup/runtime.hpp"
#include "http/service.hpp"

// Compares the thumbnail and original media routes with nginx by serving the same files from both.
// Setup writes a photo, a cached thumbnail and a large clip, then inserts catalog rows that carry
// their paths, sizes and times, so the files have to exist before the rows. The HTTP server runs
// on threads of this process while nginx and the load generator are separate processes, which lets
// the processor time of this process stand for the server's work. A probe of each server then
// supplies the entity tags for the revalidation run. A failed run against our server makes the
// exit code 1, while a missing nginx only drops the comparison.
extern char** environ;

namespace {

using ambrisa::bench::free_port;
using ambrisa::bench::Load;

// The benchmark's own token goes with every request, as a client would send it.
std::optional<Load> wrk(const std::string& url, int connections, const std::vector<std::string>& headers);

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace corbrin;
using ambrisa::platform::Uuid;

// The probe, the load runs and the server state all read this one string, so requests and server
// agree on it.
const std::string kToken = "bench-api-token-0123456789abcdefghijklmnop";
// Neither duration is handed to run_wrk, so both must agree with the time that helper runs for.
// This one is only printed, while kDurationSeconds turns a rate back into a request count: 2000
// requests/s over 5 s is 10000 requests.
constexpr const char* kDuration = "5s";
constexpr double kDurationSeconds = 5;
constexpr std::uint64_t kRange = 16ull << 20;


// Runs a program without a shell and returns what it wrote to standard output. A failed pipe or
// spawn gives an empty string and the exit status is dropped, so callers have to notice a failure
// by its effect, such as a missing output file.
std::string run(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child the pipe's write end becomes standard output, and the read end, which only the
  // parent uses, is closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The pointers borrow from the strings in argv, which outlive the spawn call, and the list must
  // end with a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent has already closed its own write end here; otherwise read would never report end of
  // file and the loop below would hang.
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    // The child is reaped only after its output is drained. Waiting first could deadlock once the
    // child fills the pipe and blocks on writing.
    int status;
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  return text;
}


// One GET on loopback: the status and one header's value.
std::pair<unsigned, std::string> probe(std::uint16_t port, const std::string& target, const std::string& header,
                                       const std::vector<std::pair<std::string, std::string>>& send = {}) {
  // The context is never run, because only blocking socket calls are used. Their failures are
  // thrown and end up in the handler of main.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::authorization, "Bearer " + kToken);
  for (const auto& [name, value] : send) request.set(name, value);
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast limits response bodies to 8 MB by default and fails the read beyond that, so the limit
  // is raised to 64 MiB.
  parser.body_limit(64ull << 20);
  http::read(socket, buffer, parser);
  auto& response = parser.get();
  // A header the response lacks gives an empty string. The value is copied because the response
  // belongs to the parser, which ends with this function.
  return {response.result_int(), std::string(response[header])};
}




std::string hex_sha256(std::string_view bytes) { return ambrisa::platform::sha256_hex(bytes); }

// Combines seconds and nanoseconds into one integer: 1700000000 s and 250 ns give
// 1700000000000000250.
std::int64_t mtime_nanos(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Turns an error result into an exception, so the setup stops at the first statement that fails. A
// connection is acquired for each call, so callers must not count on successive statements sharing
// one.
void sql(const ambrisa::db::Pool& pool, const std::string& text, const ambrisa::db::Params& params) {
  auto conn = pool.acquire();
  if (!conn) throw std::runtime_error(conn.error().message());
  auto done = (*conn)->execute(text, params);
  if (!done) throw std::runtime_error(text + ": " + done.error().message());
}

// Makes every folder on the way readable for nginx's workers.
void open_up(const fs::path& top) {
  // Folders get 0755, since workers under another user need the execute bit to pass through them,
  // and files get 0644.
  const auto folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
  // The recursive iterator yields only what lies below its starting folder, so the top folder is
  // set on its own.
  fs::permissions(top, folder);
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    fs::permissions(entry.path(), entry.is_directory() ? folder
                                                       : fs::perms::owner_read | fs::perms::owner_write |
                                                             fs::perms::group_read | fs::perms::others_read);
  }
}

// Processor time of this process so far (the server's threads; wrk and
// PostgreSQL run in processes of their own), in microseconds.
double process_cpu_us() {
  // RUSAGE_SELF sums all threads of the process and leaves out child processes. User and system
  // time are added, so the kernel's share of sending files counts too.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Adds the token in front of the headers of the run. It goes to nginx as well, so both servers
// parse the same authorization header.
std::optional<Load> wrk(const std::string& url, int connections, const std::vector<std::string>& headers) {
  std::vector<std::string> all{"Authorization: Bearer " + kToken};
  all.insert(all.end(), headers.begin(), headers.end());
  return ambrisa::bench::run_wrk(
      {.url = url, .connections = connections, .headers = all, .refuse_non_2xx = true}, "bench_media_routes");
}

}  // namespace

// The function try block turns an exception from the setup into a message and exit code 1.
int main() try {
  // Declared before the catalog, so it is destroyed after the catalog that was opened on its URL.
  ambrisa::bench::ScratchCatalog scratch("media_routes");
  auto catalog = Catalog::open(scratch.url());
  if (!catalog) throw std::runtime_error(catalog.error().message);
  const auto& pool = (*catalog)->pool();

  // The process id keeps runs that overlap in separate folders.
  const fs::path top = fs::temp_directory_path() / ("bench-media-routes-" + std::to_string(::getpid()));
  const fs::path library_root = top / "library";
  const fs::path cache_root = top / "cache";
  fs::create_directories(library_root);

  // A grid thumbnail of about 30 KB, rendered by vips from noise.
  const fs::path source = library_root / "photo.jpg";
  // The bracketed suffix is the libvips way of giving save options with a file name. It arrives
  // intact because no shell is involved.
  run({"vips", "gaussnoise", source.string() + "[Q=85]", "512", "384"});
  // This is the digest of a word, not of the file's bytes. What matters is that the cache path,
  // the blob row and the thumbnail row all use the same value.
  const std::string photo_hash = hex_sha256("photo");
  const fs::path thumbnail =
      ambrisa::library::thumbnail_cache_path(cache_root, photo_hash, ambrisa::library::ThumbnailTier::Grid);
  fs::create_directories(thumbnail.parent_path());
  run({"vips", "gaussnoise", thumbnail.string() + "[Q=80]", "300", "225"});

  // An original of 256 MiB, read in 16 MiB ranges.
  const fs::path original = library_root / "clip.mp4";
  {
    std::ofstream out(original, std::ios::binary);
    // One 1 MiB block with a repeating pattern is written 256 times; byte 2, for example, is 262 %
    // 251 = 11. The enclosing scope closes the stream, so all data has reached the file before its
    // size and time are read for the catalog.
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) % 251);
    for (int i = 0; i < 256; ++i) out << block;
  }
  // Has to come after the files are made, since it changes only what exists, and before nginx
  // starts serving them.
  open_up(top);

  const Uuid space = *Uuid::parse("0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f");
  const Uuid library = Uuid::random_v4();
  const Uuid photo = Uuid::random_v4();
  const Uuid clip = Uuid::random_v4();
  const std::string clip_hash = hex_sha256("clip");
  sql(pool, "INSERT INTO spaces (space_id) VALUES ($1) ON CONFLICT DO NOTHING", {space});
  // The root is stored with symbolic links resolved, which matters where the temporary directory
  // is itself a link.
  sql(pool,
      "INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config) "
      "VALUES ($1, $2, $3, 'filesystem', '{\"type\":\"filesystem\"}'::jsonb)",
      {library, space, fs::canonical(library_root).string()});
  // The same id and hash tie one file's rows together across the tables, and a row is inserted
  // before those that name its id or hash.
  for (const auto& [asset, hash, relative, mime, kind] :
       {std::tuple{photo, photo_hash, std::string("photo.jpg"), std::string("image/jpeg"), std::string("image")},
        std::tuple{clip, clip_hash, std::string("clip.mp4"), std::string("video/mp4"), std::string("video")}}) {
    const fs::path file = library_root / relative;
    sql(pool, "INSERT INTO blobs (blob_hash) VALUES ($1)", {hash});
    sql(pool, "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, $4)",
        {asset, space, hash, kind});
    sql(pool, "INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, $2)", {asset, mime});
    // Size and modification time are taken from the disk at this point, so the files must not be
    // touched afterwards or the row no longer describes them.
    sql(pool,
        "INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "state) VALUES ($1, $2, $3, $4, 'discovered')",
        {library, relative, static_cast<std::int64_t>(fs::file_size(file)), mtime_nanos(file)});
    sql(pool, "INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)",
        {library, relative, asset});
  }
  // The tier here has to match both the tier used for the cache path and the last segment of the
  // requested URL.
  sql(pool,
      "INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) "
      "VALUES ($1, 'grid', $2, $3, $4)",
      {photo, thumbnail.string(), static_cast<std::int64_t>(fs::file_size(thumbnail)), photo_hash});

  // Half the hardware threads, but at least one: 16 gives 8, while 1, or the 0 that means unknown,
  // gives 1. nginx receives the same number, to keep the comparison even.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  auto runtime = Runtime::create(threads);
  if (!runtime) throw std::runtime_error("runtime");
  ServerState state;
  state.api_token = kToken;
  state.worker_token = kToken + "-worker";
  state.space = space;
  state.catalog = *catalog;
  state.library_context = std::make_shared<ambrisa::library::LibraryContext>(pool, cache_root);
  auto service = std::make_shared<const Service>(std::vector<std::string>{}, state, (*runtime)->blocking());
  HttpServer server((*runtime)->io(), service);
  // Port 0 lets the system choose a free port, and the result carries the number that was chosen.
  const auto port = server.bind({"127.0.0.1", 0, false});
  if (!port) throw std::runtime_error(port.error());
  server.start(nullptr);

  const fs::path prefix = top / "nginx";
  fs::create_directories(prefix);
  const std::uint16_t nginx_port = free_port();
  // The nginx root is the top folder, so it reaches both the cache and the library. A result that
  // is not positive means there is no reference, and later steps skip it.
  const pid_t nginx = ambrisa::bench::start_nginx(prefix, threads,
                                                  "  sendfile on;\n  server {\n    listen 127.0.0.1:" +
                                                      std::to_string(nginx_port) + ";\n    root " + top.string() +
                                                      ";\n  }\n");
  // Gives nginx time to start listening before the first probe connects to it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string thumb_path = "/ambrisa-api/v1/media/thumbnail/" + photo.to_string() + "/grid";
  const std::string clip_path = "/ambrisa-api/v1/media/original/" + clip.to_string();
  const std::string nginx_thumb = "/" + fs::relative(thumbnail, top).string();
  const std::string nginx_clip = "/library/clip.mp4";
  // Checks that the route really answers before anything is measured, and fetches the tag for the
  // revalidation run. nginx makes tags of its own, so its tag is fetched separately.
  const auto [status, tag] = probe(*port, thumb_path, "etag");
  if (status != 200) throw std::runtime_error("the thumbnail route answered " + std::to_string(status));
  const std::string nginx_tag = nginx > 0 ? probe(nginx_port, nginx_thumb, "etag").second : "";
  std::printf("bench_media_routes: %u server threads and %u nginx workers, %s per run, thumbnail %ju bytes\n", threads,
              threads, kDuration, static_cast<std::uintmax_t>(fs::file_size(thumbnail)));

  int failures = 0;
  auto measure = [&](const std::string& figure, const std::string& ours_path, const std::string& nginx_path,
                     int connections, const std::vector<std::string>& ours_headers,
                     const std::vector<std::string>& nginx_headers) -> std::optional<Load> {
    // The two processor readings enclose only the run against our server, and nginx is loaded
    // afterwards. If 10 s of processor time go into 2000 requests/s over 5 s, the figure is
    // 10000000 / 10000 = 1000 us per request.
    const double cpu_before = process_cpu_us();
    const auto ours = wrk("http://127.0.0.1:" + std::to_string(*port) + ours_path, connections, ours_headers);
    const double cpu_used = process_cpu_us() - cpu_before;
    const auto reference =
        nginx > 0 ? wrk("http://127.0.0.1:" + std::to_string(nginx_port) + nginx_path, connections, nginx_headers)
                  : std::nullopt;
    if (!ours) {
      // A failed run is counted and the remaining figures are still measured.
      ++failures;
      return std::nullopt;
    }
    ambrisa::bench::report_load("media_routes", figure, *ours, reference);
    // The server's own processor time per answered request: steadier under a
    // loaded machine than the request rate, and where its work shows.
    std::printf("BENCH media_routes.%s_server_cpu %.0f us/request\n", figure.c_str(),
                cpu_used / (ours->requests_per_second * kDurationSeconds));
    std::fflush(stdout);
    return ours;
  };
  measure("thumbnail_200", thumb_path, nginx_thumb, 64, {}, {});
  measure("thumbnail_304", thumb_path, nginx_thumb, 64, {"If-None-Match: " + tag}, {"If-None-Match: " + nginx_tag});
  const std::string range = "Range: bytes=0-" + std::to_string(kRange - 1);
  // Range ends are inclusive, hence the minus one. This range is bytes 134217728 to 150994943 and
  // starts exactly halfway through the 256 MiB file.
  const std::string middle = "Range: bytes=" + std::to_string(8 * kRange) + "-" + std::to_string(9 * kRange - 1);
  for (const auto& [figure, header] : {std::pair{std::string("original_range_first"), range},
                                       std::pair{std::string("original_range_middle"), middle}}) {
    const auto ours = wrk("http://127.0.0.1:" + std::to_string(*port) + clip_path, 8, {header});
    const auto reference =
        nginx > 0 ? wrk("http://127.0.0.1:" + std::to_string(nginx_port) + nginx_clip, 8, {header}) : std::nullopt;
    if (!ours) {
      ++failures;
      continue;
    }
    // A range is 16 MiB but the figure uses decimal megabytes, so one request counts as 16.777 MB
    // and 100 requests/s print as 1678 MB/s.
    const double mb = static_cast<double>(kRange) / 1e6;
    std::printf("BENCH media_routes.%s_throughput %.0f MB/s\n", figure.c_str(), ours->requests_per_second * mb);
    std::printf("BENCH media_routes.%s_p99 %.3f ms\n", figure.c_str(), ours->p99_ms);
    if (reference) {
      // Both servers send ranges of the same length, so the ratio of request rates is also the
      // ratio of throughputs.
      std::printf("BENCH media_routes.%s_throughput_ratio %.3f x\n", figure.c_str(),
                  ours->requests_per_second / reference->requests_per_second);
    }
  }

  // SIGQUIT asks nginx for a graceful stop. Waiting for it ensures that it has finished with its
  // prefix folder before that folder is deleted.
  if (nginx > 0) {
    ::kill(nginx, SIGQUIT);
    int ignored;
    ::waitpid(nginx, &ignored, 0);
  }
  // The server is closed while the runtime that drives its I/O still exists, and the files are
  // removed last.
  server.close();
  (*runtime)->shutdown();
  fs::remove_all(top);
  return failures == 0 ? 0 : 1;
} catch (const std::exception& error) {
  std::cerr << "bench_media_routes: " << error.what() << "\n";
  return 1;
}

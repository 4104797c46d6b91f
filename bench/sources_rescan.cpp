// A tree of N small files (AMBRISA_BENCH_SOURCES_FILES, default 100000) in
// folders of 100, made by the benchmark:
// - the walk an unchanged rescan makes (every file's size and time) beside
//   `find -printf '%s %T@\n'` over the same tree, and its peak open descriptors;
// - the delay from a file written under a watched root to its change event;
// - the time from a photo copied into a watched source to its asset in the
//   catalog: the watch's event, the rescan it queues and the worker program
//   draining the jobs (the desktop's 2 s debounce comes on top).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/library/scans.hpp"
#include "ambrisa/platform/folder_watch.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/discovery.hpp"
#include "db_support.hpp"
#include "tool_runs.hpp"

namespace fs = std::filesystem;
using namespace ambrisa;
using Clock = std::chrono::steady_clock;

namespace {

void figure(const char* name, double value, const char* unit) {
  std::printf("BENCH sources.%s %.3f %s\n", name, value, unit);
  std::fflush(stdout);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run_tool(const std::vector<std::string>& argv, std::vector<std::pair<std::string, std::string>> env = {}) {
  if (!bench::run(argv, std::move(env))) throw std::runtime_error(argv.front() + " failed");
}

bool asset_listed(const db::Pool& pool, const platform::Uuid& library_id, const std::string& relative_path) {
  auto conn = pool.acquire();
  if (!conn) return false;
  auto row = (*conn)->query_one(
      "SELECT count(*)::bigint AS n FROM library_files f JOIN managed_libraries l USING (library_id) "
      "JOIN assets a ON a.space_id = l.space_id AND a.original_blob_hash = f.blob_hash "
      "WHERE f.library_id = $1 AND f.relative_path = $2",
      {library_id, relative_path});
  return row && row->get<std::int64_t>("n").value_or(0) > 0;
}

// Seconds from a photo copied into a watched source (already scanned once)
// to its asset in the catalog.
double write_to_listed_seconds(const fs::path& base) {
  const fs::path source = base / "watched";
  fs::create_directories(source);
  fs::create_directories(base / "cache");
  fs::create_directories(base / "runtime");
  run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1600x1200:rate=2",
                      "-frames:v", "2", "-q:v", "3", (base / "frame-%d.jpg").string()});
  fs::copy_file(base / "frame-1.jpg", source / "first.jpg");

  bench::ScratchCatalog scratch("sources");
  auto pool = db::open_database(scratch.url());
  if (!pool) throw std::runtime_error(pool.error().message());
  const auto space = platform::Uuid::random_v4();
  auto library_id =
      db::catalog::upsert_managed_library(*pool, space, platform::Uuid::random_v4(), fs::canonical(source).string(), "local");
  if (!library_id) throw std::runtime_error(library_id.error().message());
  library::LibraryContext context(*pool, base / "cache");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"AMBRISA_DATABASE_URL", scratch.url()},   {"AMBRISA_CACHE_ROOT", (base / "cache").string()},
      {"AMBRISA_RUNTIME_ROOT", (base / "runtime").string()}, {"AMBRISA_SPACE_ID", space.to_string()},
      {"AMBRISA_ANALYSIS_ENABLE", "0"}};
  auto rescan_and_drain = [&] {
    if (auto queued = library::rescan_library_source(context, space, *library_id); !queued) {
      throw std::runtime_error(queued.error().message());
    }
    run_tool({AMBRISA_TESSIT_BINARY, "--drain"}, env);
  };
  rescan_and_drain();
  if (!asset_listed(*pool, *library_id, "first.jpg")) throw std::runtime_error("the first photo was not listed");

  std::mutex mutex;
  std::condition_variable seen;
  bool changed = false;
  auto watch = platform::FolderWatch::start(fs::canonical(source), [&](platform::FolderWatchEvent event) {
    if (!event.change) return;
    std::lock_guard lock(mutex);
    changed = true;
    seen.notify_all();
  });
  if (!watch) throw std::runtime_error(watch.error());
  const auto start = Clock::now();
  fs::copy_file(base / "frame-2.jpg", source / "second.jpg");
  {
    std::unique_lock lock(mutex);
    if (!seen.wait_for(lock, std::chrono::seconds(10), [&] { return changed; })) throw std::runtime_error("no event");
  }
  // The worker drains what the rescan queued; the asset counts as listed the
  // moment its row can be read, which a poller beside the drain notices.
  std::atomic<bool> listed{false};
  std::atomic<double> listed_after{0};
  std::thread poller([&] {
    while (!listed) {
      if (asset_listed(*pool, *library_id, "second.jpg")) {
        listed_after = seconds_since(start);
        listed = true;
        return;
      }
      if (seconds_since(start) > 120) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  rescan_and_drain();
  poller.join();
  watch->reset();
  if (!listed) throw std::runtime_error("the new photo was not listed");
  return listed_after.load();
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

}  // namespace

int main() {
  try {
    const int files = std::getenv("AMBRISA_BENCH_SOURCES_FILES") ? std::atoi(std::getenv("AMBRISA_BENCH_SOURCES_FILES"))
                                                                 : 100000;
    const fs::path root = fs::temp_directory_path() / ("bench-sources-" + std::to_string(::getpid()));
    for (int i = 0; i < files; ++i) {
      const fs::path folder = root / ("f" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(folder);
      std::ofstream(folder / ("img-" + std::to_string(i) + ".jpg")) << i;
    }

    // The reference: find printing each file's size and time. The two walks
    // take turns, three times each, and the best time of each counts, so that
    // a burst of load on the machine does not decide the ratio.
    platform::ProcessRequest request;
    request.program = "find";
    request.args = {root.string(), "-type", "f", "-printf", "%s %T@\n"};
    request.stdout_cap = 256 * 1024 * 1024;
    double find_seconds = 1e9;
    double walk_seconds = 1e9;
    std::atomic<bool> canceled{false};
    std::size_t peak_descriptors = 0;
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      auto found = platform::run_process(request);
      find_seconds = std::min(find_seconds, seconds_since(start));
      if (!found || found->exit_code != 0) throw std::runtime_error("find failed");

      // Ours, with a sampler of open descriptors beside it.
      std::atomic<bool> done{false};
      std::atomic<std::size_t> peak{open_descriptors()};
      const std::size_t before = peak.load();
      std::thread sampler([&] {
        while (!done) {
          const std::size_t now = open_descriptors();
          if (now > peak) peak = now;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
      start = Clock::now();
      auto walked = tessit::discover_local_files(root, canceled);
      walk_seconds = std::min(walk_seconds, seconds_since(start));
      done = true;
      sampler.join();
      if (!walked || walked->size() != static_cast<std::size_t>(files)) throw std::runtime_error("walk failed");
      peak_descriptors = std::max(peak_descriptors, peak.load() - before + 1);
    }
    figure("unchanged_rescan_walk_seconds", walk_seconds, "s");
    figure("unchanged_rescan_walk_seconds_ratio", walk_seconds / find_seconds, "x");
    figure("unchanged_rescan_peak_open_descriptors", static_cast<double>(peak_descriptors), "fd");

    // The watch over the same tree: a new file, then its change.
    std::mutex mutex;
    std::condition_variable seen;
    bool arrived = false;
    const fs::path target = root / "f0" / "new.jpg";
    auto watch = platform::FolderWatch::start(root, [&](platform::FolderWatchEvent event) {
      if (!event.change) return;
      for (const auto& path : event.change->paths) {
        if (path == target) {
          std::lock_guard lock(mutex);
          arrived = true;
          seen.notify_all();
        }
      }
    });
    if (!watch) throw std::runtime_error(watch.error());
    const auto start = Clock::now();
    std::ofstream(target) << "new";
    std::unique_lock lock(mutex);
    if (!seen.wait_for(lock, std::chrono::seconds(10), [&] { return arrived; })) throw std::runtime_error("no event");
    figure("watch_change_delay_ms", seconds_since(start) * 1000.0, "ms");
    lock.unlock();
    watch->reset();
    fs::remove_all(root);

    const fs::path listed_base = fs::temp_directory_path() / ("bench-sources-listed-" + std::to_string(::getpid()));
    const double listed = write_to_listed_seconds(listed_base);
    fs::remove_all(listed_base);
    figure("write_to_listed_ms", listed * 1000.0, "ms");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sources: %s\n", e.what());
    return 1;
  }
  return 0;
}

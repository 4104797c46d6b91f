// A tree of N small files (AMBRISA_BENCH_SOURCES_FILES, default 100000) in
// folders of 100, made by the benchmark:
// - the walk an unchanged rescan makes (every file's size and time) beside
//   `find -printf '%s %T@\n'` over the same tree, and its peak open descriptors;
// - the delay from a file written under a watched root to its change event.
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

#include "ambrisa/platform/folder_watch.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/discovery.hpp"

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

    // The reference: find printing each file's size and time.
    platform::ProcessRequest request;
    request.program = "find";
    request.args = {root.string(), "-type", "f", "-printf", "%s %T@\n"};
    request.stdout_cap = 256 * 1024 * 1024;
    auto start = Clock::now();
    auto found = platform::run_process(request);
    const double find_seconds = seconds_since(start);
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
    std::atomic<bool> canceled{false};
    start = Clock::now();
    auto walked = tessit::discover_local_files(root, canceled);
    const double walk_seconds = seconds_since(start);
    done = true;
    sampler.join();
    if (!walked || walked->size() != static_cast<std::size_t>(files)) throw std::runtime_error("walk failed");
    figure("unchanged_rescan_walk_seconds", walk_seconds, "s");
    figure("unchanged_rescan_walk_seconds_ratio", walk_seconds / find_seconds, "x");
    figure("unchanged_rescan_peak_open_descriptors", static_cast<double>(peak.load() - before + 1), "fd");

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
    start = Clock::now();
    std::ofstream(target) << "new";
    std::unique_lock lock(mutex);
    if (!seen.wait_for(lock, std::chrono::seconds(10), [&] { return arrived; })) throw std::runtime_error("no event");
    figure("watch_change_delay_ms", seconds_since(start) * 1000.0, "ms");
    lock.unlock();
    watch->reset();
    fs::remove_all(root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sources: %s\n", e.what());
    return 1;
  }
  return 0;
}

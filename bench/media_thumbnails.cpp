// Thumbnails of 12-megapixel JPEGs through the rendering operation (with
// libvips as tool runs and inside the process) against `vipsthumbnail -s 500`
// on the same files with the same parallelism, and the
// cost of one tool run through the runner against a bare posix_spawn.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "ambrisa/media/thumbnail.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "tool_runs.hpp"

// Renders the same set of JPEGs three times, through tool runs, inside the process and with
// vipsthumbnail, and reports files per second and their ratios. The three passes run one after
// another with the same thread count, so they do not compete with each other. A second part starts
// a trivial program many times, directly and through the media runner, to isolate what the runner
// adds per call. A failed rendering still lets the figures print but makes the exit code 1.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ambrisa;
using Clock = std::chrono::steady_clock;

using ambrisa::bench::parallel;
using ambrisa::bench::run;

// Spawns and reaps one child at a time, so the total divided by the runs is the full cost of a
// call. A failed spawn gives -1 instead of a time.
double bare_spawn_seconds(int runs) {
  auto started = Clock::now();
  for (int i = 0; i < runs; ++i) {
    pid_t pid;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return -1;
    int status;
    waitpid(pid, &status, 0);
  }
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// The command is built once before the clock starts, so only running it is timed. As in the bare
// version, -1 reports a failure.
double runner_seconds(int runs) {
  auto command = media::new_media_tool_command("/bin/true");
  auto started = Clock::now();
  for (int i = 0; i < runs; ++i) {
    if (!media::run_media_command(command, std::nullopt)) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

int main() {
  // The variable must hold a number, as stoul throws otherwise. The first photo is always in the
  // list, so 0 and 1 both measure one file.
  const std::size_t count = std::getenv("AMBRISA_BENCH_MEDIA_FILES") ? std::stoul(std::getenv("AMBRISA_BENCH_MEDIA_FILES")) : 200;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  auto dir = fs::temp_directory_path() / ("ambrisa-bench-media-" + platform::Uuid::random_v4().to_string());
  fs::create_directories(dir / "ours");
  fs::create_directories(dir / "reference");

  // One 4000x3000 photo-like JPEG (pattern plus noise), copied: every run
  // decodes the whole file either way.
  auto first = dir / "photo-000.jpg";
  if (!run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=4000x3000", "-vf", "noise=alls=20:allf=t", "-frames:v", "1", "-q:v", "3", "-update", "1",
            first.string()})) {
    std::fprintf(stderr, "bench_media: cannot make the sample JPEG\n");
    return 1;
  }
  std::vector<fs::path> files{first};
  for (std::size_t i = 1; i < count; ++i) {
    char name[32];
    // Pads the index to at least three digits, so 7 becomes photo-007.jpg; larger numbers simply
    // grow longer.
    std::snprintf(name, sizeof name, "photo-%03zu.jpg", i);
    fs::copy_file(first, dir / name, fs::copy_options::overwrite_existing);
    files.push_back(dir / name);
  }

  // The grid size set below equals the 500 passed to vipsthumbnail, so both sides scale to the
  // same bound. It is set before worker threads start, because changing the environment while
  // others read it is not thread-safe.
  media::MediaEngine engine;
  ::setenv("AMBRISA_THUMBNAIL_GRID_SIZE", "500", 1);
  bool ours_ok = false, reference_ok = false;
  double ours = parallel(files.size(), threads, [&](std::size_t i) {
    // The numbered folder is not created here, so render_thumbnail has to make it. One folder per
    // index keeps parallel workers from writing the same file.
    auto destination = dir / "ours" / std::to_string(i) / "grid.webp";
    return media::render_thumbnail(engine, files[i], destination, media::ThumbnailTier::Grid).has_value();
  }, ours_ok);
  // A copy with one switch changed, so both of our passes share all other engine settings.
  auto in_process = engine;
  in_process.vips_in_process = true;
  bool in_process_ok = false;
  double library = parallel(files.size(), threads, [&](std::size_t i) {
    auto destination = dir / "in-process" / std::to_string(i) / "grid.webp";
    return media::render_thumbnail(in_process, files[i], destination, media::ThumbnailTier::Grid).has_value();
  }, in_process_ok);
  double reference = parallel(files.size(), threads, [&](std::size_t i) {
    return run({"vipsthumbnail", "-s", "500", "-o", (dir / "reference" / (std::to_string(i) + ".webp")).string(),
                files[i].string()});
  }, reference_ok);
  if (!ours_ok || !in_process_ok || !reference_ok) std::fprintf(stderr, "bench_media: some thumbnails failed\n");

  // 200 files in 10 s give 20 per second. A ratio above 1 below means that the first named side is
  // faster.
  double ours_rate = static_cast<double>(files.size()) / ours;
  double reference_rate = static_cast<double>(files.size()) / reference;
  std::printf("bench_media: %zu JPEGs of 12 megapixels, %u threads\n", files.size(), threads);
  std::printf("BENCH media.thumbnails_per_s %.2f 1/s\n", ours_rate);
  std::printf("BENCH media.vipsthumbnail_per_s %.2f 1/s\n", reference_rate);
  std::printf("BENCH media.thumbnail_ratio %.3f x\n", ours_rate / reference_rate);
  double in_process_rate = static_cast<double>(files.size()) / library;
  std::printf("BENCH media.in_process_thumbnails_per_s %.2f 1/s\n", in_process_rate);
  std::printf("BENCH media.in_process_thumbnail_ratio %.3f x\n", in_process_rate / reference_rate);
  std::printf("BENCH media.in_process_vs_tool_runs_ratio %.3f x\n", in_process_rate / ours_rate);

  const int runs = 500;
  double bare = bare_spawn_seconds(runs);
  double runner = runner_seconds(runs);
  // Seconds for all runs become microseconds per call: 0.5 s over 500 runs is 1000 us.
  std::printf("BENCH media.bare_spawn_per_call %.1f us\n", bare / runs * 1e6);
  std::printf("BENCH media.runner_per_call %.1f us\n", runner / runs * 1e6);
  std::printf("BENCH media.runner_overhead_per_call %.1f us\n", (runner - bare) / runs * 1e6);
  std::printf("BENCH media.runner_ratio %.3f x\n", runner / bare);

  // The overload with an error code does not throw, so a failed cleanup cannot change the result
  // of the benchmark.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ours_ok && in_process_ok && reference_ok ? 0 : 1;
}

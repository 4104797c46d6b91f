// Ingest as a user runs it: `tessit --watch` running, a camera-like folder
// (12-megapixel JPEGs with camera tags, HEICs, PNGs and short videos;
// AMBRISA_BENCH_WATCH_FILES files, default 200) added as a source and
// scanned; the time from the scan queued to the last thumbnail, in files/s,
// beside one exiftool process reading the same files.
#include "db_support.hpp"
#include "tool_runs.hpp"

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/library/scans.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace ambrisa;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  bench::run_or_throw("ffmpeg", std::move(args));
}

// The folder, named and tagged as a camera's card: most files JPEGs, then
// HEICs, PNGs and a few videos. Answers the number of files.
int make_camera_folder(const fs::path& folder, int files) {
  fs::create_directories(folder);
  const int videos = std::max(1, files / 20);
  const int pngs = std::max(1, files / 10);
  const int heics = std::max(1, files * 3 / 20);
  const int jpegs = files - videos - pngs - heics;
  const fs::path work = folder.parent_path() / "work";
  fs::create_directories(work);
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=4000x3000:rate=25", "-frames:v", std::to_string(jpegs), "-q:v", "3",
          (folder / "DSC_%04d.JPG").string()});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=2000x1500:rate=25", "-frames:v", std::to_string(heics + pngs), "-q:v",
          "3", (work / "frame-%04d.jpg").string()});
  for (int i = 1; i <= heics + pngs; ++i) {
    char from[32], to[32];
    std::snprintf(from, sizeof from, "frame-%04d.jpg", i);
    if (i <= heics) std::snprintf(to, sizeof to, "IMG_%04d.HEIC", i);
    else std::snprintf(to, sizeof to, "SCREEN_%04d.png", i - heics);
    bench::run_or_throw("vips", {"copy", (work / from).string(), (folder / to).string()});
  }
  for (int i = 1; i <= videos; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "MOV_%04d.MP4", i);
    // Clips of different lengths, so that no two are the same file.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-frames:v", std::to_string(45 + i), "-c:v",
            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", (folder / name).string()});
  }
  // Camera tags and capture times on the photos, as a card holds them.
  bench::run_or_throw("exiftool", {"-q", "-overwrite_original", "-Make=NIKON CORPORATION", "-Model=NIKON Z 6",
                                   "-DateTimeOriginal=2024:05:01 10:00:00", "-Orientation=6", "-n",
                                   "-ext", "JPG", folder.string()});
  fs::remove_all(work);
  return jpegs + heics + pngs + videos;
}

// The worker in watch mode, with the bench's environment added to ours.
pid_t start_watch(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = AMBRISA_TESSIT_BINARY;
  std::string mode = "--watch";
  char* argv[] = {program.data(), mode.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
    throw std::runtime_error("cannot start " + program);
  }
  return pid;
}

void stop_watch(pid_t pid) {
  ::kill(pid, SIGINT);
  for (int i = 0; i < 200; ++i) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

// Whether the ingest is over: the scan done, and no job of it left queued or running.
bool ingest_done(const db::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return false;
  auto row = (*conn)->query_one(
      "SELECT count(*) FILTER (WHERE state IN ('queued', 'running') AND kind <> 'observe_media_pairs')::bigint AS open, "
      "count(*) FILTER (WHERE kind = 'import_scan' AND state = 'succeeded')::bigint AS scans FROM jobs");
  if (!row) return false;
  return row->get<std::int64_t>("open").value_or(1) == 0 && row->get<std::int64_t>("scans").value_or(0) > 0;
}

std::int64_t count_of(const db::Pool& pool, const std::string& sql) {
  auto conn = pool.acquire();
  if (!conn) throw std::runtime_error(conn.error().message());
  auto row = (*conn)->query_one(sql);
  if (!row) throw std::runtime_error(row.error().message());
  return row->get<std::int64_t>("n").value_or(0);
}

}  // namespace

int main() {
  try {
    const int wanted = std::getenv("AMBRISA_BENCH_WATCH_FILES") ? std::atoi(std::getenv("AMBRISA_BENCH_WATCH_FILES")) : 200;
    const fs::path root = fs::temp_directory_path() / ("bench-ingest-watch-" + std::to_string(::getpid()));
    const fs::path card = root / "card" / "DCIM";
    const int files = make_camera_folder(card, std::max(wanted, 20));
    fs::create_directories(root / "cache");
    fs::create_directories(root / "runtime");

    bench::ScratchCatalog scratch("ingest_watch");
    auto pool = db::open_database(scratch.url());
    if (!pool) throw std::runtime_error(pool.error().message());
    const auto space = platform::Uuid::random_v4();
    auto library_id = db::catalog::upsert_managed_library(*pool, space, platform::Uuid::random_v4(),
                                                          fs::canonical(card).string(), "local");
    if (!library_id) throw std::runtime_error(library_id.error().message());
    library::LibraryContext context(*pool, root / "cache");

    const pid_t worker = start_watch({{"AMBRISA_DATABASE_URL", scratch.url()},
                                      {"AMBRISA_CACHE_ROOT", (root / "cache").string()},
                                      {"AMBRISA_RUNTIME_ROOT", (root / "runtime").string()},
                                      {"AMBRISA_SPACE_ID", space.to_string()},
                                      {"AMBRISA_ANALYSIS_ENABLE", "0"}});
    // The worker is up and idle before the source is scanned, as a user's is.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto started = Clock::now();
    if (auto queued = library::rescan_library_source(context, space, *library_id); !queued) {
      stop_watch(worker);
      throw std::runtime_error(queued.error().message());
    }
    double watch_seconds = 0;
    while (true) {
      if (ingest_done(*pool)) {
        watch_seconds = seconds_since(started);
        // Still done a moment later: no follow-up job was on its way.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (ingest_done(*pool)) break;
      }
      if (seconds_since(started) > 1800) {
        stop_watch(worker);
        throw std::runtime_error("the ingest did not finish within 30 minutes");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop_watch(worker);
    const auto assets = count_of(*pool, "SELECT count(*)::bigint AS n FROM assets");
    const auto thumbnails = count_of(*pool, "SELECT count(DISTINCT asset_id)::bigint AS n FROM thumbnail_artifacts");
    const auto failed = count_of(*pool, "SELECT count(*)::bigint AS n FROM jobs WHERE state = 'failed'");

    const auto exif_started = Clock::now();
    bench::run_or_throw("exiftool", {"-json", "-n", "-q", card.string()});
    const double exif_seconds = seconds_since(exif_started);

    std::printf("bench_ingest_watch: %d files, %lld assets, %lld with thumbnails, %lld failed jobs\n", files,
                static_cast<long long>(assets), static_cast<long long>(thumbnails), static_cast<long long>(failed));
    std::printf("BENCH ingest_watch.watch_files_per_s %.3f files/s\n", files / watch_seconds);
    std::printf("BENCH ingest_watch.exiftool_files_per_s %.3f files/s\n", files / exif_seconds);
    std::printf("BENCH ingest_watch.watch_files_per_s_ratio %.3f x\n", exif_seconds / watch_seconds);
    fs::remove_all(root);
    if (assets == 0 || failed > 0) throw std::runtime_error("the ingest left failed jobs or no assets");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_ingest_watch: %s\n", error.what());
    return 1;
  }
  return 0;
}

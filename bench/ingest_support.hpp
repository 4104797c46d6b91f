#pragma once

// Shared by the ingest benchmarks: the camera-like folder they ingest, the
// worker in watch mode, the reference tool runs over the same files, and the
// summary of the worker's job trace.
#include "db_support.hpp"
#include "tool_runs.hpp"

#include "ambrisa/media/probe.hpp"
#include "ambrisa/platform/uuid.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace ambrisa::bench {

using IngestClock = std::chrono::steady_clock;

inline double seconds_since(IngestClock::time_point start) {
  return std::chrono::duration<double>(IngestClock::now() - start).count();
}

inline void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  run_or_throw("ffmpeg", std::move(args));
}

// A camera card's folder: 70% 12-megapixel JPEGs with camera tags and
// capture times, 15% HEICs, 10% PNGs, 5% short videos, no two files the same.
struct CameraFolder {
  std::vector<std::filesystem::path> files;   // every file
  std::vector<std::filesystem::path> stills;  // the photos and screenshots, not the videos
};

inline CameraFolder make_camera_folder(const std::filesystem::path& folder, int files) {
  namespace fs = std::filesystem;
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
    run_or_throw("vips", {"copy", (work / from).string(), (folder / to).string()});
  }
  for (int i = 1; i <= videos; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "MOV_%04d.MP4", i);
    // Clips of different lengths, so that no two are the same file.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-frames:v", std::to_string(45 + i), "-c:v",
            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", (folder / name).string()});
  }
  // Camera tags and capture times on the photos, as a card holds them.
  run_or_throw("exiftool", {"-q", "-overwrite_original", "-Make=NIKON CORPORATION", "-Model=NIKON Z 6",
                            "-DateTimeOriginal=2024:05:01 10:00:00", "-Orientation=6", "-n", "-ext", "JPG",
                            folder.string()});
  fs::remove_all(work);
  CameraFolder made;
  for (const auto& entry : fs::directory_iterator(folder)) made.files.push_back(entry.path());
  std::sort(made.files.begin(), made.files.end());
  for (const auto& file : made.files) {
    if (file.extension() != ".MP4") made.stills.push_back(file);
  }
  return made;
}

// The worker program in watch mode, with the given environment added to
// ours; stopped with SIGINT (SIGKILL after 10 s) when it goes out of scope.
class WatchWorker {
 public:
  explicit WatchWorker(const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = AMBRISA_TESSIT_BINARY;
    std::string mode = "--watch";
    char* argv[] = {program.data(), mode.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
      throw std::runtime_error("cannot start " + program);
    }
  }
  WatchWorker(const WatchWorker&) = delete;
  WatchWorker& operator=(const WatchWorker&) = delete;
  ~WatchWorker() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The worker's environment for an ingest of the bench's folder: the catalog,
// the cache and runtime folders under `root`, one space, no analysis, and
// the job trace written to `trace`.
inline std::vector<std::pair<std::string, std::string>> ingest_worker_environment(const std::string& url,
                                                                                  const std::filesystem::path& root,
                                                                                  const platform::Uuid& space,
                                                                                  const std::filesystem::path& trace) {
  return {{"AMBRISA_DATABASE_URL", url},
          {"AMBRISA_CACHE_ROOT", (root / "cache").string()},
          {"AMBRISA_RUNTIME_ROOT", (root / "runtime").string()},
          {"AMBRISA_SPACE_ID", space.to_string()},
          {"AMBRISA_ANALYSIS_ENABLE", "0"},
          {"AMBRISA_JOB_TRACE", trace.string()}};
}

inline double number_of(const db::Pool& pool, const std::string& sql) {
  auto conn = pool.acquire();
  if (!conn) throw std::runtime_error(conn.error().message());
  auto row = (*conn)->query_one(sql);
  if (!row) throw std::runtime_error(sql + ": " + row.error().message());
  auto value = row->get<std::optional<double>>("n");
  if (!value) throw std::runtime_error(sql + ": " + value.error().message());
  return value->value_or(0.0);
}

// Polls until `sql` (one column "n") answers 0, twice 200 ms apart; throws
// after `limit`.
inline void wait_until_none(const db::Pool& pool, const std::string& sql, std::chrono::seconds limit,
                            const std::string& what) {
  const auto started = IngestClock::now();
  while (true) {
    if (number_of(pool, sql) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (number_of(pool, sql) == 0) return;
    }
    if (IngestClock::now() - started > limit) throw std::runtime_error(what + " did not finish in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The metadata reference: one exiftool process over all the files, with the
// tags and options of the worker's probe. Seconds.
inline double exiftool_reference_seconds(const std::vector<std::filesystem::path>& files) {
  auto args = media::exiftool_probe_arguments(files.front());
  args.pop_back();
  args.push_back("-q");
  for (const auto& file : files) args.push_back(file.string());
  const auto started = IngestClock::now();
  run_or_throw("exiftool", std::move(args));
  return seconds_since(started);
}

// The thumbnail reference: `vipsthumbnail` at each edge size for each still,
// writing WebP as the thumbnail cache does, `lanes` runs at a time. Seconds.
inline double vipsthumbnail_reference_seconds(const std::vector<std::filesystem::path>& stills,
                                              const std::vector<int>& edges, unsigned lanes,
                                              const std::filesystem::path& out) {
  std::filesystem::create_directories(out);
  const std::size_t runs = stills.size() * edges.size();
  bool ok = false;
  const double seconds = parallel(runs, lanes, [&](std::size_t i) {
    const auto& still = stills[i / edges.size()];
    const auto edge = std::to_string(edges[i % edges.size()]);
    const auto output = out / (std::to_string(i) + "-" + edge + ".webp");
    return run({"vipsthumbnail", still.string(), "-s", edge, "-o", output.string()});
  }, ok);
  if (!ok) throw std::runtime_error("vipsthumbnail failed on some files");
  return seconds;
}

// The worker's job trace, summed up for the catalog lanes: claim latency,
// each kind's run time, and how the lanes' time (`lanes` for `wall_seconds`)
// divides into claims, tool runs, catalog statements, the rest of the jobs'
// own work, and idle waits (at the end of a sweep, and the loop's pauses).
// With a period (Unix milliseconds), only the lines written within it count,
// its length is the wall time, and the figures are named trace_<scope>_...
struct TracePeriod {
  double from_unix_ms = 0;
  double to_unix_ms = 0;
  std::string scope;
};

inline void print_job_trace(const char* subject, const std::filesystem::path& file, double wall_seconds, int lanes,
                            const std::optional<TracePeriod>& period = std::nullopt) {
  if (period) wall_seconds = (period->to_unix_ms - period->from_unix_ms) / 1000.0;
  const std::string trace_name = period ? "trace_" + period->scope + "_" : "trace_";
  const char* const t = trace_name.c_str();
  std::vector<double> claims;
  std::map<std::string, std::vector<double>> runs, tools, statements;
  double claim = 0, run = 0, tool = 0, catalog = 0, idle = 0, wait = 0;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) continue;
    const std::string event = record.value("event", "");
    if (event != "wait" && record.value("set", "") != "catalog") continue;
    if (period) {
      const double at = record.value("atUnixMs", 0.0);
      if (at < period->from_unix_ms || at > period->to_unix_ms) continue;
    }
    if (event == "job") {
      const std::string kind = record.value("kind", "");
      claims.push_back(record.value("claimMs", 0.0));
      runs[kind].push_back(record.value("runMs", 0.0));
      tools[kind].push_back(record.value("toolMs", 0.0));
      statements[kind].push_back(record.value("catalogMs", 0.0));
      claim += record.value("claimMs", 0.0);
      run += record.value("runMs", 0.0);
      tool += record.value("toolMs", 0.0);
      catalog += record.value("catalogMs", 0.0);
    } else if (event == "emptyClaim") {
      claim += record.value("claimMs", 0.0);
    } else if (event == "laneIdle") {
      idle += record.value("ms", 0.0);
    } else if (event == "wait") {
      wait += record.value("ms", 0.0) * lanes;  // every lane of the loop waits
    }
  }
  std::printf("BENCH %s.%sclaim_p50 %.3f ms\n", subject, t, percentile(claims, 0.5));
  std::printf("BENCH %s.%sclaim_p99 %.3f ms\n", subject, t, percentile(claims, 0.99));
  for (const auto& [kind, times] : runs) {
    std::printf("BENCH %s.%s%s_run_p50 %.3f ms\n", subject, t, kind.c_str(), percentile(times, 0.5));
    std::printf("BENCH %s.%s%s_run_p90 %.3f ms\n", subject, t, kind.c_str(), percentile(times, 0.9));
    std::printf("BENCH %s.%s%s_tool_p50 %.3f ms\n", subject, t, kind.c_str(), percentile(tools[kind], 0.5));
    std::printf("BENCH %s.%s%s_catalog_p50 %.3f ms\n", subject, t, kind.c_str(), percentile(statements[kind], 0.5));
  }
  const double lane_ms = wall_seconds * 1000.0 * lanes;
  const double share = lane_ms > 0 ? 100.0 / lane_ms : 0;
  std::printf("BENCH %s.%sclaim_share %.1f %%\n", subject, t, claim * share);
  std::printf("BENCH %s.%stool_share %.1f %%\n", subject, t, tool * share);
  std::printf("BENCH %s.%scatalog_share %.1f %%\n", subject, t, catalog * share);
  std::printf("BENCH %s.%sjob_other_share %.1f %%\n", subject, t, (run - tool - catalog) * share);
  std::printf("BENCH %s.%ssweep_end_idle_share %.1f %%\n", subject, t, idle * share);
  std::printf("BENCH %s.%sloop_wait_share %.1f %%\n", subject, t, wait * share);
  std::printf("BENCH %s.%sunaccounted_share %.1f %%\n", subject, t, (lane_ms - claim - run - idle - wait) * share);
}

}  // namespace ambrisa::bench

// Ingest of N 12-megapixel JPEGs (AMBRISA_BENCH_INGEST_FILES, default 1000)
// with the default lanes: hash+metadata files/s and thumbnails/s, each beside
// its baseline on the same files in the same run.
#include "db_support.hpp"
#include "tool_runs.hpp"

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/library/scans.hpp"
#include "ambrisa/platform/process.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <atomic>
#include <thread>

namespace fs = std::filesystem;
using namespace ambrisa;

namespace {

double seconds_of(db::Pool& pool, const std::string& kinds) {
  auto conn = pool.acquire();
  auto row = (*conn)->query_one(
      "SELECT extract(epoch FROM max(completed_at) - min(started_at))::float8 AS s FROM jobs "
      "WHERE kind = ANY(string_to_array($1, ',')) AND state = 'succeeded'",
      {kinds});
  if (!row) throw std::runtime_error(row.error().message());
  auto value = row->get<std::optional<double>>("s");
  return value && *value ? **value : 0.0;
}

// The worker's job trace of the run, summed up: claim latency, each kind's
// run time, and how the lanes' time divides into claims, tool runs, catalog
// statements, the rest of the jobs' own work, and idle waits.
void print_trace(const fs::path& file, double wall_seconds, int lanes) {
  std::vector<double> claims;
  std::map<std::string, std::vector<double>> runs, tools, statements;
  double claim = 0, run = 0, tool = 0, catalog = 0, idle = 0, wait = 0;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) continue;
    const std::string event = record.value("event", "");
    if (event == "job") {
      claims.push_back(record.value("claimMs", 0.0));
      runs[record.value("kind", "")].push_back(record.value("runMs", 0.0));
      tools[record.value("kind", "")].push_back(record.value("toolMs", 0.0));
      statements[record.value("kind", "")].push_back(record.value("catalogMs", 0.0));
      claim += record.value("claimMs", 0.0);
      run += record.value("runMs", 0.0);
      tool += record.value("toolMs", 0.0);
      catalog += record.value("catalogMs", 0.0);
    } else if (event == "emptyClaim") {
      claim += record.value("claimMs", 0.0);
    } else if (event == "laneIdle") {
      idle += record.value("ms", 0.0);
    } else if (event == "wait") {
      wait += record.value("ms", 0.0);
    }
  }
  std::printf("BENCH ingest.trace_claim_p50 %.3f ms\n", bench::percentile(claims, 0.5));
  std::printf("BENCH ingest.trace_claim_p99 %.3f ms\n", bench::percentile(claims, 0.99));
  for (const auto& [kind, times] : runs) {
    std::printf("BENCH ingest.trace_%s_run_p50 %.3f ms\n", kind.c_str(), bench::percentile(times, 0.5));
    std::printf("BENCH ingest.trace_%s_tool_p50 %.3f ms\n", kind.c_str(), bench::percentile(tools[kind], 0.5));
    std::printf("BENCH ingest.trace_%s_catalog_p50 %.3f ms\n", kind.c_str(), bench::percentile(statements[kind], 0.5));
  }
  // Lane time: every catalog lane for the whole run; what the trace does not
  // account for is the worker's start and catalog open of each drain pass.
  const double lane_ms = wall_seconds * 1000.0 * lanes;
  const double share = lane_ms > 0 ? 100.0 / lane_ms : 0;
  std::printf("BENCH ingest.trace_claim_share %.1f %%\n", claim * share);
  std::printf("BENCH ingest.trace_tool_share %.1f %%\n", tool * share);
  std::printf("BENCH ingest.trace_catalog_share %.1f %%\n", catalog * share);
  std::printf("BENCH ingest.trace_job_other_share %.1f %%\n", (run - tool - catalog) * share);
  std::printf("BENCH ingest.trace_lane_idle_share %.1f %%\n", (idle + wait) * share);
  std::printf("BENCH ingest.trace_unaccounted_share %.1f %%\n", (lane_ms - claim - run - idle - wait) * share);
}

}  // namespace

int main() {
  try {
    const int files = std::getenv("AMBRISA_BENCH_INGEST_FILES") ? std::atoi(std::getenv("AMBRISA_BENCH_INGEST_FILES")) : 1000;
    const fs::path root = fs::temp_directory_path() / ("bench-ingest-" + std::to_string(::getpid()));
    const fs::path source = root / "photos";
    fs::create_directories(source);
    fs::create_directories(root / "cache");
    fs::create_directories(root / "runtime");
    // 4000x3000 frames, each different, from one ffmpeg run.
    bench::run_or_throw("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=4000x3000:rate=25",
                                   "-frames:v", std::to_string(files), "-q:v", "3", (source / "img-%05d.jpg").string()});

    bench::ScratchCatalog scratch("ingest");
    auto pool = db::open_database(scratch.url());
    if (!pool) throw std::runtime_error(pool.error().message());
    const auto space = platform::Uuid::random_v4();
    auto library_id = db::catalog::upsert_managed_library(*pool, space, platform::Uuid::random_v4(),
                                                          fs::canonical(source).string(), "local");
    if (!library_id) throw std::runtime_error(library_id.error().message());
    library::LibraryContext context(*pool, root / "cache");
    if (auto queued = library::rescan_library_source(context, space, *library_id); !queued) {
      throw std::runtime_error(queued.error().message());
    }

    const std::vector<std::pair<std::string, std::string>> env = {
        {"AMBRISA_DATABASE_URL", scratch.url()},   {"AMBRISA_CACHE_ROOT", (root / "cache").string()},
        {"AMBRISA_RUNTIME_ROOT", (root / "runtime").string()}, {"AMBRISA_SPACE_ID", space.to_string()},
        {"AMBRISA_ANALYSIS_ENABLE", "0"}, {"AMBRISA_JOB_TRACE", (root / "job-trace.jsonl").string()}};
    const auto started = std::chrono::steady_clock::now();
    for (int pass = 0; pass < 10000; ++pass) {
      bench::run_or_throw(AMBRISA_TESSIT_BINARY, {"--drain"}, env);
      auto conn = pool->acquire();
      auto left = (*conn)->query_one(
          "SELECT count(*)::bigint AS n FROM jobs WHERE state IN ('queued', 'running') AND kind <> 'observe_media_pairs'");
      if (*left->get<std::int64_t>("n") == 0) break;
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double hash_metadata = seconds_of(*pool, "hash_asset,extract_metadata");
    const double thumbnails = seconds_of(*pool, "generate_thumbnail");

    // Baselines: exiftool over every file in one process; vipsthumbnail at the worker's lane count.
    const auto exif_started = std::chrono::steady_clock::now();
    bench::run_or_throw("exiftool", {"-json", "-n", "-q", source.string()});
    const double exif = std::chrono::duration<double>(std::chrono::steady_clock::now() - exif_started).count();
    std::vector<fs::path> images;
    for (const auto& entry : fs::directory_iterator(source)) images.push_back(entry.path());
    const auto vips_started = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    std::atomic<std::size_t> next{0};
    for (int lane = 0; lane < 8; ++lane) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < images.size(); i = next++) {
          bench::run_or_throw("vipsthumbnail", {images[i].string(), "-s", "500", "-o",
                                                (root / ("vt-" + std::to_string(i) + ".jpg")).string()});
        }
      });
    }
    for (auto& w : workers) w.join();
    const double vips = std::chrono::duration<double>(std::chrono::steady_clock::now() - vips_started).count();

    const double n = files;
    std::printf("BENCH ingest.total_files_per_s %.3f files/s\n", n / total);
    std::printf("BENCH ingest.hash_metadata_files_per_s %.3f files/s\n", n / hash_metadata);
    std::printf("BENCH ingest.exiftool_files_per_s %.3f files/s\n", n / exif);
    std::printf("BENCH ingest.hash_metadata_ratio %.3f x\n", (n / hash_metadata) / (n / exif));
    std::printf("BENCH ingest.thumbnails_per_s %.3f thumbnails/s\n", n / thumbnails);
    std::printf("BENCH ingest.vipsthumbnail_per_s %.3f thumbnails/s\n", n / vips);
    std::printf("BENCH ingest.thumbnail_ratio %.3f x\n", (n / thumbnails) / (n / vips));
    print_trace(root / "job-trace.jsonl", total, 8);
    fs::remove_all(root);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_ingest: %s\n", error.what());
    return 1;
  }
  return 0;
}

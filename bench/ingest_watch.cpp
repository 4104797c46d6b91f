// Ingest as a user runs it: `tessit --watch` running, a camera-like folder
// (12-megapixel JPEGs with camera tags, HEICs, PNGs and short videos;
// AMBRISA_BENCH_WATCH_FILES files, default 200) added as a source and
// scanned; the time from the scan queued to the last thumbnail, in files/s,
// beside the sum of the two tool runs over the same files: one exiftool
// process with the probe's tags, and vipsthumbnail at the worker's lane count
// at the grid size for every still (the thumbnails this ingest makes).
#include "ingest_support.hpp"

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/library/scans.hpp"
#include "ambrisa/media/thumbnail.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using namespace ambrisa;

namespace {

constexpr int kLanes = 8;  // the worker's default catalog lanes

// Open work of the ingest: 1 until the scan has succeeded, then the jobs
// left queued or running.
constexpr const char* kOpenWork =
    "SELECT (count(*) FILTER (WHERE state IN ('queued', 'running') AND kind <> 'observe_media_pairs') + "
    "CASE WHEN count(*) FILTER (WHERE kind = 'import_scan' AND state = 'succeeded') = 0 THEN 1 ELSE 0 END)::float8 "
    "AS n FROM jobs";

}  // namespace

int main() {
  try {
    const int wanted = std::getenv("AMBRISA_BENCH_WATCH_FILES") ? std::atoi(std::getenv("AMBRISA_BENCH_WATCH_FILES")) : 200;
    const fs::path root = fs::temp_directory_path() / ("bench-ingest-watch-" + std::to_string(::getpid()));
    const fs::path card = root / "card" / "DCIM";
    const auto folder = bench::make_camera_folder(card, std::max(wanted, 20));
    const auto files = static_cast<double>(folder.files.size());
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

    const fs::path trace = root / "job-trace.jsonl";
    const auto worker_started = bench::IngestClock::now();
    bench::WatchWorker worker(bench::ingest_worker_environment(scratch.url(), root, space, trace));
    // The worker is up and idle before the source is scanned, as a user's is.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto started = bench::IngestClock::now();
    if (auto queued = library::rescan_library_source(context, space, *library_id); !queued) {
      throw std::runtime_error(queued.error().message());
    }
    double watch_seconds = 0;
    while (true) {
      if (bench::number_of(*pool, kOpenWork) == 0) {
        watch_seconds = bench::seconds_since(started);
        // Still done a moment later: no follow-up job was on its way.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (bench::number_of(*pool, kOpenWork) == 0) break;
      }
      if (bench::seconds_since(started) > 1800) throw std::runtime_error("the ingest did not finish within 30 minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    worker.stop();
    const double worker_seconds = bench::seconds_since(worker_started);
    const double assets = bench::number_of(*pool, "SELECT count(*)::float8 AS n FROM assets");
    const double thumbnails =
        bench::number_of(*pool, "SELECT count(DISTINCT asset_id)::float8 AS n FROM thumbnail_artifacts");
    const double failed = bench::number_of(*pool, "SELECT count(*)::float8 AS n FROM jobs WHERE state = 'failed'");

    const double exif = bench::exiftool_reference_seconds(folder.files);
    const int grid = static_cast<int>(media::thumbnail_edge(media::MediaKind::Image, media::ThumbnailTier::Grid));
    const double vips = bench::vipsthumbnail_reference_seconds(folder.stills, {grid}, kLanes, root / "reference");

    std::printf("bench_ingest_watch: %.0f files, %.0f assets, %.0f with thumbnails, %.0f failed jobs\n", files, assets,
                thumbnails, failed);
    std::printf("BENCH ingest_watch.watch_files_per_s %.3f files/s\n", files / watch_seconds);
    std::printf("BENCH ingest_watch.exiftool_files_per_s %.3f files/s\n", files / exif);
    std::printf("BENCH ingest_watch.vipsthumbnail_files_per_s %.3f files/s\n", files / vips);
    // The reference is both tool runs one after the other.
    std::printf("BENCH ingest_watch.tools_files_per_s %.3f files/s\n", files / (exif + vips));
    std::printf("BENCH ingest_watch.watch_files_per_s_ratio %.3f x\n", (exif + vips) / watch_seconds);
    bench::print_job_trace("ingest_watch", trace, worker_seconds, kLanes);
    fs::remove_all(root);
    if (assets == 0 || failed > 0) throw std::runtime_error("the ingest left failed jobs or no assets");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_ingest_watch: %s\n", error.what());
    return 1;
  }
  return 0;
}

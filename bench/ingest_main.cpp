// Ingest of a camera-like folder (AMBRISA_BENCH_INGEST_FILES files, default
// 1000: JPEGs, HEICs, PNGs and a few videos) by the worker in watch mode, in
// two measured phases so that neither step's figure holds the other's work:
// first hash + metadata alone (the thumbnail jobs the metadata step queues are
// held back in the bench's catalog), then the grid and preview thumbnails of
// the stills alone. Each phase stands beside its reference on the same files
// in the same run: one exiftool process with the probe's tags, and
// vipsthumbnail at the worker's lane count with the same sizes. File hashing
// stands beside `openssl dgst -sha256` over the same files.
#include "ingest_support.hpp"

#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/library/scans.hpp"
#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/media/thumbnail.hpp"
#include "ambrisa/platform/sha256.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace ambrisa;

namespace {

constexpr int kLanes = 8;  // the worker's default catalog lanes

// Thumbnail jobs queued while the trigger stands wait with an unreachable
// availability time until the bench releases them.
constexpr const char* kHoldThumbnails =
    "CREATE FUNCTION bench_hold_thumbnail() RETURNS trigger LANGUAGE plpgsql AS "
    "$$ BEGIN NEW.available_at := 'infinity'; RETURN NEW; END $$; "
    "CREATE TRIGGER bench_hold_thumbnail BEFORE INSERT ON jobs FOR EACH ROW "
    "WHEN (NEW.kind = 'generate_thumbnail') EXECUTE FUNCTION bench_hold_thumbnail();";

void execute(const db::Pool& pool, const std::string& sql) {
  auto conn = pool.acquire();
  if (!conn) throw std::runtime_error(conn.error().message());
  if (auto done = (*conn)->execute_script(sql); !done) throw std::runtime_error(sql + ": " + done.error().message());
}

// Seconds of one whole-file SHA-256 pass over the files: ours in this
// process, and openssl over the same files in one process. Best of three
// turns each, taken in turn, so that a burst of load on the machine does not
// decide the figure.
std::pair<double, double> hashing_seconds(const std::vector<fs::path>& files) {
  std::vector<std::string> openssl_args{"dgst", "-sha256"};
  for (const auto& file : files) openssl_args.push_back(file.string());
  double ours = 1e300, reference = 1e300;
  for (int turn = 0; turn < 3; ++turn) {
    auto started = bench::IngestClock::now();
    for (const auto& file : files) {
      if (!platform::sha256_file(file)) throw std::runtime_error("cannot hash " + file.string());
    }
    ours = std::min(ours, bench::seconds_since(started));
    started = bench::IngestClock::now();
    bench::run_or_throw("openssl", openssl_args);
    reference = std::min(reference, bench::seconds_since(started));
  }
  return {ours, reference};
}

struct TierPhase {
  double count = 0;    // thumbnails made
  double seconds = 0;  // first start to last end
};

// Releases the held thumbnail jobs of the stills' tier and waits until they are done.
TierPhase release_tier(const db::Pool& pool, const std::string& tier) {
  const std::string jobs = "FROM jobs WHERE kind = 'generate_thumbnail' AND payload->>'queueClass' = 'live' "
                           "AND payload->>'tier' = '" + tier + "'";
  execute(pool, "UPDATE jobs SET available_at = now() " + jobs.substr(jobs.find("WHERE")) + " AND state = 'queued'");
  bench::wait_until_none(pool, "SELECT count(*)::float8 AS n " + jobs + " AND state IN ('queued', 'running')",
                         std::chrono::seconds(3600), "the " + tier + " thumbnails");
  return {bench::number_of(pool, "SELECT count(*)::float8 AS n " + jobs + " AND state = 'succeeded'"),
          bench::number_of(pool, "SELECT extract(epoch FROM max(completed_at) - min(started_at))::float8 AS n " + jobs +
                                     " AND state = 'succeeded'")};
}

}  // namespace

int main() {
  try {
    const int wanted =
        std::getenv("AMBRISA_BENCH_INGEST_FILES") ? std::atoi(std::getenv("AMBRISA_BENCH_INGEST_FILES")) : 1000;
    const fs::path root = fs::temp_directory_path() / ("bench-ingest-" + std::to_string(::getpid()));
    const fs::path card = root / "card" / "DCIM";
    const auto folder = bench::make_camera_folder(card, std::max(wanted, 20));
    fs::create_directories(root / "cache");
    fs::create_directories(root / "runtime");

    bench::ScratchCatalog scratch("ingest");
    auto pool = db::open_database(scratch.url());
    if (!pool) throw std::runtime_error(pool.error().message());
    execute(*pool, kHoldThumbnails);
    const auto space = platform::Uuid::random_v4();
    auto library_id = db::catalog::upsert_managed_library(*pool, space, platform::Uuid::random_v4(),
                                                          fs::canonical(card).string(), "local");
    if (!library_id) throw std::runtime_error(library_id.error().message());
    library::LibraryContext context(*pool, root / "cache");

    const fs::path trace = root / "job-trace.jsonl";
    const auto worker_started = bench::IngestClock::now();
    bench::WatchWorker worker(bench::ingest_worker_environment(scratch.url(), root, space, trace));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // up and idle, as a user's is

    // Phase 1: the scan, then every file hashed, probed and catalogued.
    if (auto queued = library::rescan_library_source(context, space, *library_id); !queued) {
      throw std::runtime_error(queued.error().message());
    }
    bench::wait_until_none(*pool,
                           "SELECT (count(*) FILTER (WHERE state IN ('queued', 'running') AND kind IN ('import_scan', "
                           "'hash_asset', 'extract_metadata', 'observe_sidecar')) + CASE WHEN count(*) FILTER "
                           "(WHERE kind = 'import_scan' AND state = 'succeeded') = 0 THEN 1 ELSE 0 END)::float8 AS n "
                           "FROM jobs",
                           std::chrono::seconds(3600), "the hash and metadata phase");
    const double hash_metadata = bench::number_of(
        *pool,
        "SELECT extract(epoch FROM max(completed_at) - (SELECT min(started_at) FROM jobs WHERE kind = 'import_scan'))"
        "::float8 AS n FROM jobs WHERE kind IN ('hash_asset', 'extract_metadata') AND state = 'succeeded'");
    // The phase in Unix milliseconds, for the trace of its lanes; the last
    // job's trace line is written just after its completion time.
    const bench::TracePeriod hash_metadata_period{
        bench::number_of(*pool,
                         "SELECT (extract(epoch FROM min(started_at)) * 1000)::float8 AS n FROM jobs "
                         "WHERE kind = 'import_scan'"),
        bench::number_of(*pool,
                         "SELECT (extract(epoch FROM max(completed_at)) * 1000 + 200)::float8 AS n FROM jobs "
                         "WHERE kind IN ('hash_asset', 'extract_metadata') AND state = 'succeeded'"),
        "hash_metadata"};

    // Phase 2: the grid thumbnails the metadata step queued, then a preview
    // for every still, each tier released on its own; the videos' thumbnails
    // stay held.
    std::vector<platform::Uuid> still_assets;
    {
      auto conn = pool->acquire();
      if (!conn) throw std::runtime_error(conn.error().message());
      auto rows = (*conn)->query("SELECT asset_id FROM assets WHERE media_kind <> 'video'");
      if (!rows) throw std::runtime_error(rows.error().message());
      for (auto row : *rows) {
        auto asset = row.get<platform::Uuid>("asset_id");
        if (!asset) throw std::runtime_error(asset.error().message());
        still_assets.push_back(*asset);
      }
    }
    for (const auto& asset : still_assets) {
      if (auto asked = library::request_thumbnail(context, asset, "preview", false, false); !asked) {
        throw std::runtime_error(asked.error().message());
      }
    }
    execute(*pool, "DROP TRIGGER bench_hold_thumbnail ON jobs");
    const auto grid = release_tier(*pool, "grid");
    const auto preview = release_tier(*pool, "preview");

    // The videos' thumbnails last, unmeasured, so that the run ends complete.
    execute(*pool, "UPDATE jobs SET available_at = now() WHERE kind = 'generate_thumbnail' AND state = 'queued'");
    bench::wait_until_none(*pool,
                           "SELECT count(*)::float8 AS n FROM jobs WHERE state IN ('queued', 'running') "
                           "AND kind <> 'observe_media_pairs'",
                           std::chrono::seconds(3600), "the video thumbnails");
    worker.stop();
    const double worker_seconds = bench::seconds_since(worker_started);
    const double failed = bench::number_of(*pool, "SELECT count(*)::float8 AS n FROM jobs WHERE state = 'failed'");

    const double exif = bench::exiftool_reference_seconds(folder.files);
    const auto edge = [](media::ThumbnailTier tier) {
      return static_cast<int>(media::thumbnail_edge(media::MediaKind::Image, tier));
    };
    const double vips_grid = bench::vipsthumbnail_reference_seconds(folder.stills, {edge(media::ThumbnailTier::Grid)},
                                                                    kLanes, root / "reference");
    const double vips_preview = bench::vipsthumbnail_reference_seconds(
        folder.stills, {edge(media::ThumbnailTier::Preview)}, kLanes, root / "reference");
    const auto [hash, openssl] = hashing_seconds(folder.files);
    std::uintmax_t bytes = 0;
    for (const auto& file : folder.files) bytes += fs::file_size(file);

    const double n = static_cast<double>(folder.files.size());
    const double stills = static_cast<double>(folder.stills.size());
    std::printf("bench_ingest: %zu files (%zu stills), %.0f grid and %.0f preview thumbnails of stills, %.0f failed jobs\n",
                folder.files.size(), folder.stills.size(), grid.count, preview.count, failed);
    std::printf("BENCH ingest.hash_metadata_files_per_s %.3f files/s\n", n / hash_metadata);
    std::printf("BENCH ingest.exiftool_files_per_s %.3f files/s\n", n / exif);
    std::printf("BENCH ingest.hash_metadata_ratio %.3f x\n", exif / hash_metadata);
    const auto thumbnail_figures = [](const char* name, double count, double seconds, double reference_count,
                                      double reference_seconds) {
      std::printf("BENCH ingest.%sthumbnails_per_s %.3f thumbnails/s\n", name, count / seconds);
      std::printf("BENCH ingest.%svipsthumbnail_per_s %.3f thumbnails/s\n", name, reference_count / reference_seconds);
      std::printf("BENCH ingest.%sthumbnail_ratio %.3f x\n", name,
                  (count / seconds) / (reference_count / reference_seconds));
    };
    thumbnail_figures("grid_", grid.count, grid.seconds, stills, vips_grid);
    thumbnail_figures("preview_", preview.count, preview.seconds, stills, vips_preview);
    // Both tiers: the grid and preview phases against both reference runs.
    thumbnail_figures("", grid.count + preview.count, grid.seconds + preview.seconds, 2 * stills,
                      vips_grid + vips_preview);
    const double megabytes = static_cast<double>(bytes) / 1e6;
    std::printf("BENCH ingest.file_hash_mb_per_s %.1f MB/s\n", megabytes / hash);
    std::printf("BENCH ingest.openssl_sha256_mb_per_s %.1f MB/s\n", megabytes / openssl);
    std::printf("BENCH ingest.file_hash_ratio %.3f x\n", openssl / hash);
    bench::print_job_trace("ingest", trace, worker_seconds, kLanes);
    bench::print_job_trace("ingest", trace, worker_seconds, kLanes, hash_metadata_period);
    fs::remove_all(root);
    if (failed > 0) throw std::runtime_error("the ingest left failed jobs");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_ingest: %s\n", error.what());
    return 1;
  }
  return 0;
}

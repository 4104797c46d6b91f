#include "ambrisa/tessit/branches/thumbnail_branch.hpp"

#include "ambrisa/db/catalog/originals.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/media/catalog_thumbnail_services.hpp"
#include "ambrisa/platform/mounts.hpp"
#include "ambrisa/tessit/branches/thumbnail_cache_pruning.hpp"

#include <filesystem>

namespace ambrisa::tessit {
namespace {

std::filesystem::path tool_or_path_name(const std::filesystem::path& below_root, const char* name) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(below_root, ec)) return below_root;
  return name;
}

// After a grid thumbnail: the analyses of the asset. Without an analysis
// engine nothing is queued, but a vanished asset still fails the job.
std::expected<void, std::string> schedule_grid_analyses(const db::Pool& pool, const LaneSet& lanes,
                                                        const media::ThumbnailJobOutput& outcome) {
  auto asset = db::catalog::fetch_asset_original(pool, outcome.asset_id);
  if (!asset) return std::unexpected(asset.error().message());
  if (!*asset) return std::unexpected(std::string("thumbnail asset disappeared before curation scheduling"));
  if (lanes.runtimes.curation || lanes.runtimes.semantic || lanes.runtimes.pet) {
    return std::unexpected(std::string("analysis scheduling is not part of this build"));
  }
  return {};
}

// After a preview thumbnail: the escalated face and pet analyses, which need their engines.
std::expected<void, std::string> schedule_escalated_analyses(const LaneSet& lanes) {
  if (lanes.runtimes.curation || lanes.runtimes.pet) {
    return std::unexpected(std::string("analysis scheduling is not part of this build"));
  }
  return {};
}

}  // namespace

media::MediaEngine media_engine_for(const WorkerToolPaths& tools) {
  media::MediaEngine engine;
  engine.exiftool = tool_or_path_name(tools.exiftool, "exiftool");
  engine.vips = tool_or_path_name(tools.vips, "vips");
  engine.ffmpeg = tool_or_path_name(tools.ffmpeg, "ffmpeg");
  return engine;
}

JobBranch thumbnail_branch() {
  return [](const ExecutorContext& context, const LaneSet& lanes, const db::Job& job,
            const platform::CancellationToken& signal) -> std::expected<void, std::string> {
    // 1. Render and record the tier.
    media::CatalogThumbnailServices services(*context.library, [](const std::filesystem::path& path) {
      return platform::is_network_path(path);
    });
    const media::ThumbnailJob thumbnail_job{job.job_id, std::string(db::job_kind_text(job.kind)), "running",
                                            job.payload.text};
    auto outcome = media::run_thumbnail_job(services, thumbnail_job, media_engine_for(context.tools), signal);
    if (!outcome) return std::unexpected(outcome.error().message);

    // 2. A job canceled while it rendered schedules nothing.
    {
      auto conn = context.pool.acquire();
      if (!conn) return std::unexpected(conn.error().message());
      auto state = db::fetch_job_state(**conn, job.job_id);
      if (!state) return std::unexpected(state.error().message());
      if (*state == db::JobState::Canceled) {
        return std::unexpected(std::string("thumbnail job was canceled before downstream scheduling"));
      }
    }

    // 3. The follow-up analyses of the tier.
    if (outcome->tier == media::ThumbnailTier::grid) {
      if (auto scheduled = schedule_grid_analyses(context.pool, lanes, *outcome); !scheduled) return scheduled;
    } else if (outcome->tier == media::ThumbnailTier::preview) {
      if (auto scheduled = schedule_escalated_analyses(lanes); !scheduled) return scheduled;
    }

    // 4. Completion under the lease.
    auto conn = context.pool.acquire();
    if (!conn) return std::unexpected(conn.error().message());
    auto finished = db::finish_job(**conn, job);
    if (!finished) return std::unexpected(finished.error().message());
    if (!*finished) return std::unexpected(std::string("thumbnail job lease was lost before completion"));

    // 5. Hold the cache to its budget when one is set; only the budget decides.
    if (auto budget = thumbnail_cache_limit_bytes()) return prune_thumbnail_cache(*context.library, *budget);
    return {};
  };
}

}  // namespace ambrisa::tessit

#include "ambrisa/tessit/branches/thumbnail_branch.hpp"

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/originals.hpp"
#include "ambrisa/db/catalog/thumbnail_jobs.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/tessit/catalog_thumbnail_services.hpp"
#include "ambrisa/media/tool_command.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "ambrisa/tessit/branches/curation_branch.hpp"
#include "ambrisa/tessit/branches/pet_branch.hpp"
#include "ambrisa/tessit/branches/semantic_branch.hpp"
#include "ambrisa/platform/mounts.hpp"
#include "ambrisa/tessit/branches/thumbnail_cache_pruning.hpp"
#include "ambrisa/tessit/branches/video_moment_branch.hpp"
#include "ambrisa/tessit/video_moments.hpp"
#include "ambrisa/db/enqueue.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>

namespace ambrisa::tessit {
namespace {

void log_deferred(const char* step, const std::string& failure) {
  std::cerr << "tessit deferred " << step << ": " << failure << '\n';
}

// The asset's semantic embedding job over the grid thumbnail, under the
// runtime's profile (registered for the space first).
std::expected<void, std::string> schedule_semantic_analysis(const db::Pool& pool, const SemanticRuntime& runtime,
                                                            const db::Job& job,
                                                            const media::ThumbnailJobOutput& outcome,
                                                            const db::catalog::AssetOriginal& asset,
                                                            std::string_view queue_class) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(outcome.thumbnail_path, ec))) {
    return std::unexpected(ml::MlError::preview_missing(outcome.thumbnail_path).message());
  }
  const ml::AnalysisJobInput input{asset.original_blob_hash.hex, outcome.thumbnail_path, outcome.asset_id,
                                   job.space_id};
  auto queued = enqueue_semantic_analysis(pool, runtime.encoder(), input, queue_class);
  if (!queued) return std::unexpected(queued.error().message());
  return {};
}

// The video's moment job: windows planned from its duration and the video
// moment settings, frames extracted next to its grid thumbnail. Nothing is
// queued while the feature is off, the duration is unknown or the plan fails.
void schedule_video_moments(const db::Pool& pool, const LaneSet& lanes, const db::Job& job,
                            const media::ThumbnailJobOutput& outcome, const db::catalog::AssetOriginal& asset,
                            std::optional<std::int64_t> duration_millis) {
  auto settings = video_moment_settings();
  if (!duration_millis || !settings || !lanes.runtimes.semantic) return;
  auto request = video_moment_job_request(*lanes.runtimes.semantic, *settings, outcome.asset_id,
                                          asset.original_blob_hash.hex, outcome.thumbnail_path, *duration_millis);
  if (!request) return;
  auto queued = db::enqueue_job_with_policy(pool, job.space_id, db::JobKind::AnalyzeVideoMomentAsset,
                                            request->deduplication_key, db::Json{request->payload.dump()}, false);
  if (!queued) log_deferred("video moment scheduling", queued.error().message());
}

// After a grid thumbnail: the analyses of the asset, each best effort: a step
// that fails writes one line and the next step runs. Only a vanished asset
// and the catalog failing while the asset is read fail the job.
std::expected<void, std::string> schedule_grid_analyses(const db::Pool& pool, const LaneSet& lanes,
                                                        const db::Job& job,
                                                        const media::ThumbnailJobOutput& outcome) {
  auto asset = db::catalog::fetch_asset_original(pool, outcome.asset_id);
  if (!asset) return std::unexpected(asset.error().message());
  if (!*asset) return std::unexpected(std::string("thumbnail asset disappeared before curation scheduling"));
  const bool video = (*asset)->media_kind == db::catalog::MediaKind::Video;
  const std::string_view queue_class = video ? "backfill" : "live";
  if (lanes.runtimes.curation) {
    const ml::AnalysisJobInput input{(*asset)->original_blob_hash.hex, outcome.thumbnail_path, outcome.asset_id,
                                     job.space_id};
    auto visual = enqueue_curation_capabilities(pool, *lanes.runtimes.curation, input, kVisualCapabilities, queue_class);
    if (!visual) log_deferred("visual analysis scheduling", visual.error().message());
    auto face = enqueue_curation_capabilities(pool, *lanes.runtimes.curation, input, kFaceCapabilities, queue_class);
    if (!face) log_deferred("face analysis scheduling", face.error().message());
  }
  if (lanes.runtimes.semantic) {
    auto scheduled = schedule_semantic_analysis(pool, *lanes.runtimes.semantic, job, outcome, **asset, queue_class);
    if (!scheduled) log_deferred("semantic analysis scheduling", scheduled.error());
  }
  if (video) {
    // The video's duration decides its moment windows; the read fails the job.
    auto details = db::catalog::fetch_asset_details(pool, job.space_id, {outcome.asset_id});
    if (!details) return std::unexpected(details.error().message());
    if (!details->empty()) schedule_video_moments(pool, lanes, job, outcome, **asset, details->front().duration_millis);
  }
  if (lanes.runtimes.pet) {
    auto scheduled = enqueue_pet_analysis(pool, job.space_id, *lanes.runtimes.pet, outcome.asset_id,
                                          (*asset)->original_blob_hash.hex, outcome.thumbnail_path, queue_class);
    if (!scheduled) log_deferred("pet analysis scheduling", scheduled.error());
  }
  return {};
}

// After a preview thumbnail: the face and pet analyses an escalation asked
// for, read from the job's row (a flag set while the job ran counts). Not best
// effort: every failure fails the job.
std::expected<void, std::string> schedule_escalated_analyses(const db::Pool& pool, const LaneSet& lanes,
                                                             const db::Job& job,
                                                             const media::ThumbnailJobOutput& outcome) {
  auto escalated = db::catalog::thumbnail_job_escalated(pool, job.job_id);
  if (!escalated) return std::unexpected(escalated.error().message());
  if (!*escalated) return {};
  // Face, then pet: each reads the asset first.
  if (lanes.runtimes.curation) {
    auto asset = db::catalog::fetch_asset_original(pool, outcome.asset_id);
    if (!asset) return std::unexpected(asset.error().message());
    if (!*asset) return std::unexpected(std::string("escalated preview asset disappeared"));
    const ml::AnalysisJobInput input{(*asset)->original_blob_hash.hex, outcome.thumbnail_path, outcome.asset_id,
                                     job.space_id};
    auto face = enqueue_curation_capabilities(pool, *lanes.runtimes.curation, input, kFaceCapabilities, "live");
    if (!face) return std::unexpected(face.error().message());
  }
  if (lanes.runtimes.pet) {
    auto asset = db::catalog::fetch_asset_original(pool, outcome.asset_id);
    if (!asset) return std::unexpected(asset.error().message());
    if (!*asset) return std::unexpected(std::string("escalated preview pet asset disappeared"));
    return enqueue_pet_analysis(pool, job.space_id, *lanes.runtimes.pet, outcome.asset_id,
                                (*asset)->original_blob_hash.hex, outcome.thumbnail_path, "live");
  }
  return {};
}

}  // namespace

media::MediaEngine media_engine_for(const WorkerToolPaths& tools) {
  media::MediaEngine engine;
  engine.exiftool = media::installed_tool_or_name(tools.exiftool, "exiftool");
  engine.vips = media::installed_tool_or_name(tools.vips, "vips");
  engine.ffmpeg = media::installed_tool_or_name(tools.ffmpeg, "ffmpeg");
  // The still thumbnail's libvips steps run in this process: the same
  // operations and options as the `vips` runs, without two tool starts per image.
  engine.vips_in_process = true;
  // The thumbnail steps probe the file again; the hash job's probe of the
  // unchanged file answers them.
  engine.reuse_probes = true;
  return engine;
}

JobBranch thumbnail_branch() {
  return [](const ExecutorContext& context, const LaneSet& lanes, const db::Job& job,
            const platform::CancellationToken& signal) -> std::expected<void, std::string> {
    // 1. Render and record the tier.
    tessit::CatalogThumbnailServices services(*context.library, [](const std::filesystem::path& path) {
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
    if (outcome->tier == media::ThumbnailTier::Grid) {
      if (auto scheduled = schedule_grid_analyses(context.pool, lanes, job, *outcome); !scheduled) return scheduled;
    } else if (outcome->tier == media::ThumbnailTier::Preview) {
      if (auto scheduled = schedule_escalated_analyses(context.pool, lanes, job, *outcome); !scheduled) {
        return scheduled;
      }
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

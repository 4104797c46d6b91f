/*
 * Runs video moment jobs and builds the requests that queue them. The request builder plans time
 * windows from the video's duration and writes them into a payload, which the branch reads back
 * when the job runs. The branch checks the payload's profile, then the indexing function checks
 * that the video is unchanged, gets a file it can read locally, extracts frames, and embeds and
 * stores them one by one before it finishes the job. The work on that file sits in an inner lambda
 * so that its early returns still reach the release of the file.
 */
#include "ambrisa/tessit/branches/video_moment_branch.hpp"

#include <cmath>
#include <exception>
#include <future>
#include <system_error>

#include "ambrisa/db/catalog/originals.hpp"
#include "ambrisa/db/catalog/semantic_embeddings.hpp"
#include "ambrisa/tessit/catalog_thumbnail_services.hpp"
#include "ambrisa/media/frame_extraction.hpp"
#include "ambrisa/ml/semantic_contract.hpp"
#include "ambrisa/platform/mounts.hpp"
#include "ambrisa/tessit/branches/semantic_branch.hpp"
#include "ambrisa/tessit/branches/thumbnail_branch.hpp"
#include "ambrisa/tessit/cancel_watch.hpp"
#include "ambrisa/tessit/video_moments.hpp"

namespace ambrisa::tessit {
namespace {

namespace fs = std::filesystem;

using Failure = std::unexpected<std::string>;

// Frames are stored as they are embedded, so a failure partway returns after the earlier frames
// have already been written.
std::expected<void, std::string> index_video_moments(const ExecutorContext& context, const SemanticRuntime& runtime,
                                                     const db::Job& job, const VideoMomentJobPayload& payload) {
  // 1. The video is still the one the job was planned for.
  auto asset = db::catalog::fetch_asset_original(context.pool, payload.asset_id);
  if (!asset) return Failure(asset.error().message());
  if (!*asset) return Failure("video moment asset disappeared");
  // The windows were planned from the duration of one particular Blob; if the asset now has
  // another, they may not fit it.
  if ((*asset)->media_kind != db::catalog::MediaKind::Video || (*asset)->original_blob_hash.hex != payload.source_blob) {
    return Failure("video moment job is stale for the current video Blob");
  }

  // 2-3. A local file to read: the original, or a staged copy of a network one.
  const auto library = context.library ? *context.library : library::LibraryContext(context.pool, {});
  tessit::CatalogThumbnailServices services(library, [](const fs::path& path) { return platform::is_network_path(path); });
  auto source = services.resolve_original_source(payload.asset_id);
  if (!source) return Failure(source.error().message);
  if (!*source) return Failure("video moment source is unavailable");
  // The source is looked up separately from the asset above, so the hash is compared again in case
  // it changed in between.
  if ((*source)->original_blob_hash != payload.source_blob) {
    return Failure("video moment source changed before extraction");
  }
  // Once this succeeds the source must be released, so code added below belongs inside the lambda
  // if it can return early.
  auto staged = services.acquire_processing_source((*source)->path, payload.source_blob, true);
  if (!staged) return Failure(staged.error().message);

  // The lambda is called at once; a return inside it sets the outcome and does not leave the outer
  // function.
  std::expected<void, std::string> outcome = [&]() -> std::expected<void, std::string> {
    // 4. Every window finite, non-negative and non-empty.
    std::vector<media::FrameWindow> windows;
    windows.reserve(payload.windows.size());
    for (const auto& window : payload.windows) {
      const double start = window.start_seconds == 0 ? 0.0 : window.start_seconds;  // -0 reads as 0
      // A window from 4 to 4 is refused as empty and one from 5 to 4 as reversed. One bad window
      // fails the job before any frame is extracted.
      if (!std::isfinite(start) || start < 0 || !std::isfinite(window.end_seconds) || !(start < window.end_seconds)) {
        return Failure(
            media::tool_failure("", "video moment window must be finite, non-negative, and non-empty", "video-moment")
                .message());
      }
      windows.push_back({start, window.end_seconds});
    }

    // 5-6. The frames, under the job's cancellation watch.
    CancelWatch watch(context.pool, job.job_id);
    // The watch lives until the lambda ends, so its signal covers the extraction and every frame
    // in the loop.
    const auto& signal = watch.signal();
    // The windows are moved into the request, so the loop below looks them up in the payload,
    // which has the same order and length.
    auto frames = media::extract_video_moment_frames(
        media_engine_for(context.tools),
        media::FrameExtractionRequest{*staged, payload.frame_directory, std::move(windows), payload.max_dimension,
                                      payload.samples_per_window},
        signal);
    if (!frames) return Failure(frames.error().message());

    // 7. One frame after another: embed under a permit, then store.
    for (const auto& frame : *frames) {
      // The index comes from the extraction and is used as a subscript next: with three windows, 0
      // to 2 pass and 3 fails the job.
      if (frame.window_index >= payload.windows.size()) return Failure("video moment frame window disappeared");
      const auto& window = payload.windows[frame.window_index];
      std::error_code ec;
      // A missing frame is reported before time is spent waiting for a permit.
      if (!fs::is_regular_file(frame.path, ec)) return Failure(ml::MlError::preview_missing(frame.path).message());
      // Declared outside the block so that the vector outlives the permit.
      std::expected<std::vector<float>, ml::MlError> normalized = std::unexpected(ml::MlError::message(""));
      {
        // Each frame takes its own permit, which lets other work on the same budget run between
        // frames.
        auto permit = runtime.budget().acquire(runtime.request(), signal);
        if (!permit) return Failure(permit.error().message());
        if (signal.is_cancelled()) return Failure(ml::MlError::fixed(ml::MlErrorKind::ResourceCancelled).message());
        // The inference runs on a thread of its own; the lane waits for it.
        auto task = std::async(std::launch::async, [&runtime, path = frame.path]() { return runtime.embed_image_file(path); });
        std::expected<std::vector<float>, ml::MlError> raw = std::unexpected(ml::MlError::message(""));
        try {
          // An exception from the inference thread is rethrown here and becomes the job's failure
          // text.
          raw = task.get();
        } catch (const std::exception& error) {
          return Failure(ml::MlError::message(std::string("video moment frame task failed: ") + error.what()).message());
        }
        if (!raw) return Failure(raw.error().message());
        // A cancellation during the inference is noticed only now; the vector is dropped and
        // nothing is stored for this frame.
        if (signal.is_cancelled()) return Failure(ml::MlError::fixed(ml::MlErrorKind::ResourceCancelled).message());
        normalized = ml::normalize_embedding(runtime.profile(), *raw);
        if (!normalized) return Failure(normalized.error().message());
      }  // the permit covers the inference only, not the catalog write
      // The record holds a signed 32-bit index: 2147483647 is the last one kept, and 2147483648
      // becomes -1.
      const auto chunk = frame.window_index > 2147483647U ? -1 : static_cast<std::int32_t>(frame.window_index);
      // The values are matched by position. The three times in a row are the window's start, its
      // end and the frame's own time, so a swapped pair could go unnoticed by the compiler.
      const db::catalog::VideoMomentRecord moment{payload.source_blob,   std::move(*normalized), payload.asset_id,
                                                  job.space_id,          payload.model_profile_id,
                                                  window.start_seconds,  window.end_seconds,     frame.seconds,
                                                  chunk,                 static_cast<std::int16_t>(frame.frame_index)};
      // The connection is taken after the inference and given up with each pass, so the loop holds
      // none while the model runs.
      auto conn = context.pool.acquire();
      if (!conn) return Failure(conn.error().message());
      auto stored = db::catalog::store_video_moment_embedding(**conn, moment);
      if (!stored) return Failure(stored.error().message());
    }

    // 8. Completion under the lease.
    auto conn = context.pool.acquire();
    if (!conn) return Failure(conn.error().message());
    // An extraction that succeeds with no frames also gets here and finishes the job with nothing
    // stored.
    auto finished = db::finish_job(**conn, job);
    if (!finished) return Failure(finished.error().message());
    // The moments stay stored even though the job is reported as failed.
    if (!*finished) return Failure("video moment job lease was lost before completion");
    return {};
  }();
  // 9. The staged copy is released whatever the outcome.
  services.release_processing_source(*staged);
  return outcome;
}

}  // namespace

// The cancellation token passed in is left unnamed because the indexing function sets up its own
// watch on the job.
JobBranch video_moment_branch() {
  return [](const ExecutorContext& context, const LaneSet& lanes, const db::Job& job,
            const platform::CancellationToken&) -> std::expected<void, std::string> {
    if (!lanes.runtimes.semantic) return Failure("local semantic runtime is not configured for video moments");
    auto payload = json::read_text<VideoMomentJobPayload>(job.payload.text);
    if (!payload) return Failure("invalid video moment job payload: " + payload.error().with_path());
    // The records are stored under the payload's profile id but computed with the loaded runtime,
    // so a mismatch would label vectors with a profile that did not produce them.
    if (lanes.runtimes.semantic->profile_id() != payload->model_profile_id) {
      return Failure("video moment job profile does not match the loaded engine");
    }
    return index_video_moments(context, *lanes.runtimes.semantic, job, *payload);
  };
}

// Gives nothing when no windows can be planned, and the thumbnail branch then queues no job.
std::optional<VideoMomentJobRequest> video_moment_job_request(const SemanticRuntime& runtime,
                                                              const VideoMomentSettings& settings,
                                                              const platform::Uuid& asset_id,
                                                              const std::string& source_blob,
                                                              const std::filesystem::path& thumbnail_path,
                                                              std::int64_t duration_millis) {
  // Dividing by 1000.0 keeps the fraction: 12500 ms becomes 12.5 s.
  auto windows = plan_video_moment_windows(static_cast<double>(duration_millis) / 1000.0, settings.chunk_seconds,
                                           settings.overlap_seconds);
  if (!windows) return std::nullopt;
  // "/c/grid/a.jpg" puts the frames in "/c/grid/video-moments"; a bare "a.jpg" has no parent and
  // gives "./video-moments".
  const fs::path folder = thumbnail_path.has_parent_path() ? thumbnail_path.parent_path() : fs::path(".");
  VideoMomentJobPayload payload{asset_id, source_blob, (folder / "video-moments").string(), {},
                                settings.samples_per_window, settings.max_dimension, runtime.profile_id()};
  for (const auto& window : *windows) payload.windows.push_back({window.start_seconds, window.end_seconds});
  // The key changes with the asset, the Blob or the profile version. The window settings are not
  // part of it, so changing only those yields the same key.
  VideoMomentJobRequest request{"asset:" + asset_id.to_string() + ":blob:" + source_blob +
                                    ":provider:video-moment:profile:" + runtime.profile().descriptor.profile_version,
                                nlohmann::json::parse(json::write_text(payload))};
  // Moments queue as backfill, like the other analyses the thumbnail branch schedules for a
  // video's grid thumbnail.
  request.payload["queueClass"] = "backfill";
  return request;
}

}  // namespace ambrisa::tessit

/*
 * Turns catalog listings of assets that need semantic or video-moment analysis into jobs on the
 * database queue. Both passes hand queue_candidates a listing limited by batch and a callback that
 * builds the payload and enqueues it under the deduplication key made with it. The callback
 * answers true after a successful enqueue, false to pass over a candidate, or an error text. The
 * semantic pass registers its model profile first; the video pass needs video moment settings.
 */
#include "ambrisa/tessit/analysis_backfills.hpp"

#include "ambrisa/db/catalog/analysis_backfills.hpp"
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/library/original.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "ambrisa/tessit/branches/semantic_branch.hpp"
#include "ambrisa/tessit/branches/video_moment_branch.hpp"
#include "ambrisa/tessit/video_moments.hpp"

namespace ambrisa::tessit {

std::expected<std::uint64_t, std::string> backfill_stale_semantic(const db::Pool& pool, const platform::Uuid& space_id,
                                                                  const SemanticRuntime& runtime,
                                                                  std::uint16_t batch) {
  // Registration comes before the listing, so a failure here ends the pass before a candidate has
  // been listed or queued.
  auto registered = ensure_analysis_model_profiles(pool, space_id, runtime.profile().descriptor);
  if (!registered) return std::unexpected(registered.error().message());
  return queue_candidates(db::catalog::list_semantic_backfill_candidates(pool, space_id, runtime.profile_id(), batch,
                                                                         db::catalog::CandidateHashes::Checked),
                          [&](const db::catalog::BackfillCandidate& candidate) -> std::expected<bool, std::string> {
    const ml::AnalysisJobInput input{candidate.original_blob_hash, candidate.cache_path, candidate.asset_id, space_id};
    auto request = ml::build_analysis_job_payload(runtime.encoder(), input, "backfill");
    if (!request) return std::unexpected(request.error().message());
    // The returned job is not looked at: true means the enqueue call succeeded, not that a new job
    // was made.
    auto job = db::enqueue_job(pool, space_id, db::JobKind::AnalyzeSemanticAsset, request->deduplication_key,
                               db::Json{request->payload.dump()});
    if (!job) return std::unexpected(job.error().message());
    return true;
  });
}

std::expected<std::uint64_t, std::string> backfill_video_moments(const db::Pool& pool,
                                                                 const library::LibraryContext& library,
                                                                 const platform::Uuid& space_id,
                                                                 const SemanticRuntime& runtime, std::uint16_t batch) {
  const auto settings = video_moment_settings();
  // Missing settings are no error: the pass reports zero without asking the catalog.
  if (!settings) return 0;
  return queue_candidates(
      db::catalog::video_moment_backfill_candidates(pool, space_id, runtime.profile_id(), batch),
      [&](const db::catalog::VideoMomentBackfillCandidate& candidate) -> std::expected<bool, std::string> {
    // A retry waits until the original can be read again, unchanged.
    if (candidate.recoverable_source_failure) {
      // A failed lookup, a missing source and a changed hash end alike in false, so one unreadable
      // original is passed over without an error.
      auto source = library::resolve_original_source(library, candidate.asset_id);
      if (!source || !*source || (*source)->original_blob_hash != candidate.original_blob_hash) return false;
    }
    auto request = video_moment_job_request(runtime, *settings, candidate.asset_id, candidate.original_blob_hash,
                                            candidate.cache_path, candidate.duration_millis);
    // A request that cannot be built is passed over here, where the semantic pass returns an error
    // text.
    if (!request) return false;
    // This key and the next go in after the request was built, so they do not alter its
    // deduplication key.
    request->payload["frameExtractionRevision"] = "ffprobe-frame-time-v2";
    if (candidate.recoverable_source_failure) request->payload["sourceRecovery"] = true;
    // The last argument lets a recovery candidate be queued again although an earlier job for it
    // failed.
    auto job = db::enqueue_job_with_policy(pool, space_id, db::JobKind::AnalyzeVideoMomentAsset,
                                           request->deduplication_key, db::Json{request->payload.dump()},
                                           candidate.recoverable_source_failure);
    if (!job) return std::unexpected(job.error().message());
    return true;
  });
}

}  // namespace ambrisa::tessit

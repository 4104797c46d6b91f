/*
 * Defines how job and pipeline progress records become JSON, by pairing each key with a pointer to
 * the member that holds its value. Each describe overload is picked by the Tag of its record type
 * and sits in that type's namespace, where argument-dependent lookup can find it. The descriptions
 * are function-local statics, built once on first use and handed out by reference. The functions
 * are inline so that several sources can include them. The compiler checks the member pointers but
 * not the key strings: a changed key silently changes what clients see.
 */
#pragma once

// The JSON forms of the job list and the pipeline progress records.
#include "ambrisa/db/catalog/pipeline_progress.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::db {

// The answer to job_progress is written with these keys, so they are part of what its clients rely
// on.
inline const auto& describe(ambrisa::json::Tag<JobSummary>) {
  namespace json = ambrisa::json;
  using J = JobSummary;
  static const auto d = json::record<J>(
      "JobSummary", json::lenient, json::field("jobId", &J::job_id), json::field("kind", &J::kind),
      json::field("state", &J::state), json::field("progressCompleted", &J::progress_completed),
      json::field("progressTotal", &J::progress_total), json::field("progressDetail", &J::progress_detail),
      json::field("lastError", &J::last_error), json::field("attemptCount", &J::attempt_count),
      json::field("createdAt", &J::created_at), json::field("updatedAt", &J::updated_at),
      json::field("pauseRequested", &J::pause_requested));
  return d;
}

}  // namespace ambrisa::db

namespace ambrisa::db::catalog {

// A stage carries separate counts and no total: a client that wants one adds up completed, queued,
// running, paused and failed.
inline const auto& describe(ambrisa::json::Tag<PipelineStageProgress>) {
  namespace json = ambrisa::json;
  using S = PipelineStageProgress;
  static const auto d = json::record<S>(
      "PipelineStageProgress", json::lenient, json::field("stage", &S::stage), json::field("completed", &S::completed),
      json::field("queued", &S::queued), json::field("running", &S::running), json::field("paused", &S::paused),
      json::field("failed", &S::failed));
  return d;
}

inline const auto& describe(ambrisa::json::Tag<PipelineJobTiming>) {
  namespace json = ambrisa::json;
  using T = PipelineJobTiming;
  // The record name given here, JobKindTiming, differs from the name of the C++ type, which
  // matters when searching for either. Units stand in the keys: waits, runs and ages are in
  // seconds, the remaining estimate in minutes.
  static const auto d = json::record<T>(
      "JobKindTiming", json::lenient, json::field("kind", &T::kind), json::field("label", &T::label),
      json::field("stage", &T::stage), json::field("completed", &T::completed), json::field("queued", &T::queued),
      json::field("running", &T::running), json::field("paused", &T::paused), json::field("failed", &T::failed),
      json::field("completedLastMinute", &T::completed_last_minute),
      json::field("completedLastFiveMinutes", &T::completed_last_five_minutes),
      json::field("averageQueueWaitSeconds", &T::average_queue_wait_seconds),
      json::field("averageRunSeconds", &T::average_run_seconds),
      json::field("averageEndToEndSeconds", &T::average_end_to_end_seconds),
      json::field("oldestQueuedSeconds", &T::oldest_queued_seconds),
      json::field("oldestRunningSeconds", &T::oldest_running_seconds),
      json::field("throughputPerMinute", &T::throughput_per_minute),
      json::field("estimatedRemainingMinutes", &T::estimated_remaining_minutes));
  return d;
}

// Six keys (kind, label, throughputPerMinute, oldestQueuedSeconds, oldestRunningSeconds,
// estimatedRemainingMinutes) are the same as in the timing record, so a rename in one has to be
// made in the other to keep them alike. Only reason and queueDepth are its own.
inline const auto& describe(ambrisa::json::Tag<PipelineBottleneck>) {
  namespace json = ambrisa::json;
  using B = PipelineBottleneck;
  static const auto d = json::record<B>(
      "PipelineBottleneck", json::lenient, json::field("kind", &B::kind), json::field("label", &B::label),
      json::field("reason", &B::reason), json::field("queueDepth", &B::queue_depth),
      json::field("throughputPerMinute", &B::throughput_per_minute),
      json::field("oldestQueuedSeconds", &B::oldest_queued_seconds),
      json::field("oldestRunningSeconds", &B::oldest_running_seconds),
      json::field("estimatedRemainingMinutes", &B::estimated_remaining_minutes));
  return d;
}

// The outermost record of the progress answer. Its counts fall into five groups by prefix: scan,
// browse, pipeline, analysis and video, each with a total, pending and failed. Browse has ready
// where the others have completed, and scan alone has counting. Two members of the same type
// swapped in this list would still compile, so check each key against its pointer when editing.
inline const auto& describe(ambrisa::json::Tag<LibraryPipelineProgress>) {
  namespace json = ambrisa::json;
  using P = LibraryPipelineProgress;
  static const auto d = json::record<P>(
      "LibraryPipelineProgress", json::lenient, json::field("stages", &P::stages),
      json::field("jobTimings", &P::job_timings), json::field("bottleneck", &P::bottleneck),
      json::field("remaining", &P::remaining), json::field("failed", &P::failed),
      json::field("scanTotal", &P::scan_total), json::field("scanCompleted", &P::scan_completed),
      json::field("scanPending", &P::scan_pending), json::field("scanFailed", &P::scan_failed),
      json::field("scanCounting", &P::scan_counting), json::field("browseTotal", &P::browse_total),
      json::field("browseReady", &P::browse_ready), json::field("browsePending", &P::browse_pending),
      json::field("browseFailed", &P::browse_failed), json::field("pipelineTotal", &P::pipeline_total),
      json::field("pipelineCompleted", &P::pipeline_completed), json::field("pipelinePending", &P::pipeline_pending),
      json::field("pipelineFailed", &P::pipeline_failed), json::field("analysisTotal", &P::analysis_total),
      json::field("analysisCompleted", &P::analysis_completed), json::field("analysisPending", &P::analysis_pending),
      json::field("analysisFailed", &P::analysis_failed), json::field("videoTotal", &P::video_total),
      json::field("videoCompleted", &P::video_completed), json::field("videoPending", &P::video_pending),
      json::field("videoFailed", &P::video_failed));
  return d;
}

}  // namespace ambrisa::db::catalog

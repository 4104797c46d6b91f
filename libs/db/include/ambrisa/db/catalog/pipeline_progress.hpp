#pragma once

// How far a space's libraries are through the pipeline: per-stage job counts,
// per-kind throughput and waiting times with the bottleneck, the latest scans'
// items, and the readiness of the visible assets for browsing and analysis.
// Read-only; every figure comes from one aggregate statement.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

// The stages in their fixed order.
inline constexpr std::array<std::string_view, 6> kPipelineStages = {"discovery", "ingest", "metadata",
                                                                    "analysis",  "video",  "other"};

// A job kind's stage, label and rank (11 and the kind itself for any other kind).
struct PipelineKindInfo {
  std::string stage;
  std::string label;
  int rank = 11;
};
PipelineKindInfo pipeline_kind_info(std::string_view kind);

struct PipelineStageProgress {
  std::string stage;
  std::int64_t completed = 0;
  std::int64_t queued = 0;
  std::int64_t running = 0;
  std::int64_t paused = 0;
  std::int64_t failed = 0;
};

struct PipelineJobTiming {
  std::string kind;
  std::string label;
  std::string stage;
  std::int64_t completed = 0;
  std::int64_t queued = 0;
  std::int64_t running = 0;
  std::int64_t paused = 0;
  std::int64_t failed = 0;
  std::int64_t completed_last_minute = 0;
  std::int64_t completed_last_five_minutes = 0;
  std::int64_t average_queue_wait_seconds = 0;
  std::int64_t average_run_seconds = 0;
  std::int64_t average_end_to_end_seconds = 0;
  std::int64_t oldest_queued_seconds = 0;
  std::int64_t oldest_running_seconds = 0;
  std::int64_t throughput_per_minute = 0;
  std::optional<std::int64_t> estimated_remaining_minutes;
};

struct PipelineBottleneck {
  std::string kind;
  std::string label;
  std::string reason;
  std::int64_t queue_depth = 0;
  std::int64_t throughput_per_minute = 0;
  std::int64_t oldest_queued_seconds = 0;
  std::int64_t oldest_running_seconds = 0;
  std::optional<std::int64_t> estimated_remaining_minutes;
};

struct LibraryPipelineProgress {
  // All six stages in stage order, empty ones included.
  std::vector<PipelineStageProgress> stages;
  std::vector<PipelineJobTiming> job_timings;
  std::optional<PipelineBottleneck> bottleneck;
  std::int64_t remaining = 0;
  std::int64_t failed = 0;
  std::int64_t scan_total = 0;
  std::int64_t scan_completed = 0;
  std::int64_t scan_pending = 0;
  std::int64_t scan_failed = 0;
  bool scan_counting = false;
  std::int64_t browse_total = 0;
  std::int64_t browse_ready = 0;
  std::int64_t browse_pending = 0;
  std::int64_t browse_failed = 0;
  std::int64_t pipeline_total = 0;
  std::int64_t pipeline_completed = 0;
  std::int64_t pipeline_pending = 0;
  std::int64_t pipeline_failed = 0;
  std::int64_t analysis_total = 0;
  std::int64_t analysis_completed = 0;
  std::int64_t analysis_pending = 0;
  std::int64_t analysis_failed = 0;
  std::int64_t video_total = 0;
  std::int64_t video_completed = 0;
  std::int64_t video_pending = 0;
  std::int64_t video_failed = 0;
};

// Fills throughput_per_minute (five-minute count × 12) and the estimate
// (⌈backlog × 60 ÷ throughput⌉ when both are at least 1), saturating.
void derive_pipeline_timing(PipelineJobTiming& timing);

// The bottleneck record of the chosen timing row: its figures, and the reason
// "Longest estimated drain time", or "No completion recorded in the last 5
// minutes" when its throughput is zero. None without a row.
std::optional<PipelineBottleneck> pipeline_bottleneck(const std::optional<PipelineJobTiming>& chosen);

// The entry with the largest score among those with work outstanding (later
// entries win ties); none without one.
std::optional<PipelineBottleneck> choose_pipeline_bottleneck(const std::vector<PipelineJobTiming>& timings);

// The stages with at least one counted job, in stage order.
std::vector<PipelineStageProgress> nonempty_pipeline_stages(const std::vector<PipelineStageProgress>& stages);

std::expected<LibraryPipelineProgress, DbError> fetch_pipeline_progress(const Pool& pool,
                                                                        const platform::Uuid& space_id);

}  // namespace ambrisa::db::catalog

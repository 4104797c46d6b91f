#pragma once

// The analyze_video_moment_asset branch: the worker takes still frames inside
// the planned windows of a video, embeds each with its local semantic model
// and stores one row per window and sample, so that search by words finds the
// moment of a video in which something is seen.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ambrisa/tessit/executor.hpp"
#include "ambrisa/tessit/video_moments.hpp"

namespace ambrisa::tessit {

// The executor branch: checks the payload against the loaded model, indexes
// the video's moments and completes the job under its lease.
JobBranch video_moment_branch();

class SemanticRuntime;

// The moment job of a video, before it is queued: its deduplication key and
// its payload (a VideoMomentJobPayload, queued as backfill work).
struct VideoMomentJobRequest {
  std::string deduplication_key;
  nlohmann::json payload;
};

// Windows from the duration and the settings, frames in "video-moments"
// beside the grid thumbnail `thumbnail_path`; none when the duration gives no
// valid windows.
std::optional<VideoMomentJobRequest> video_moment_job_request(const SemanticRuntime& runtime,
                                                              const VideoMomentSettings& settings,
                                                              const platform::Uuid& asset_id,
                                                              const std::string& source_blob,
                                                              const std::filesystem::path& thumbnail_path,
                                                              std::int64_t duration_millis);

}  // namespace ambrisa::tessit

#pragma once

// Video moment analysis settings, read from the environment at each use, the
// planner that cuts a video into overlapping windows, and the job payload
// that carries the plan.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::tessit {

struct VideoMomentSettings {
  double chunk_seconds = 6.0;
  double overlap_seconds = 2.0;
  std::uint32_t max_dimension = 480;
  std::uint16_t samples_per_window = 4;
};

struct VideoMomentWindow {
  double start_seconds = 0;
  double end_seconds = 0;
  friend bool operator==(const VideoMomentWindow&, const VideoMomentWindow&) = default;
};

enum class VideoMomentWindowError { InvalidDuration, InvalidWindowLengths, WindowArithmeticFailed };

// AMBRISA_VIDEO_MOMENTS_ENABLE exactly "1" and every other variable valid
// (unset ones take their defaults); none switches the feature off.
std::optional<VideoMomentSettings> video_moment_settings();

// Windows of `chunk` seconds starting every chunk - overlap seconds, the last
// one ending at the duration. At most 100000 windows (a longer plan fails as
// window arithmetic).
std::expected<std::vector<VideoMomentWindow>, VideoMomentWindowError> plan_video_moment_windows(double duration,
                                                                                                double chunk,
                                                                                                double overlap);

struct VideoTimeRange {
  double start_seconds = 0;
  double end_seconds = 0;
};
inline const auto& describe(json::Tag<VideoTimeRange>) {
  static const auto d = json::record<VideoTimeRange>("VideoTimeRange", json::lenient,
                                                     json::field("startSeconds", &VideoTimeRange::start_seconds),
                                                     json::field("endSeconds", &VideoTimeRange::end_seconds));
  return d;
}

struct VideoMomentJobPayload {
  platform::Uuid asset_id;
  std::string source_blob;
  std::string frame_directory;
  std::vector<VideoTimeRange> windows;
  std::uint16_t samples_per_window = 0;
  std::uint32_t max_dimension = 0;
  platform::Uuid model_profile_id;
};
inline const auto& describe(json::Tag<VideoMomentJobPayload>) {
  static const auto d = json::record<VideoMomentJobPayload>(
      "VideoMomentJobPayload", json::lenient, json::field("assetId", &VideoMomentJobPayload::asset_id),
      json::field("sourceBlob", &VideoMomentJobPayload::source_blob),
      json::field("frameDirectory", &VideoMomentJobPayload::frame_directory),
      json::field("windows", &VideoMomentJobPayload::windows),
      json::field("samplesPerWindow", &VideoMomentJobPayload::samples_per_window),
      json::field("maxDimension", &VideoMomentJobPayload::max_dimension),
      json::field("modelProfileId", &VideoMomentJobPayload::model_profile_id));
  return d;
}

}  // namespace ambrisa::tessit

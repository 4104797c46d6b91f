#pragma once

// Still frames of a video at evenly spread times inside time windows, written
// as JPEG files for video-moment analysis.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/media/error.hpp"
#include "ambrisa/media/probe.hpp"
#include "ambrisa/media/tool_command.hpp"

namespace ambrisa::media {

struct FrameWindow {
  double start_seconds = 0;
  double end_seconds = 0;  // exclusive
};

struct FrameExtractionRequest {
  std::filesystem::path source_path;
  std::filesystem::path output_dir;  // created when missing
  std::vector<FrameWindow> windows;  // not empty
  std::uint32_t max_dimension = 0;   // 128 to 4096
  std::uint16_t samples_per_window = 0;  // 1 to 64
};

struct ExtractedFrame {
  std::filesystem::path path;
  double seconds = 0;  // the sample's target time, or the frame found by the probe
  std::uint32_t window_index = 0;
  std::uint16_t frame_index = 0;
};

// One JPEG per window and sample ("window-000000-frame-000.jpg"), taken by
// FFmpeg at start + (end - start) * (j + 0.5) / n; when FFmpeg writes nothing
// there, ffprobe finds the nearest real frame inside the window. Every tool
// run is bounded by 30 seconds and watches the token. On any failure the
// frames of this call are removed again. Blocking.
std::expected<std::vector<ExtractedFrame>, MediaEngineError> extract_video_moment_frames(
    const MediaEngine& engine, FrameExtractionRequest request, std::optional<CancellationToken> token);

// Deletes every frame's file, ignoring failures.
void remove_extracted_frames(const std::vector<ExtractedFrame>& frames);

// A time as the tools read it: fixed point, six decimals, no exponent.
std::string tool_seconds(double seconds);

// The time of the frame nearest to `target` among ffprobe's
// "best_effort_timestamp_time" answers inside [start, end); the first wins a tie.
std::optional<double> nearest_probed_frame(const nlohmann::json& probe, double target, double start, double end);

}  // namespace ambrisa::media

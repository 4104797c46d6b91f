/*
 * Grabs evenly spread still frames from time windows of a video, using ffmpeg and, as a fallback,
 * ffprobe. For each sample extract_video_moment_frames computes a target time, has ffmpeg write a
 * temporary JPEG, and renames it to its final name once it is known to hold data. If ffmpeg writes
 * nothing, ffprobe lists the real frame times nearby and nearest_probed_frame picks the one to
 * retry. The call is all or nothing: a failure or a noticed cancellation removes the frames made
 * so far.
 */
#include "ambrisa/media/frame_extraction.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::media {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGrabPurpose = "video-moment";
constexpr std::string_view kProbePurpose = "video-frame-probe";

std::string padded(std::uint64_t value, int width) {
  auto text = std::to_string(value);
  // Pads but never cuts: 12 at width 6 gives "000012", while a longer number stays whole. Padded
  // names sort in numeric order up to that width.
  if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
  return text;
}

// ffmpeg reads "file:" paths as plain files, whatever protocol-like prefix or
// leading dash the name has.
std::string tool_file(const fs::path& path) { return "file:" + path.string(); }

MediaCommand grab_command(const fs::path& ffmpeg, const FrameExtractionRequest& request, double seek,
                          const fs::path& temporary) {
  auto command = new_media_tool_command(ffmpeg);
  // `-nostdin` keeps ffmpeg from reading the parent's input. `-ss` comes before `-i`, which makes
  // it seek in the input instead of decoding and dropping everything before the target.
  for (const char* a : {"-hide_banner", "-loglevel", "error", "-nostdin", "-ss"}) command.arg(a);
  command.arg(tool_seconds(seek)).arg("-i").arg(tool_file(request.source_path)).arg("-frames:v").arg("1").arg("-vf");
  const auto edge = std::to_string(request.max_dimension);
  // Fits the frame inside a square and keeps its proportions: 1920x1080 with an edge of 512
  // becomes 512x288.
  command.arg("scale=w=" + edge + ":h=" + edge + ":force_original_aspect_ratio=decrease");
  for (const char* a : {"-pix_fmt", "yuvj420p", "-strict", "unofficial", "-q:v", "3", "-y"}) command.arg(a);
  command.arg(tool_file(temporary));
  return command;
}

// Folds both ways a tool can fail, no result from the run and a bad exit, into one error type.
// stdout_bytes is filled only on success.
std::expected<void, MediaEngineError> run_checked(const MediaCommand& command, std::string_view purpose,
                                                  const std::string& source, const std::optional<CancellationToken>& token,
                                                  std::string* stdout_bytes = nullptr) {
  auto output = run_media_command(command, token);
  if (!output) return std::unexpected(tool_failure(source, output.error().message, purpose));
  if (auto checked = check_tool_exit(purpose, source, *output); !checked) return std::unexpected(checked.error());
  if (stdout_bytes) *stdout_bytes = std::move(output->stdout_bytes);
  return {};
}

}  // namespace

std::string tool_seconds(double seconds) {
  // The largest double has 309 digits before the point, so with sign, point, six decimals and the
  // end mark it still fits. Fixed notation avoids exponents in the tool arguments.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
  return buffer;
}

std::optional<double> nearest_probed_frame(const nlohmann::json& probe, double target, double start, double end) {
  if (!probe.is_object()) return std::nullopt;
  auto frames = probe.find("frames");
  if (frames == probe.end() || !frames->is_array()) return std::nullopt;
  std::optional<double> best;
  for (const auto& frame : *frames) {
    if (!frame.is_object()) continue;
    auto it = frame.find("best_effort_timestamp_time");
    if (it == frame.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    double ts = 0;
    auto [end_ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ts);
    // The whole text must be a finite number, so "N/A" or "1.5s" skips that frame and not the
    // whole answer.
    if (ec != std::errc() || end_ptr != text.data() + text.size() || !std::isfinite(ts)) continue;
    if (ts < start || ts >= end) continue;
    // The strict comparison keeps the earlier listed frame on a tie.
    if (!best || std::fabs(ts - target) < std::fabs(*best - target)) best = ts;
  }
  return best;
}

void remove_extracted_frames(const std::vector<ExtractedFrame>& frames) {
  for (const auto& frame : frames) {
    std::error_code ec;
    fs::remove(frame.path, ec);
  }
}

std::expected<std::vector<ExtractedFrame>, MediaEngineError> extract_video_moment_frames(
    const MediaEngine& engine, FrameExtractionRequest request, std::optional<CancellationToken> token) {
  const std::string source = request.source_path.string();
  std::error_code ec;
  if (!fs::is_regular_file(request.source_path, ec) || !engine.ffmpeg) return std::unexpected(unsupported_media(source));
  // At least one sample is required, which also keeps the divisions by n below from dividing by
  // zero.
  if (request.windows.empty() || request.samples_per_window < 1 || request.samples_per_window > 64 ||
      request.max_dimension < 128 || request.max_dimension > 4096) {
    return std::unexpected(tool_failure(source, "invalid frame extraction request", kGrabPurpose));
  }
  fs::create_directories(request.output_dir, ec);
  if (ec) return std::unexpected(tool_failure(source, ec.message(), kGrabPurpose));

  const auto n = request.samples_per_window;
  std::vector<ExtractedFrame> frames;
  frames.reserve(request.windows.size() > std::numeric_limits<std::size_t>::max() / n ? std::numeric_limits<std::size_t>::max()
                                                                                     : request.windows.size() * n);
  const fs::path ffprobe = ffprobe_program_path(*engine.ffmpeg);

  for (std::size_t w = 0; w < request.windows.size(); ++w) {
    const auto window = request.windows[w];
    for (std::uint16_t j = 0; j < n; ++j) {
      // Checked before each sample; the same token is also handed to every tool run.
      if (token && token->is_cancelled()) {
        remove_extracted_frames(frames);
        return std::unexpected(cancelled_error());
      }
      // Aims at the middle of each of n equal slices, so no sample sits on a window edge. A window
      // from 10 to 14 with n = 4 gives 10.5, 11.5, 12.5 and 13.5.
      double t = window.start_seconds + (window.end_seconds - window.start_seconds) * ((j + 0.5) / n);
      const std::string stem = "window-" + padded(w, 6) + "-frame-" + padded(j, 3);
      const fs::path final_path = request.output_dir / (stem + ".jpg");
      // The temporary lies in the output folder so that the rename stays within one file system,
      // and it still ends in .jpg because ffmpeg picks the output format from the name.
      const fs::path temporary =
          request.output_dir / ("." + stem + "." + platform::Uuid::random_v4().to_string() + ".partial.jpg");

      // Groups the steps of one sample so that each failure leaves through a single cleanup below.
      // It captures by reference because the fallback changes t, which is recorded with the frame.
      auto sample = [&]() -> std::expected<void, MediaEngineError> {
        if (auto grabbed = run_checked(grab_command(*engine.ffmpeg, request, t, temporary), kGrabPurpose, source, token);
            !grabbed) {
          return grabbed;
        }
        std::error_code exists_ec;
        if (!fs::is_regular_file(temporary, exists_ec)) {
          // FFmpeg wrote no frame (a target past the last decodable one):
          // ask ffprobe for the real frames around the target.
          auto command = new_media_tool_command(ffprobe);
          for (const char* a : {"-v", "error", "-select_streams", "v:0", "-read_intervals"}) command.arg(a);
          // Looks one second to each side, clamped at zero: t = 0.4 gives "0.000000%1.400000".
          command.arg(tool_seconds(std::max(t - 1, 0.0)) + "%" + tool_seconds(t + 1));
          for (const char* a : {"-show_frames", "-show_entries", "frame=best_effort_timestamp_time", "-of", "json"}) {
            command.arg(a);
          }
          command.arg(tool_file(request.source_path));
          std::string answer;
          if (auto probed = run_checked(command, kProbePurpose, source, token, &answer); !probed) return probed;
          nlohmann::json parsed;
          try {
            parsed = nlohmann::json::parse(answer);
          } catch (const std::exception& e) {
            return std::unexpected(tool_failure(source, e.what(), kProbePurpose));
          }
          // If no frame lies in the window there is no second grab, and file_size below reports
          // the missing file.
          if (auto found = nearest_probed_frame(parsed, t, window.start_seconds, window.end_seconds)) {
            t = *found;
            // Seeks one microsecond early, the smallest step tool_seconds can print, so that
            // rounding does not put the seek point past the chosen frame.
            if (auto grabbed = run_checked(grab_command(*engine.ffmpeg, request, std::max(t - 0.000001, 0.0), temporary),
                                           kGrabPurpose, source, token);
                !grabbed) {
              return grabbed;
            }
          }
        }
        std::error_code size_ec;
        const auto size = fs::file_size(temporary, size_ec);
        if (size_ec) return std::unexpected(tool_failure(source, size_ec.message(), kGrabPurpose));
        if (size == 0) return std::unexpected(tool_failure(source, "FFmpeg produced an empty candidate frame", kGrabPurpose));
        std::error_code rename_ec;
        // Final names depend only on window and sample index, so a later call with the same folder
        // replaces frames of an earlier one.
        fs::rename(temporary, final_path, rename_ec);
        if (rename_ec) return std::unexpected(tool_failure(final_path.string(), rename_ec.message(), kGrabPurpose));
        // The new name reaches the disk before the frame is handed on.
        (void)platform::sync_folder(request.output_dir);
        return {};
      };

      // The current sample is not in `frames` yet, so its temporary is removed separately.
      if (auto done = sample(); !done) {
        std::error_code remove_ec;
        fs::remove(temporary, remove_ec);
        remove_extracted_frames(frames);
        return std::unexpected(done.error());
      }
      // t is the probed time if the fallback ran, otherwise the computed target.
      frames.push_back(ExtractedFrame{final_path, t,
                                      w > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                                     : static_cast<std::uint32_t>(w),
                                      j});
    }
  }
  return frames;
}

}  // namespace ambrisa::media

#include "vips_in_process.hpp"

#include <vips/vips.h>

#include "ambrisa/platform/job_timing.hpp"

#include <chrono>

namespace ambrisa::media {

namespace {

bool vips_ready() {
  static const bool ready = VIPS_INIT("ambrisa") == 0;
  return ready;
}

// Stops a running libvips evaluation once the deadline passes or the token
// is cancelled: the "eval" signal fires as pixels are computed and setting
// the kill flag makes the pipeline fail with an error.
struct Watch {
  Deadline deadline;
  const std::optional<CancellationToken>* token;
  bool stopped = false;
  bool timed_out = false;
};

void on_eval(VipsImage* image, VipsProgress*, void* data) {
  auto* watch = static_cast<Watch*>(data);
  if (watch->token && *watch->token && (*watch->token)->is_cancelled()) {
    watch->stopped = true;
  } else if (std::chrono::steady_clock::now() >= watch->deadline) {
    watch->stopped = true;
    watch->timed_out = true;
  }
  if (watch->stopped) vips_image_set_kill(image, TRUE);
}

std::string take_vips_error() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  if (text.empty()) text = "libvips could not process the image.\n";
  return text;
}

// Writes the image to the file (saver and its defaults chosen by the file
// name, as the command-line tool does), watching the deadline and the token.
// A tool-like result: status 0, or status 1 with libvips' error text.
InProcessStep write_watched(VipsImage* image, const std::filesystem::path& output, Deadline deadline,
                            const std::optional<CancellationToken>& token) {
  Watch watch{deadline, &token};
  vips_image_set_progress(image, TRUE);
  auto handler = g_signal_connect(image, "eval", G_CALLBACK(on_eval), &watch);
  int rc = vips_image_write_to_file(image, output.c_str(), nullptr);
  g_signal_handler_disconnect(image, handler);
  // Savers such as WebP encode after the last pixels are computed, when no
  // "eval" fires: a cancellation or deadline that came meanwhile still stops
  // the step, as it would stop the command-line tool.
  if (!watch.stopped) {
    if (token && token->is_cancelled()) {
      watch.stopped = true;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      watch.stopped = true;
      watch.timed_out = true;
    }
  }
  if (watch.stopped) {
    vips_error_clear();
    return std::unexpected(media_engine_interrupt_error(watch.timed_out).message);
  }
  MediaCommandOutput result;
  if (rc != 0) {
    result.status = 1;
    result.stderr_bytes = take_vips_error();
  }
  return result;
}

std::optional<std::string> interrupted(Deadline deadline, const std::optional<CancellationToken>& token) {
  if (token && token->is_cancelled()) return media_engine_interrupt_error(false).message;
  if (std::chrono::steady_clock::now() >= deadline) return media_engine_interrupt_error(true).message;
  return std::nullopt;
}

MediaCommandOutput failed(std::string message) {
  MediaCommandOutput result;
  result.status = 1;
  result.stderr_bytes = std::move(message);
  return result;
}

}  // namespace

InProcessStep vips_thumbnail_in_process(const std::filesystem::path& input, const std::filesystem::path& output,
                                        std::uint32_t edge, Deadline deadline,
                                        const std::optional<CancellationToken>& token) {
  const platform::PhaseScope timed(platform::JobPhase::tool);
  if (auto stop = interrupted(deadline, token)) return std::unexpected(*stop);
  if (!vips_ready()) return failed(take_vips_error());
  // The file is read through a source object of its own: libvips' operation
  // cache keys loads by their arguments, and a fresh source per call keeps a
  // changed file at the same path from being answered by an earlier load.
  VipsSource* source = vips_source_new_from_file(input.c_str());
  if (!source) return failed(take_vips_error());
  VipsImage* thumbnail = nullptr;
  int e = static_cast<int>(edge);
  int rc = vips_thumbnail_source(source, &thumbnail, e, "height", e, "size", VIPS_SIZE_DOWN, "auto_rotate", TRUE, nullptr);
  g_object_unref(source);
  if (rc != 0) return failed(take_vips_error());
  auto written = write_watched(thumbnail, output, deadline, token);
  g_object_unref(thumbnail);
  return written;
}

InProcessStep vips_srgb_in_process(const std::filesystem::path& input, const std::filesystem::path& output,
                                   Deadline deadline, const std::optional<CancellationToken>& token) {
  const platform::PhaseScope timed(platform::JobPhase::tool);
  if (auto stop = interrupted(deadline, token)) return std::unexpected(*stop);
  if (!vips_ready()) return failed(take_vips_error());
  VipsImage* image = vips_image_new_from_file(input.c_str(), nullptr);
  if (!image) return failed(take_vips_error());
  VipsImage* converted = nullptr;
  int rc = vips_colourspace(image, &converted, VIPS_INTERPRETATION_sRGB, nullptr);
  g_object_unref(image);
  if (rc != 0) return failed(take_vips_error());
  auto written = write_watched(converted, output, deadline, token);
  g_object_unref(converted);
  return written;
}

std::expected<ImageBands, std::string> read_image_bands(const std::filesystem::path& file) {
  const auto error_text = [] {
    std::string text = take_vips_error();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  };
  if (!vips_ready()) return std::unexpected(error_text());
  VipsImage* image = vips_image_new_from_file(file.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!image) return std::unexpected(error_text());
  const ImageBands bands{vips_image_get_bands(image), vips_image_hasalpha(image) != 0};
  g_object_unref(image);
  return bands;
}

}  // namespace ambrisa::media

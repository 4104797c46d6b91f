/*
 * Does image work with libvips inside the process instead of starting a tool. The thumbnail and
 * sRGB steps answer like a tool, with status 0 or 1 and error text, and keep the unexpected branch
 * for cancellation and deadline. libvips computes pixels lazily, so those steps mostly set up a
 * pipeline and the work happens in write_watched, where it can be stopped. The export and header
 * functions return plain error strings and take no deadline. Error text comes from a libvips
 * buffer shared by the process, so it is taken and cleared right after a failure.
 */
#include "vips_in_process.hpp"

#include "ambrisa/media/export_main_stage.hpp"

#include <vips/vips.h>

#include "ambrisa/platform/job_timing.hpp"

#include <chrono>
#include <system_error>

namespace ambrisa::media {

namespace {

bool vips_ready() {
  // Runs once, on first use. A failed initialisation is remembered, and later calls fail without
  // trying again.
  static const bool ready = VIPS_INIT("ambrisa") == 0;
  return ready;
}

// Stops a running libvips evaluation once the deadline passes or the token
// is cancelled: the "eval" signal fires as pixels are computed and setting
// the kill flag makes the pipeline fail with an error.
struct Watch {
  Deadline deadline;
  // Points at the caller's optional, which must outlive the watch. Both the pointer and the
  // optional may be empty, in which case only the deadline counts.
  const std::optional<CancellationToken>* token;
  bool stopped = false;
  // Set together with stopped when the deadline was the cause; stopped alone means cancellation.
  bool timed_out = false;
};

void on_eval(VipsImage* image, VipsProgress*, void* data) {
  auto* watch = static_cast<Watch*>(data);
  // Cancellation is tested first, so it is the reason reported when both conditions are first seen
  // together.
  if (watch->token && *watch->token && (*watch->token)->is_cancelled()) {
    watch->stopped = true;
  } else if (std::chrono::steady_clock::now() >= watch->deadline) {
    watch->stopped = true;
    watch->timed_out = true;
  }
  if (watch->stopped) vips_image_set_kill(image, TRUE);
}

// Copies the text before clearing, since the pointer refers to the buffer itself. The fallback
// makes sure a failure has some message.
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
  // Without this libvips emits no "eval" signals and the watch would never run.
  vips_image_set_progress(image, TRUE);
  auto handler = g_signal_connect(image, "eval", G_CALLBACK(on_eval), &watch);
  int rc = vips_image_write_to_file(image, output.c_str(), nullptr);
  // The handler holds the address of a local variable while the image lives on in the caller, so
  // it must be detached before this function returns.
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
  // An interruption outranks the write result: a killed pipeline also leaves libvips error text,
  // which is dropped in favour of the real reason. A write that finished too late is reported as
  // interrupted as well. The output file is not removed here.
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

// Check made before any libvips work, so a step that is already cancelled or late never opens its
// input.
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

// The edge is used for both width and height, and the image is fitted into that square without
// being enlarged. With edge 256, a 4000 by 3000 picture becomes 256 by 192 and a 200 by 100 one
// keeps its size. The stored orientation is applied.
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
  // The thumbnail holds its own reference to what it still has to read, so this one can go at
  // once, on success and on failure alike.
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
  // Only sets up the conversion; damaged pixel data may not show until the write below, which then
  // returns status 1.
  int rc = vips_colourspace(image, &converted, VIPS_INTERPRETATION_sRGB, nullptr);
  g_object_unref(image);
  if (rc != 0) return failed(take_vips_error());
  auto written = write_watched(converted, output, deadline, token);
  g_object_unref(converted);
  return written;
}

namespace {

std::string trimmed_vips_error() {
  std::string text = take_vips_error();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Drops the reference when the scope ends.
struct ImageRef {
  VipsImage* image = nullptr;
  ImageRef() = default;
  // Copying is disabled because two holders would each drop the same reference.
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  ~ImageRef() {
    if (image) g_object_unref(image);
  }
  // Replaces the held image by the result of one libvips call.
  template <class Op>
  bool step(Op op) {
    VipsImage* out = nullptr;
    // On failure the held image stays in place and the destructor frees it. On success the new
    // image keeps its own reference to its input, so the old one can be released although pixels
    // are still to be computed.
    if (op(image, &out) != 0) return false;
    if (image) g_object_unref(image);
    image = out;
    return true;
  }
};

// Gives the extension without its dot, so photo.JPG becomes "jpg" and a name without an extension
// becomes empty. Only ASCII letters are changed, whatever the locale.
std::string lower_extension(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace

// Decodes the frame, brings it to exactly the target size and saves it in the format named by the
// stage's extension. Arguments are checked before libvips is used. The quality must be in range
// for PNG and TIFF too, though only JPEG uses it.
std::expected<void, std::string> write_export_main_stage(std::string_view encoded, FrameSize target,
                                                         const std::filesystem::path& stage, std::uint8_t jpeg_quality) {
  const std::string ext = lower_extension(stage);
  const bool jpeg = ext == "jpg" || ext == "jpeg";
  const bool png = ext == "png";
  const bool tiff = ext == "tif" || ext == "tiff";
  if (!jpeg && !png && !tiff) {
    return std::unexpected("The export stage must be a JPEG, PNG or TIFF file, not \"" + stage.filename().string() + "\".");
  }
  if (target.width == 0 || target.height == 0) return std::unexpected(std::string("The export size is empty."));
  if (jpeg_quality < 1 || jpeg_quality > 100) return std::unexpected(std::string("JPEG quality must be between 1 and 100"));
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as existing and is not written through.
  // A path whose status cannot be read is refused as well. This also matters for the cleanup
  // below, which deletes the stage.
  if (std::filesystem::symlink_status(stage, ec).type() != std::filesystem::file_type::not_found) {
    return std::unexpected("The export stage " + stage.string() + " already exists.");
  }
  if (!vips_ready()) return std::unexpected(trimmed_vips_error());
  ImageRef image;
  // The buffer outlives the image: the file is written before this returns.
  image.image = vips_image_new_from_buffer(encoded.data(), encoded.size(), "", nullptr);
  if (!image.image) return std::unexpected("The rendered frame cannot be read: " + trimmed_vips_error());
  const FrameSize frame{static_cast<std::uint32_t>(vips_image_get_width(image.image)),
                        static_cast<std::uint32_t>(vips_image_get_height(image.image))};
  bool ok = true;
  // A frame that already has the target size skips this block and is saved without resampling or
  // the cast to 8 bits.
  if (target != frame) {
    // The sides are scaled separately, so proportions may change: 400 by 100 to 100 by 50 gives
    // 0.25 and 0.5.
    const double hscale = static_cast<double>(target.width) / frame.width;
    const double vscale = static_cast<double>(target.height) / frame.height;
    const bool alpha = vips_image_hasalpha(image.image) != 0;
    // Colour is multiplied by alpha before resizing so that transparent pixels don't bleed their
    // colour into visible edges, and divided out again after. These steps yield floating-point
    // pixels, hence the final cast. The first failing step skips the rest.
    ok = (!alpha || image.step([](VipsImage* in, VipsImage** out) { return vips_premultiply(in, out, nullptr); })) &&
         image.step([&](VipsImage* in, VipsImage** out) {
           return vips_resize(in, out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
         }) &&
         (!alpha || image.step([](VipsImage* in, VipsImage** out) { return vips_unpremultiply(in, out, nullptr); })) &&
         image.step([](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
    // Rounding of the scale may leave a side one pixel over or under.
    ok = ok && (vips_image_get_width(image.image) == static_cast<int>(target.width) &&
                        vips_image_get_height(image.image) == static_cast<int>(target.height)
                    ? true
                    : image.step([&](VipsImage* in, VipsImage** out) {
                        // The image is centred; a surplus row or column is cut off, and a missing
                        // one repeats the edge pixels instead of showing as a black line.
                        return vips_gravity(in, out, VIPS_COMPASS_DIRECTION_CENTRE, static_cast<int>(target.width),
                                            static_cast<int>(target.height), "extend", VIPS_EXTEND_COPY, nullptr);
                      }));
  }
  // JPEG has no alpha channel. An RGBA frame keeps bands 0 to 2, and the alpha is dropped without
  // blending onto a background.
  if (ok && jpeg && vips_image_get_bands(image.image) > 3) {
    ok = image.step([](VipsImage* in, VipsImage** out) { return vips_extract_band(in, out, 0, "n", 3, nullptr); });
  }
  if (ok) {
    const char* path = stage.c_str();
    const int rc = jpeg  ? vips_jpegsave(image.image, path, "Q", static_cast<int>(jpeg_quality), nullptr)
                   : png ? vips_pngsave(image.image, path, nullptr)
                         : vips_tiffsave(image.image, path, nullptr);
    ok = rc == 0;
  }
  if (!ok) {
    // The message is taken first, and a failed removal is ignored, so the caller learns why the
    // export failed and not how the cleanup went.
    std::string message = trimmed_vips_error();
    std::filesystem::remove(stage, ec);
    return std::unexpected(std::move(message));
  }
  return {};
}

// Opening reads the header and leaves the pixels undecoded, so this is cheap, but success does not
// prove that the picture itself is intact.
std::expected<FrameSize, std::string> read_image_size(const std::filesystem::path& file) {
  if (!vips_ready()) return std::unexpected(trimmed_vips_error());
  VipsImage* image = vips_image_new_from_file(file.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!image) return std::unexpected(trimmed_vips_error());
  const FrameSize size{static_cast<std::uint32_t>(vips_image_get_width(image)),
                       static_cast<std::uint32_t>(vips_image_get_height(image))};
  g_object_unref(image);
  return size;
}

std::expected<ImageBands, std::string> read_image_bands(const std::filesystem::path& file) {
  const auto error_text = [] { return trimmed_vips_error(); };
  if (!vips_ready()) return std::unexpected(error_text());
  VipsImage* image = vips_image_new_from_file(file.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!image) return std::unexpected(error_text());
  // The band count includes alpha: an RGBA file gives 4 and true, a plain RGB file 3 and false.
  // Both values are copied out before the image is released.
  const ImageBands bands{vips_image_get_bands(image), vips_image_hasalpha(image) != 0};
  g_object_unref(image);
  return bands;
}

}  // namespace ambrisa::media

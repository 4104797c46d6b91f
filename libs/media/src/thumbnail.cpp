/*
 * Turns a photo or video into a thumbnail in sRGB and puts it in place with a single rename. A
 * render probes the source, picks the edge length from its kind and the tier, and writes a first
 * picture to one scratch file. It then converts that into a second scratch file, flushes it and
 * renames it over the destination. Stills go through libvips with fallbacks for formats it cannot
 * read, videos through ffmpeg. One deadline covers all the steps, so a slow step leaves less time
 * for the later ones.
 */
#include "ambrisa/media/thumbnail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>

#include "ambrisa/platform/uuid.hpp"
#include "probe_memory.hpp"
#include "vips_in_process.hpp"

namespace ambrisa::media {

namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The part of the file name after its last "." (none when the name has no
// "." or its only "." is the first character).
std::optional<std::string> extension_of(const fs::path& path) {
  auto name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// "a.tar.gz" gives "a.tar"; a name such as ".hidden", whose only dot comes first, is returned
// whole.
std::string stem_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Replaces what follows the last dot, and the new ending may itself contain dots:
// ".photo.ID.tmp.webp" with "dng-preview.jpg" becomes ".photo.ID.tmp.dng-preview.jpg". The unique
// ID survives, so files derived from a scratch path do not collide between runs.
fs::path with_extension(const fs::path& path, std::string_view ext) {
  auto name = path.filename().string();
  auto dot = name.rfind('.');
  auto base = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return path.parent_path() / (base + "." + std::string(ext));
}

// Used for clean-up, where a missing file is no error and a failed removal must not replace the
// result being returned.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// ffmpeg reads a plain file path only with the file protocol (a name holding
// ":" would otherwise name a protocol). Outputs go through the image2 muxer
// with -update 1, which writes the one named file and never expands a "%d"
// pattern in the folder or file name.
std::string ffmpeg_file(const fs::path& path) { return "file:" + path.string(); }

// The edge bounds both width and height. "--size down" only shrinks, so a picture smaller than the
// box keeps its size.
MediaCommand vips_thumbnail(const MediaEngine& engine, const fs::path& input, const fs::path& output, std::uint32_t edge) {
  auto command = new_media_tool_command(engine.vips);
  auto e = std::to_string(edge);
  command.arg("thumbnail").arg(tool_path_argument(input)).arg(tool_path_argument(output)).arg(e);
  command.arg("--height").arg(e).arg("--size").arg("down").arg("--auto-rotate");
  return command;
}

// The picture is fitted into a square box with its proportions kept: with edge 500, 4000x3000
// becomes 500x375 and 3000x4000 becomes 375x500.
std::string scale_part(std::uint32_t edge) {
  auto e = std::to_string(edge);
  return "scale=w=" + e + ":h=" + e + ":force_original_aspect_ratio=decrease";
}

using StepResult = std::expected<MediaCommandOutput, std::string>;

// There are two levels of failure. An error text means the run itself did not complete; a tool
// that ran and reported failure is still a value, with a non-zero status. Callers have to test
// both, and the fallbacks below rely on the difference.
StepResult run(const MediaCommand& command, Deadline deadline, const std::optional<CancellationToken>& token) {
  auto output = run_media_command(command, deadline, token);
  if (!output) return std::unexpected(output.error().message);
  return std::move(*output);
}

// One libvips thumbnail of `input` into `output`: in this process or as a
// `vips` run, as the engine says; both answer like a tool run.
StepResult thumbnail_step(const MediaEngine& engine, const fs::path& input, const fs::path& output, std::uint32_t edge,
                          Deadline deadline, const std::optional<CancellationToken>& token) {
  if (engine.vips_in_process) return vips_thumbnail_in_process(input, output, edge, deadline, token);
  return run(vips_thumbnail(engine, input, output, edge), deadline, token);
}

// The second step of every thumbnail: it reads the first scratch picture and writes the sRGB
// version to another file.
StepResult srgb_step(const MediaEngine& engine, const fs::path& input, const fs::path& output, Deadline deadline,
                     const std::optional<CancellationToken>& token) {
  if (engine.vips_in_process) return vips_srgb_in_process(input, output, deadline, token);
  auto convert = new_media_tool_command(engine.vips);
  convert.arg("colourspace").arg(tool_path_argument(input)).arg(tool_path_argument(output)).arg("srgb");
  return run(convert, deadline, token);
}

}  // namespace

// A value that is not usable gives the fallback and is not clamped: "+512" gives 512, while "64",
// "5000", "-500" and "500px" give the fallback. The accepted range is 128 to 4096 inclusive.
std::uint32_t thumbnail_edge_from_env(const char* variable, std::uint32_t fallback) {
  const char* raw = std::getenv(variable);
  if (!raw) return fallback;
  std::string_view text = raw;
  // std::from_chars does not accept a leading plus sign, so one is removed here; a second one
  // fails the digit test.
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow 32 bits: "99999999999" sets ec and gives the fallback.
  if (ec != std::errc() || ptr != text.data() + text.size()) return fallback;
  if (value < 128 || value > 4096) return fallback;
  return value;
}

// A video has one size whatever the tier. An unknown kind is sized by tier, like a still. The
// environment is read on each call.
std::uint32_t thumbnail_edge(std::optional<MediaKind> kind, ThumbnailTier tier) {
  if (kind == MediaKind::Video) return thumbnail_edge_from_env("AMBRISA_VIDEO_THUMBNAIL_SIZE", 1440);
  switch (tier) {
    case ThumbnailTier::Tiny:
      return thumbnail_edge_from_env("AMBRISA_THUMBNAIL_TINY_SIZE", 256);
    case ThumbnailTier::Grid:
      return thumbnail_edge_from_env("AMBRISA_THUMBNAIL_GRID_SIZE", 500);
    case ThumbnailTier::Preview:
      return thumbnail_edge_from_env("AMBRISA_THUMBNAIL_PREVIEW_SIZE", 1440);
  }
  return 500;
}

// "a/photo.webp" gives "a/.photo.ID.tmp.webp" with a new ID on each call. Staying in the
// destination's folder lets the final rename work within one file system, and keeping the
// extension lets libvips choose the output format from the name.
fs::path thumbnail_scratch_path(const fs::path& destination) {
  auto name = destination.filename().string();
  auto stem = name.empty() ? std::string("thumbnail") : stem_of(name);
  auto ext = extension_of(destination).value_or("jpg");
  // A name ending in a dot, such as "photo.", has an extension that is present but empty.
  if (ext.empty()) ext = "jpg";
  auto scratch = "." + stem + "." + platform::Uuid::random_v4().to_string() + ".tmp." + ext;
  return destination.parent_path() / scratch;
}

// The order is what makes this durable: the contents are flushed first, then the name is switched,
// then the folder is flushed so that the rename itself survives a crash. Renaming first could
// leave the final name on contents that never reached the disk. Both paths must be on one file
// system.
std::expected<void, std::error_code> replace_file_write_through(const fs::path& from, const fs::path& to) {
  auto fail = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail();
  int rc = ::fsync(fd);
  // close may change errno, so the fsync error is saved before it.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::error_code(saved, std::generic_category()));
  // rename replaces an existing file in one step, so a reader opens either the old thumbnail or
  // the new one.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail();
  // A bare file name has an empty parent path, which open would reject; it means the current
  // folder.
  auto folder = to.parent_path().empty() ? fs::path(".") : to.parent_path();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail();
  rc = ::fsync(dir);
  saved = errno;
  ::close(dir);
  // An error from here on comes after the rename, so the destination already holds the new file
  // even though the call reports failure.
  if (rc != 0) return std::unexpected(std::error_code(saved, std::generic_category()));
  return {};
}

bool is_raw_thumbnail_extension(const fs::path& path) {
  static constexpr std::string_view kRaw[] = {"3fr", "arw", "cr2", "cr3", "crw", "dcr", "dng", "erf", "fff",
                                              "iiq", "kdc", "mdc", "mef", "mos", "mrw", "nef", "nrw", "orf",
                                              "pef", "raf", "raw", "rw2", "rwl", "sr2", "srw", "x3f"};
  auto ext = extension_of(path);
  // Every entry in the table has three characters, which allows this early exit. A longer
  // extension added to the table would not match until this test changes.
  if (!ext || ext->size() != 3) return false;
  auto lower = lower_ascii(*ext);
  for (auto raw : kRaw) {
    if (lower == raw) return true;
  }
  return false;
}

// Decides whether ffmpeg may be tried after libvips fails. No entry is also in the raw table, so a
// source takes one fallback route at most.
bool is_still_image_extension(const fs::path& path) {
  static constexpr std::string_view kStill[] = {"jpg", "png", "gif", "tif", "bmp", "jpeg", "webp", "tiff", "heic", "heif", "avif"};
  auto ext = extension_of(path);
  if (!ext) return false;
  auto lower = lower_ascii(*ext);
  for (auto still : kStill) {
    if (lower == still) return true;
  }
  return false;
}

// One of these transfer functions is enough on its own. Without one, BT.2020 primaries count only
// together with a pixel format naming a higher bit depth: bt2020 with yuv420p10le is HDR, bt2020
// with yuv420p is not.
bool is_hdr_video_stream(const FfprobeVideoStream& stream) {
  if (stream.color_transfer &&
      (*stream.color_transfer == "smpte2084" || *stream.color_transfer == "arib-std-b67" || *stream.color_transfer == "smpte428")) {
    return true;
  }
  return stream.color_primaries && lower_ascii(*stream.color_primaries) == "bt2020" && stream.pix_fmt &&
         (stream.pix_fmt->find("10") != std::string::npos || stream.pix_fmt->find("12") != std::string::npos);
}

// An SDR frame is only scaled and converted to yuv420p. An HDR frame is tone-mapped first, since
// its brightness range does not fit the SDR output. The stream may be null, in which case the
// defaults apply.
std::string video_thumbnail_filter(std::uint32_t edge, bool hdr, const FfprobeVideoStream* stream) {
  if (!hdr) return scale_part(edge) + ",format=yuv420p";
  // zscale needs the input's transfer, primaries, matrix and range; streams
  // often leave some untagged, so the probed values are passed and the usual
  // HDR values stand in for missing ones. Linear light is held as planar
  // float RGB for the tone mapping.
  std::string transfer = "smpte2084";
  if (stream && stream->color_transfer && *stream->color_transfer == "arib-std-b67") transfer = "arib-std-b67";
  std::string primaries = "bt2020";
  static constexpr std::string_view kKnownPrimaries[] = {"bt709",     "bt470m",   "bt470bg",  "smpte170m", "smpte240m",
                                                         "film",      "bt2020",   "smpte428", "smpte431",  "smpte432"};
  if (stream && stream->color_primaries) {
    auto probed = lower_ascii(*stream->color_primaries);
    for (auto known : kKnownPrimaries) {
      // Only names from the list enter the filter text. An unrecognised probed value keeps bt2020,
      // since zscale would reject a name it does not know and fail the whole filter.
      if (probed == known) primaries = probed;
    }
  }
  // The stages depend on their order: zscale makes the light linear, tonemap compresses it in
  // float RGB, a second zscale encodes it as limited-range BT.709, and only then is the frame
  // scaled and given its final pixel format.
  return "zscale=transferin=" + transfer + ":primariesin=" + primaries +
         ":matrixin=bt2020nc:rangein=tv:transfer=linear:npl=100:primaries=bt2020:matrix=gbr:range=full,"
         "format=gbrpf32le,tonemap=mobius,zscale=primaries=bt709:transfer=bt709:matrix=bt709:range=tv," +
         scale_part(edge) + ",format=yuv420p";
}

// Tries the cheapest route first. If libvips rejects the source, a raw file is tried through its
// embedded previews and then as a renamed copy, while an ordinary still goes to ffmpeg. All
// attempts write to the same scratch path and share the deadline.
StepResult render_still_thumbnail(const MediaEngine& engine, const fs::path& source, const fs::path& scratch,
                                  std::uint32_t edge, Deadline deadline, std::optional<CancellationToken> token) {
  auto first = thumbnail_step(engine, source, scratch, edge, deadline, token);
  // Only a non-zero status leads to the fallbacks. A run that did not complete, for example
  // because the deadline passed, is returned at once.
  if (!first || first->status == 0) return first;
  bool raw = is_raw_thumbnail_extension(source);
  bool still = is_still_image_extension(source);
  if (!raw && !still) return first;
  // The failed attempt may have left a partial picture, which must not be taken for the output of
  // a later one.
  remove_quietly(scratch);

  if (raw) {
    auto preview = with_extension(scratch, "dng-preview.jpg");
    // The tags are tried in turn. A preview that is missing, or that libvips cannot read, moves on
    // to the next tag.
    for (const char* tag : {"-PreviewImage", "-JpgFromRaw"}) {
      auto extract = new_media_tool_command(engine.exiftool);
      extract.arg("-b").arg(tag).arg(tool_path_argument(source));
      auto extracted = run(extract, deadline, token);
      if (!extracted) return extracted;
      // exiftool can succeed and print nothing when the file lacks the tag, so empty output counts
      // as no preview.
      if (extracted->status != 0 || extracted->stdout_bytes.empty()) continue;
      {
        std::ofstream out(preview, std::ios::binary | std::ios::trunc);
        out.write(extracted->stdout_bytes.data(), static_cast<std::streamsize>(extracted->stdout_bytes.size()));
        out.close();
        // Tested after close, because buffered bytes are written there and a full disk may show up
        // only then.
        if (!out) {
          remove_quietly(preview);
          return std::unexpected("cannot write the embedded preview " + preview.string());
        }
      }
      auto from_preview = thumbnail_step(engine, preview, scratch, edge, deadline, token);
      remove_quietly(preview);
      if (!from_preview || from_preview->status == 0) return from_preview;
    }
    // The last try for a raw file gives libvips the same bytes under a name ending in .jpg.
    auto copy = with_extension(scratch, "raw-fallback.jpg");
    std::error_code ec;
    if (fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec)) {
      auto from_copy = thumbnail_step(engine, copy, scratch, edge, deadline, token);
      remove_quietly(copy);
      if (!from_copy || from_copy->status == 0) return from_copy;
    } else {
      // A copy that failed part way can leave a file behind.
      remove_quietly(copy);
    }
  }

  if (still && engine.ffmpeg) {
    auto command = new_media_tool_command(*engine.ffmpeg);
    // image2 with pattern_type none: a name like "img%03d.jpg" is one file,
    // not a numbered sequence.
    for (const char* a : {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "image2", "-pattern_type", "none", "-i"}) {
      command.arg(a);
    }
    command.arg(ffmpeg_file(source)).arg("-map").arg("0:v:0").arg("-frames:v").arg("1");
    command.arg("-vf").arg(scale_part(edge)).arg("-c:v").arg("libwebp").arg("-quality").arg("78");
    command.arg("-f").arg("image2").arg("-update").arg("1").arg("-y").arg(ffmpeg_file(scratch));
    return run(command, deadline, token);
  }
  // When no fallback succeeded, the caller gets the first libvips result, which describes the
  // source itself and not a preview or a copy.
  return first;
}

// Takes the first frame, with hardware decoding first and software decoding if ffmpeg then reports
// failure. The filter is built once, so both attempts treat colour and size alike.
StepResult render_video_thumbnail(const fs::path& ffmpeg, const fs::path& source, const fs::path& scratch,
                                  std::uint32_t edge, bool hdr, const FfprobeVideoStream* stream, Deadline deadline,
                                  std::optional<CancellationToken> token) {
  auto filter = video_thumbnail_filter(edge, hdr, stream);
  auto build = [&](bool hardware) {
    auto command = new_media_tool_command(ffmpeg);
    command.arg("-hide_banner").arg("-loglevel").arg("error").arg("-nostdin");
    if (hardware) command.arg("-hwaccel").arg("auto");
    // ffmpeg applies options to the file that follows them, so -ss before -i seeks in the input,
    // while the frame limit and the filter belong to the output.
    command.arg("-ss").arg("0").arg("-i").arg(ffmpeg_file(source)).arg("-frames:v").arg("1").arg("-vf").arg(filter);
    command.arg("-c:v").arg("libwebp").arg("-quality").arg("95").arg("-preset").arg("photo");
    command.arg("-f").arg("image2").arg("-update").arg("1").arg("-y").arg(ffmpeg_file(scratch));
    return command;
  };
  auto first = run(build(true), deadline, token);
  // A cancelled or late run is not repeated; only a non-zero exit status is worth a second try
  // without hardware.
  if (!first || first->status == 0) return first;
  remove_quietly(scratch);
  return run(build(false), deadline, token);
}

// The destination is touched only by the last step, so a failure in rendering or conversion leaves
// an existing thumbnail as it was. The folder is created before the probe, so it can remain even
// when the render fails.
std::expected<void, MediaEngineError> render_thumbnail_within(const MediaEngine& engine, const fs::path& source,
                                                              const fs::path& destination, ThumbnailTier tier,
                                                              std::chrono::milliseconds budget,
                                                              std::optional<CancellationToken> token) {
  const auto source_text = source.string();
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return std::unexpected(unsupported_media(source_text));
  auto folder = destination.parent_path();
  if (folder.empty()) return std::unexpected(tool_failure(destination.string(), "destination has no parent"));
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(tool_failure(destination.string(), ec.message()));
  // The first file receives the rendered picture and the second its sRGB version, because the
  // conversion cannot read and write the same file.
  auto a = thumbnail_scratch_path(destination);
  auto b = thumbnail_scratch_path(destination);
  // The budget becomes a fixed point in time shared by all the steps: if the probe uses 4 of 30
  // seconds, rendering and conversion have 26 left together.
  auto deadline = std::chrono::steady_clock::now() + budget;

  auto probe = run_exiftool_probe(engine, source, deadline, token);
  if (!probe) return std::unexpected(probe.error());
  if (token && token->is_cancelled()) return std::unexpected(cancelled_error());
  auto edge = thumbnail_edge(probe->kind, tier);

  StepResult step;
  if (probe->kind == MediaKind::Video) {
    // No scratch file has been written yet, so this and the earlier returns need no clean-up.
    if (!engine.ffmpeg) return std::unexpected(unsupported_media(source_text));
    auto stream = video_stream_of(*engine.ffmpeg, source, deadline, engine.reuse_probes);
    // A missing stream answer does not stop the render: the video is treated as SDR and the filter
    // gets a null stream.
    bool hdr = stream && is_hdr_video_stream(*stream);
    step = render_video_thumbnail(*engine.ffmpeg, source, a, edge, hdr, stream ? &*stream : nullptr, deadline, token);
  } else {
    step = render_still_thumbnail(engine, source, a, edge, deadline, token);
  }
  // From here on either scratch file may exist, so failures leave through this helper, which
  // cleans up before passing on the error.
  auto fail = [&](MediaEngineError error) -> std::expected<void, MediaEngineError> {
    remove_scratch_files(a, b);
    return std::unexpected(std::move(error));
  };
  if (!step) return fail(tool_failure(source_text, step.error()));
  // A run that completed may still carry a non-zero status, which is turned into an error here
  // before the picture is used.
  if (auto ok = check_tool_exit(kEngineName, source_text, *step); !ok) return fail(ok.error());

  auto converted = srgb_step(engine, a, b, deadline, token);
  if (!converted) return fail(tool_failure(source_text, converted.error()));
  if (auto ok = check_tool_exit(kEngineName, source_text, *converted); !ok) return fail(ok.error());
  // The first picture is no longer needed once the conversion has succeeded; the rename below then
  // uses up the second.
  remove_quietly(a);
  if (auto moved = replace_file_write_through(b, destination); !moved) {
    return fail(tool_failure(destination.string(), moved.error().message()));
  }
  return {};
}

// Allows 30 seconds for the whole render, with no way to stop it earlier.
std::expected<void, MediaEngineError> render_thumbnail(const MediaEngine& engine, const fs::path& source,
                                                       const fs::path& destination, ThumbnailTier tier) {
  return render_thumbnail_within(engine, source, destination, tier, std::chrono::seconds(30), std::nullopt);
}

// Has the same 30-second limit, but the token can end the render sooner.
std::expected<void, MediaEngineError> render_thumbnail_cancellable(const MediaEngine& engine, const fs::path& source,
                                                                   const fs::path& destination, ThumbnailTier tier,
                                                                   CancellationToken token) {
  return render_thumbnail_within(engine, source, destination, tier, std::chrono::seconds(30), std::move(token));
}

}  // namespace ambrisa::media

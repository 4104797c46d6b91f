/*
 * Probes a media file with exiftool and turns the last JSON record of the answer into a
 * MediaProbe, which can then be written out as JSON text. Control passes through
 * run_exiftool_probe, which the public probe functions wrap: it tries the remembered probes, runs
 * the tool, settles MIME type and kind, converts the record and lets ffprobe fill gaps in the
 * video facts. The kind depends on the resolved MIME type, so those two steps must keep their
 * order. An error at any stage ends the probe, and only a finished one is remembered.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ambrisa/media/probe.hpp"
#include "ambrisa/media/exiftool_session.hpp"
#include "ambrisa/platform/job_timing.hpp"
#include "probe_memory.hpp"

namespace ambrisa::media {

namespace fs = std::filesystem;

namespace {

// The result is a view into the caller's characters, so it must not outlive them. Text of nothing
// but white space gives an empty view.
std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast matters where char is signed: std::tolower is undefined for negative values other
  // than EOF, and bytes above 0x7F would be negative.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

// Compared without regard to case. The array size must equal the number of names: a larger size
// would add empty entries, and those would match an empty file type.
constexpr std::array<std::string_view, 27> kRawFileTypes = {"3FR", "ARW", "CR2", "CR3", "CRW", "DCR", "DNG",
                                                            "ERF", "FFF", "IIQ", "KDC", "MDC", "MEF", "MOS",
                                                            "MRW", "NEF", "NRW", "ORF", "PEF", "RAF", "RAW",
                                                            "RW2", "RWL", "SR2", "SRF", "SRW", "X3F"};

// Blank text becomes absent, so that run_exiftool_probe sees a gap which ffprobe may fill: " H264
// " gives "h264", while "  " gives nothing.
std::optional<std::string> normalize_stream_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = lower_ascii(trim(*text));
  if (value.empty()) return std::nullopt;
  return value;
}

// Takes decimal digits after at most one plus sign: "+12" gives 12, while "", "-1", "1.5" and
// "++12" give nothing. A number above the 64-bit range is refused too, since from_chars reports it
// as an error.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> duration_millis(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  double millis = std::round(*seconds * 1000.0);  // half away from zero
  // As a double this literal is 2^64, the first value that no longer fits. Converting such a
  // double to an integer is undefined, so the result stops at the maximum instead.
  if (millis >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(millis);
}

std::optional<double> signed_coordinate(std::optional<double> value, const std::optional<std::string>& ref,
                                        std::string_view negative_ref) {
  if (!value) return std::nullopt;
  // Only a value without a minus sign is negated, so 33.5 with "S" gives -33.5 and an already
  // signed -33.5 stays as it is. The reference must equal the given letter exactly, including its
  // case.
  if (!std::signbit(*value) && ref && *ref == negative_ref) return -*value;
  return value;
}

// Zero, negative and non-finite numbers become absent, so a stored aperture or focal length is a
// real quantity above zero.
std::optional<double> positive(std::optional<double> value) {
  if (value && std::isfinite(*value) && *value > 0) return value;
  return std::nullopt;
}

// Copies the record's values and leaves out those that cannot be meant. Kind and MIME type are
// taken from the caller unchecked, so both must be settled first.
MediaProbe probe_from_record(const ExifProbe& record, MediaKind kind, std::string mime) {
  MediaProbe probe;
  probe.kind = kind;
  probe.mime_type = std::move(mime);
  // One dimension alone is of no use, so the size is set only when both are present.
  if (record.ImageWidth && record.ImageHeight) probe.pixel_size = PixelSize{*record.ImageWidth, *record.ImageHeight};
  probe.duration_millis = duration_millis(record.Duration);
  // EXIF defines orientations 1 to 8. Others are dropped rather than clamped: 0 or 9 leaves the
  // field absent.
  if (record.Orientation && *record.Orientation >= 1 && *record.Orientation <= 8) probe.orientation = record.Orientation;
  fill_capture_times(record, probe);
  probe.latitude = signed_coordinate(record.GPSLatitude, record.GPSLatitudeRef, "S");
  probe.longitude = signed_coordinate(record.GPSLongitude, record.GPSLongitudeRef, "W");
  probe.camera_make = record.Make;
  probe.camera_model = record.Model;
  probe.lens_make = record.LensMake;
  probe.lens_model = record.LensModel;
  if (record.ISO && *record.ISO != 0) probe.iso = record.ISO;
  probe.f_number = positive(record.FNumber);
  probe.focal_length_mm = positive(record.FocalLength);
  probe.video_codec = normalize_stream_text(record.VideoCodec);
  probe.video_pixel_format = normalize_stream_text(record.PixelFormat);
  probe.video_bitrate = record.BitRate;
  return probe;
}

// Names that video files carry: the probe of such a file starts ffprobe
// beside exiftool, as it will most likely need the video stream's facts.
bool has_video_name(const fs::path& file) {
  // Entries are lower case and keep the dot, because they are compared with the lowered result of
  // extension(): "clip.MOV" gives ".mov". The list only decides whether ffprobe starts early; the
  // kind still comes from exiftool's answer, and a video with another name gets its ffprobe run
  // afterwards.
  static constexpr std::array<std::string_view, 14> kVideoExtensions = {
      ".mp4", ".mov", ".m4v", ".3gp", ".3g2", ".mkv", ".webm", ".avi", ".mts", ".m2ts", ".mpg", ".mpeg", ".wmv", ".qt"};
  const auto extension = lower_ascii(file.extension().string());
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), extension) != kVideoExtensions.end();
}

// ffprobe's answer about a video file's first stream, asked for beside the
// exiftool run of its probe. It stops when the probe's token is cancelled or
// when it is dropped unused.
class StreamProbeAhead {
 public:
  // Dereferences engine.ffmpeg, so the caller must have checked that it is set.
  StreamProbeAhead(const MediaEngine& engine, const fs::path& file, const std::optional<CancellationToken>& token)
      : token_(token) {
    // The task holds its own copies of the path, file and flag and so does not depend on the
    // caller's references. The async policy makes it start at once; the default policy could put
    // the work off until get().
    answer_ = std::async(std::launch::async, [ffmpeg = *engine.ffmpeg, file, reuse = engine.reuse_probes, stop = stop_] {
      return video_stream_of(ffmpeg, file, std::nullopt, reuse, stop);
    });
    // The caller's token is passed on to a separate stop token. The destructor can then stop
    // ffprobe alone, without cancelling the caller's whole job.
    if (token_) relay_ = token_->subscribe([stop = stop_] { stop.cancel(); });
  }
  // With copies deleted there are no implicit moves either, so the object stays where it was
  // built. This is why run_exiftool_probe creates it with emplace.
  StreamProbeAhead(const StreamProbeAhead&) = delete;
  StreamProbeAhead& operator=(const StreamProbeAhead&) = delete;
  // Unsubscribes first, so the relay does not stay registered on the caller's token. After get()
  // the future is no longer valid and nothing is left to stop. Otherwise ffprobe is cancelled
  // before the wait; without that, an early return from the probe would last until ffprobe
  // finished by itself.
  ~StreamProbeAhead() {
    if (token_) token_->unsubscribe(relay_);
    if (!answer_.valid()) return;
    stop_.cancel();
    answer_.wait();
  }

  // The answer, once ffprobe has given it; the wait counts as tool time.
  std::optional<FfprobeVideoStream> get() {
    const platform::PhaseScope timed(platform::JobPhase::tool);
    // May be called only once, as it uses up the future. An exception thrown in the task comes out
    // here.
    return answer_.get();
  }

 private:
  std::optional<CancellationToken> token_;
  CancellationToken stop_;
  std::uint64_t relay_ = 0;
  std::future<std::optional<FfprobeVideoStream>> answer_;
};

}  // namespace

// A name such as "-a.jpg" would be read as an option, so it becomes "./-a.jpg". Only a relative
// path can start with a dash, so the prefix still names the same file.
std::string tool_path_argument(const fs::path& path) {
  auto text = path.string();
  if (text.starts_with("-")) return "./" + text;
  return text;
}

std::optional<std::string> resolve_mime_type(std::optional<std::string_view> file_type,
                                             std::optional<std::string_view> mime_type) {
  // A MIME type that is present but blank counts as missing and falls through to the PSD case.
  if (mime_type && !trim(*mime_type).empty()) return lower_ascii(trim(*mime_type));
  if (file_type && iequals(*file_type, "PSD")) return "application/vnd.adobe.photoshop";
  return std::nullopt;
}

// The file type is tried before the MIME type, as a raw file may also carry an "image/" type:
// "DNG" with "image/x-adobe-dng" is RawImage, not Image. A type that is neither image nor video
// gives nothing.
std::optional<MediaKind> classify_media_kind(std::optional<std::string_view> file_type, std::string_view mime_type) {
  if (file_type) {
    for (auto raw : kRawFileTypes) {
      if (iequals(*file_type, raw)) return MediaKind::RawImage;
    }
    if (iequals(*file_type, "PSD")) return MediaKind::Image;
  }
  auto mime = lower_ascii(mime_type);
  if (mime.starts_with("image/")) return MediaKind::Image;
  if (mime.starts_with("video/")) return MediaKind::Video;
  return std::nullopt;
}

// With -n exiftool prints plain numbers instead of formatted text, which the numeric fields of the
// record rely on. A tag not requested here stays empty in the probe, so a new field needs its tag
// in this list.
std::vector<std::string> exiftool_probe_arguments(const fs::path& file) {
  std::vector<std::string> args = {
      "-json",          "-n",          "-FileType",          "-MIMEType",        "-ImageWidth",
      "-ImageHeight",   "-Duration",   "-Orientation",       "-DateTimeOriginal", "-CreateDate",
      "-CreationDate",  "-MediaCreateDate", "-TrackCreateDate", "-FileCreateDate",  "-OffsetTimeOriginal",
      "-OffsetTime",    "-GPSLatitude", "-GPSLatitudeRef",   "-GPSLongitude",    "-GPSLongitudeRef",
      "-Make",          "-Model",      "-LensMake",          "-LensModel",       "-ISO",
      "-FNumber",       "-FocalLength", "-VideoCodec",       "-PixelFormat",     "-BitRate"};
  args.push_back(tool_path_argument(file));
  return args;
}

std::expected<MediaProbe, MediaEngineError> run_exiftool_probe(const MediaEngine& engine, const fs::path& file,
                                                               std::optional<Deadline> deadline,
                                                               std::optional<CancellationToken> token) {
  const auto path_text = file.string();
  std::error_code ec;
  // The error_code overload keeps file system errors from throwing. A missing file or a directory
  // is reported as unsupported media, before any tool starts.
  if (!fs::is_regular_file(file, ec)) return std::unexpected(unsupported_media(path_text));

  // A stopped or late probe is never answered from memory: it fails as the tool run would.
  const bool stopped = (token && token->is_cancelled()) || (deadline && std::chrono::steady_clock::now() >= *deadline);
  // Taken before the tools run and used again for storing. If the file is rewritten meanwhile, the
  // old facts are not filed under its new identity.
  const auto identity = engine.reuse_probes && !stopped ? file_identity(file) : std::nullopt;
  if (identity) {
    if (auto known = remembered_probe(engine, file, *identity)) return std::move(*known);
  }

  // For a video's name, ffprobe starts beside exiftool: the probe then
  // waits for the longer of the two tools instead of both in turn.
  std::optional<StreamProbeAhead> stream_ahead;
  // Each early return below destroys this object, which cancels the running ffprobe and waits for
  // it.
  if (engine.ffmpeg && has_video_name(file)) stream_ahead.emplace(engine, file, token);

  auto output = run_exiftool_command(engine.exiftool, exiftool_probe_arguments(file), deadline, token);
  if (!output) return std::unexpected(tool_failure(path_text, output.error().message));

  auto records = read_exiftool_records(output->stdout_bytes);
  if (!records) {
    // The tool's error bytes need not be valid UTF-8, hence the lossy conversion. The cut keeps a
    // long error output from swelling the message.
    auto stderr_text = utf8_lossy(output->stderr_bytes);
    auto message = records.error();
    if (!trim(stderr_text).empty()) message += ": " + utf8_prefix(stderr_text, 2048);
    return std::unexpected(tool_failure(path_text, message));
  }
  if (records->empty()) return std::unexpected(tool_failure(path_text, "ExifTool returned no record"));
  // The reference, and the text views taken from it below, point into records, which must
  // therefore stay alive and unchanged until the probe is built.
  const ExifProbe& record = records->back();
  // Output that parses well can still report a failure in its Error tag; a blank one is ignored.
  if (record.Error && !trim(*record.Error).empty()) return std::unexpected(tool_failure(path_text, *record.Error));

  std::optional<std::string_view> file_type;
  if (record.FileType) file_type = trim(*record.FileType);
  std::optional<std::string_view> mime_text;
  if (record.MIMEType) mime_text = *record.MIMEType;
  auto mime = resolve_mime_type(file_type, mime_text);
  if (!mime) return std::unexpected(unsupported_media(path_text));
  auto kind = classify_media_kind(file_type, *mime);
  if (!kind) return std::unexpected(unsupported_media(path_text));

  MediaProbe probe = probe_from_record(record, *kind, *mime);
  // One missing fact is enough to need ffprobe. When exiftool gave all three, the early run goes
  // unused and is cancelled on return.
  if (probe.kind == MediaKind::Video && (!probe.video_codec || !probe.video_pixel_format || !probe.video_bitrate) &&
      engine.ffmpeg) {
    auto stream = stream_ahead ? stream_ahead->get()
                               : video_stream_of(*engine.ffmpeg, file, std::nullopt, engine.reuse_probes);
    // A probe cancelled while ffprobe ran fails as one cancelled in exiftool
    // would, rather than answer (and be remembered) without the stream facts.
    if (stream_ahead && token && token->is_cancelled()) {
      return std::unexpected(tool_failure(path_text, media_engine_interrupt_error(false).message));
    }
    // ffprobe only fills gaps and never replaces what exiftool gave. Without a stream answer the
    // probe still succeeds, with those fields left absent.
    if (stream) {
      if (!probe.video_codec) probe.video_codec = stream->codec_name;
      if (!probe.video_pixel_format) probe.video_pixel_format = stream->pix_fmt;
      // The bit rate arrives as text; anything but a whole number leaves the field absent.
      if (!probe.video_bitrate && stream->bit_rate) probe.video_bitrate = parse_u64(*stream->bit_rate);
    }
  }
  if (identity) remember_probe(engine, file, *identity, probe);
  return probe;
}

std::expected<MediaProbe, MediaEngineError> probe_metadata(const MediaEngine& engine, const fs::path& file) {
  return run_exiftool_probe(engine, file, std::nullopt, std::nullopt);
}

// A cancelled run comes back as an ordinary tool failure, so a caller that must tell the two apart
// has to look at its own token.
std::expected<MediaProbe, MediaEngineError> probe_metadata_cancellable(const MediaEngine& engine, const fs::path& file,
                                                                       CancellationToken token) {
  return run_exiftool_probe(engine, file, std::nullopt, std::move(token));
}

std::string media_probe_to_json(const MediaProbe& p) {
  using Json = nlohmann::json;
  // An absent value is written as null instead of being left out, so readers find every key in
  // each result.
  auto opt = [](const auto& value) -> Json {
    if (!value) return nullptr;
    return Json(*value);
  };
  // JSON has no NaN or infinity. The coordinates need this check most, since signed_coordinate
  // lets such values through.
  auto real = [](const std::optional<double>& value) -> Json {
    if (!value || !std::isfinite(*value)) return nullptr;
    return Json(*value);
  };
  auto instant = [](const std::optional<UtcInstant>& value) -> Json {
    if (!value) return nullptr;
    return Json(format_rfc3339_utc(*value));
  };
  // nlohmann's default object sorts its keys, so the order of these assignments does not show in
  // the text.
  Json j = Json::object();
  j["kind"] = std::string(media_kind_text(p.kind));
  j["mime_type"] = p.mime_type;
  j["pixel_size"] = p.pixel_size ? Json{{"width", p.pixel_size->width}, {"height", p.pixel_size->height}} : Json(nullptr);
  j["duration_millis"] = opt(p.duration_millis);
  j["orientation"] = opt(p.orientation);
  j["captured_at"] = instant(p.captured_at);
  j["created_at"] = instant(p.created_at);
  j["captured_local"] = opt(p.captured_local);
  j["captured_offset_seconds"] = opt(p.captured_offset_seconds);
  j["captured_source_tag"] = opt(p.captured_source_tag);
  j["latitude"] = real(p.latitude);
  j["longitude"] = real(p.longitude);
  j["camera_make"] = opt(p.camera_make);
  j["camera_model"] = opt(p.camera_model);
  j["lens_make"] = opt(p.lens_make);
  j["lens_model"] = opt(p.lens_model);
  j["iso"] = opt(p.iso);
  j["f_number"] = real(p.f_number);
  j["focal_length_mm"] = real(p.focal_length_mm);
  j["video_codec"] = opt(p.video_codec);
  j["video_pixel_format"] = opt(p.video_pixel_format);
  j["video_bitrate"] = opt(p.video_bitrate);
  // Writes compact text on one line. Camera names come from the file and may hold invalid UTF-8,
  // on which the default handler would throw; here the bad bytes are replaced.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ambrisa::media

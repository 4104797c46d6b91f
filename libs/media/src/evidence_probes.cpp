/*
 * Gathers evidence that ties files together: sidecar metadata, identifiers shared by an image and
 * a video, and a video appended to a still image. ExifTool runs go through run_exiftool_record,
 * which yields one JSON record or one error. For pair evidence, run_pair_evidence reads
 * identifiers from the record, then parse_motion_zevir takes a claimed layout from it,
 * verify_motion_zevir_layout checks that claim against the file's bytes, and
 * probe_motion_video_codec copies out the video for ffprobe. Each of those three steps needs the
 * result of the one before. The evidence can also be written to JSON and read back.
 */
#include "ambrisa/media/evidence_probes.hpp"

#include <array>
#include <fstream>
#include <system_error>

#include "ambrisa/media/exiftool_record.hpp"
#include "ambrisa/media/exiftool_session.hpp"
#include "ambrisa/media/file_window.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "probe_memory.hpp"

namespace ambrisa::media {

namespace fs = std::filesystem;

namespace {

// Changes only the bytes A to Z, so the result does not depend on the locale and the bytes of a
// multi-byte UTF-8 character pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One ExifTool run whose standard output is one record.
struct RecordRun {
  std::optional<Deadline> deadline;
  std::optional<CancellationToken> token;
  // A view, not a copy, so the text must outlive the run; the callers here pass string literals.
  std::string_view not_json_prefix;
};

// Failures are sorted in a fixed order: the run itself, a nonzero status with blank standard
// error, other bad exits, output that is not JSON, and last whatever single_exiftool_record
// refuses. The path text goes into the errors so that each one names its file.
std::expected<nlohmann::json, MediaEngineError> run_exiftool_record(const MediaEngine& engine,
                                                                   std::vector<std::string> args,
                                                                   const fs::path& path, const RecordRun& run) {
  const auto path_text = path.string();
  // Through the long-lived exiftool of the caller: the same arguments give
  // the bytes, the error text and the status of a process of its own.
  auto output = exiftool_command_of(engine, args, path, run.deadline, run.token);
  if (!output) return std::unexpected(tool_failure(path_text, output.error().message));
  if (output->status != 0 && platform::trim_unicode_whitespace(utf8_lossy(output->stderr_bytes)).empty()) {
    // ExifTool reports an unreadable file in the record's Error tag, with
    // nothing on standard error: that text is the failure's reason.
    if (auto parsed = parse_tool_json(output->stdout_bytes)) {
      if (auto record = single_exiftool_record(*parsed, path_text); !record) return std::unexpected(record.error());
    }
    // Reached when standard output was not JSON or its record gave no error, which leaves the
    // status as the only thing to report.
    return std::unexpected(
        tool_failure(path_text, "ExifTool exited with status " + std::to_string(output->status)));
  }
  // From here the status is zero or standard error holds some text, so the blank-error case above
  // must stay ahead of this check.
  if (auto ok = check_tool_exit(kEngineName, path_text, *output); !ok) return std::unexpected(ok.error());
  auto parsed = parse_tool_json(output->stdout_bytes);
  if (!parsed) return std::unexpected(tool_failure(path_text, std::string(run.not_json_prefix) + parsed.error()));
  return single_exiftool_record(*parsed, path_text);
}

// The 30 seconds start when this function is called, not when the tool starts, so build the value
// right before the run it is meant for. run_pair_evidence does so after its metadata probe, whose
// time is therefore not counted.
RecordRun cancellable_run(std::string_view prefix, std::optional<CancellationToken> token) {
  return RecordRun{std::chrono::steady_clock::now() + std::chrono::seconds(30), std::move(token), prefix};
}

// The kind comes from the file name alone and is settled first, so a path with another extension
// fails as unsupported without a tool run.
std::expected<SidecarProbe, MediaEngineError> run_sidecar_probe(const MediaEngine& engine, const fs::path& path,
                                                                const RecordRun& run) {
  const auto kind = sidecar_kind_for_path(path);
  if (!kind) return std::unexpected(unsupported_media(path.string()));
  auto record = run_exiftool_record(engine, {"-json", "-struct", "-G1", "-a", "-s", tool_path_argument(path)}, path,
                                    run);
  if (!record) return std::unexpected(record.error());
  return SidecarProbe{std::move(*record), *kind};
}

// The Motion photo tags as ExifTool names them, with their older Micro Video forms.
constexpr std::string_view kMotionFlag = "MotionPhoto";
constexpr std::string_view kMotionVersion = "MotionPhotoVersion";
constexpr std::string_view kMotionTimestamp = "MotionPhotoPresentationTimestampUs";
// The value looked for in an item's Semantic field. It is spelled like the flag tag above but is
// compared with a value, not used as a tag name.
constexpr std::string_view kMotionSemantic = "MotionPhoto";

// A container directory element: ExifTool nests the item's fields under
// "Item" (Container:Item); a flat element is read as it stands.
const nlohmann::json& directory_item(const nlohmann::json& element) {
  if (auto item = first_tag_value(element, "Item"); item && item->is_object()) {
    for (const auto& [key, value] : element.items()) {
      if (tag_key_matches(key, "Item")) return value;
    }
  }
  return element;
}

// These are the primary types that verify_motion_zevir_layout has a byte check for; a type added
// here needs a branch there too.
bool is_primary_mime(std::string_view mime) {
  return mime == "image/jpeg" || mime == "image/heic" || mime == "image/avif";
}

// Accepts a directory only if its first item is the primary image and its last is the single
// motion video. For example, Primary, then an item of Length 300, then a MotionPhoto item of
// Length 5000 gives video_length 5000 and intermediate_length 300. Any broken rule rejects the
// whole layout, so callers never get a partly filled one.
std::optional<MotionZevirContainerLayout> directory_layout(const nlohmann::json& directory) {
  if (!directory.is_array() || directory.size() < 2) return std::nullopt;
  const auto count = directory.size();
  const auto& first = directory_item(directory[0]);
  if (first_tag_text(first, "Semantic") != std::optional<std::string>("Primary")) return std::nullopt;
  MotionZevirContainerLayout layout;
  auto primary_mime = first_tag_text(first, "Mime");
  if (!primary_mime || !is_primary_mime(*primary_mime)) return std::nullopt;
  layout.primary_mime = *primary_mime;
  // The primary item may leave out its Length or give 0; another value rejects the directory.
  if (auto length = tag_u64(first, "Length"); length && *length != 0) return std::nullopt;
  layout.primary_padding = tag_u64(first, "Padding");
  // For HEIC and AVIF the padding must be exactly 8, the size of the box header that
  // verify_motion_zevir_layout expects right before the video. A JPEG may have any padding, or
  // none stated.
  if (layout.primary_mime != "image/jpeg" && layout.primary_padding != std::optional<std::uint64_t>(8)) {
    return std::nullopt;
  }
  std::size_t motion_items = 0;
  std::uint64_t intermediate = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& item = directory_item(directory[i]);
    auto semantic = first_tag_text(item, "Semantic");
    auto mime = first_tag_text(item, "Mime");
    if (!semantic || !mime) return std::nullopt;
    std::optional<std::uint64_t> length;
    // The primary item is exempt from the Length rule, while each later item must state one. The
    // additions below rely on that when they dereference length.
    if (i > 0) {
      length = tag_u64(item, "Length");
      if (!length) return std::nullopt;
    }
    if (*semantic == kMotionSemantic) {
      ++motion_items;
      // A motion item before the last place rejects the directory, because the video's offset is
      // worked out by counting back from the end of the file.
      if (i != count - 1) return std::nullopt;
      if (*mime != "video/quicktime" && *mime != "video/mp4") return std::nullopt;
    }
    if (i > 0 && i < count - 1) {
      // Tested before adding, since an unsigned sum would wrap around silently and could then
      // match a wrong offset.
      if (intermediate > std::numeric_limits<std::uint64_t>::max() - *length) return std::nullopt;
      intermediate += *length;
    }
    if (i == count - 1) {
      if (!length || *length == 0) return std::nullopt;
      layout.video_length = *length;
      layout.video_mime = *mime;
    }
  }
  // An earlier motion item has already caused a return, so this catches the directory whose last
  // item has some other semantic.
  if (motion_items != 1) return std::nullopt;
  layout.intermediate_length = intermediate;
  return layout;
}

// Turns an empty optional into JSON null, so that its key stays in the output instead of
// disappearing.
nlohmann::json optional_json(const auto& value) {
  if (!value) return nullptr;
  return nlohmann::json(*value);
}

// Compares bytes 4 to 7, where an ISO media box keeps its type after the four size bytes. The
// length test covers a short read; the type must be four characters long for the comparison to
// stay inside those 8 bytes.
bool has_box_type(const std::vector<std::uint8_t>& header, std::string_view type) {
  return header.size() >= 8 && std::equal(type.begin(), type.end(), header.begin() + 4,
                                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// When known is given, its kind and MIME type are used and the metadata probe is skipped. Without
// a token the pair record runs with no deadline; with one it gets 30 seconds. A failed metadata or
// pair record run is an error, while the later optional steps leave their fields empty unless the
// token was cancelled.
std::expected<PairEvidence, MediaEngineError> run_pair_evidence(const MediaEngine& engine, const fs::path& path,
                                                                std::optional<CancellationToken> token,
                                                                const MediaProbe* known = nullptr) {
  // Without a known probe this holds an empty placeholder, which the next line replaces before
  // anything reads it.
  std::expected<MediaProbe, MediaEngineError> probe = known ? *known : MediaProbe{};
  if (!known) probe = token ? probe_metadata_cancellable(engine, path, *token) : probe_metadata(engine, path);
  if (!probe) return std::unexpected(probe.error());
  const RecordRun run = token ? cancellable_run("pair evidence is not valid JSON: ", token)
                              : RecordRun{std::nullopt, std::nullopt, "pair evidence is not valid JSON: "};
  auto record = run_exiftool_record(engine, pair_evidence_arguments(path), path, run);
  if (!record) return std::unexpected(record.error());

  PairEvidence evidence;
  evidence.kind = probe->kind;
  evidence.mime_type = probe->mime_type;
  evidence.image_content_identifier = unique_group_tag_text(*record, {"Apple", "MakerNotes"}, "ContentIdentifier");
  // ExifTool releases before the Apple maker-note tag 0x0011 was named
  // ContentIdentifier print the same value as MediaGroupUUID.
  if (!evidence.image_content_identifier) {
    evidence.image_content_identifier = unique_group_tag_text(*record, {"Apple", "MakerNotes"}, "MediaGroupUUID");
  }
  evidence.video_content_identifier = unique_group_tag_text(*record, {"Keys", "QuickTime"}, "ContentIdentifier");
  // The general identifier follows the probed kind: an image takes the maker-note value and a
  // video the QuickTime one. For another kind it stays empty, though both specific fields are
  // still filled in.
  if (evidence.kind == MediaKind::Image) evidence.content_identifier = evidence.image_content_identifier;
  if (evidence.kind == MediaKind::Video) evidence.content_identifier = evidence.video_content_identifier;

  // Timing costs another tool run, so it is asked for only when a video has an identifier to pair
  // by. A failure here is dropped, except that a cancelled token ends the whole call.
  if (evidence.kind == MediaKind::Video && evidence.video_content_identifier) {
    auto timing = probe_live_zevir_timing(engine, path, token);
    if (timing) {
      evidence.live_zevir_timing = *timing;
    } else if (token && token->is_cancelled()) {
      return std::unexpected(cancelled_error());
    }
  }
  evidence.motion_zevir = parse_motion_zevir(*record);
  if (evidence.motion_zevir && evidence.motion_zevir->container_layout) {
    auto& motion = *evidence.motion_zevir;
    // The layout so far is only what the metadata claims. The codec probe needs real offsets, so
    // it runs only after this check has succeeded and when the engine has an ffmpeg path.
    motion.byte_layout = verify_motion_zevir_layout(path, *motion.container_layout);
    if (motion.byte_layout && engine.ffmpeg) {
      motion.video_codec = probe_motion_video_codec(*engine.ffmpeg, path, *motion.byte_layout, token);
    }
    // The codec probe returns an empty value both for a failure and for a cancelled run, so the
    // token has to be asked directly to tell them apart.
    if (token && token->is_cancelled()) return std::unexpected(cancelled_error());
  }
  evidence.media_group_uuid = unique_tag_text(*record, "MediaGroupUUID");
  evidence.raw_file_name = unique_tag_text(*record, "RawFileName");
  evidence.image_unique_id = unique_tag_text(*record, "ImageUniqueID");
  return evidence;
}

}  // namespace

std::string_view sidecar_kind_text(SidecarKind kind) { return kind == SidecarKind::Xmp ? "xmp" : "aae"; }

// Looks only at the text after the last dot, ignoring ASCII case: "IMG_1.JPG.XMP" gives Xmp. A
// name without a dot, or whose only dot comes first, such as ".xmp", has no extension here and
// gives an empty result.
std::optional<SidecarKind> sidecar_kind_for_path(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const auto extension = ascii_lower(std::string_view(name).substr(dot + 1));
  if (extension == "xmp") return SidecarKind::Xmp;
  if (extension == "aae") return SidecarKind::Aae;
  return std::nullopt;
}

// Passes neither a deadline nor a token, unlike the cancellable form, which has both.
std::expected<SidecarProbe, MediaEngineError> probe_sidecar(const MediaEngine& engine, const fs::path& path) {
  return run_sidecar_probe(engine, path, RecordRun{std::nullopt, std::nullopt, "sidecar metadata is not valid JSON: "});
}

std::expected<SidecarProbe, MediaEngineError> probe_sidecar_cancellable(const MediaEngine& engine,
                                                                        const fs::path& path,
                                                                        CancellationToken token) {
  return run_sidecar_probe(engine, path, cancellable_run("sidecar metadata is not valid JSON: ", std::move(token)));
}

nlohmann::json live_zevir_timing_json(const std::optional<LiveZevirTiming>& timing) {
  if (!timing) return nullptr;
  return nlohmann::json{{"sample_time", optional_json(timing->sample_time)},
                        {"still_image_time", timing->still_image_time}};
}

// Has three outcomes: an error when the run fails, an empty optional when the run worked but
// StillImageTime is not -1, and a timing otherwise. The 30 second deadline applies even without a
// token. The -ee option makes ExifTool also read metadata embedded in the video's tracks.
std::expected<std::optional<LiveZevirTiming>, MediaEngineError> probe_live_zevir_timing(
    const MediaEngine& engine, const fs::path& path, std::optional<CancellationToken> token) {
  auto record = run_exiftool_record(
      engine, {"-json", "-G1", "-a", "-s", "-ee", "-StillImageTime", "-SampleTime", tool_path_argument(path)}, path,
      cancellable_run("Live Zevir timing evidence is not valid JSON: ", std::move(token)));
  if (!record) return std::unexpected(record.error());
  if (tag_i64(*record, "StillImageTime") != std::optional<std::int64_t>(-1)) return std::optional<LiveZevirTiming>{};
  auto sample = unique_tag_text(*record, "SampleTime");
  // An empty text counts as no sample time, so the JSON form shows null rather than an empty
  // string.
  if (sample && sample->empty()) sample.reset();
  return std::optional<LiveZevirTiming>(LiveZevirTiming{-1, std::move(sample)});
}

// Each newer tag is tried first, and the Micro Video one is read only when the newer gives no
// integer. So MotionPhoto 0 beside MicroVideo 1 still means no motion video. The flag must be 1; a
// missing version is accepted, but one other than 1 is not.
std::optional<MotionZevirEvidence> parse_motion_zevir(const nlohmann::json& record) {
  auto flag = tag_i64(record, kMotionFlag);
  if (!flag) flag = tag_i64(record, "MicroVideo");
  if (flag != std::optional<std::int64_t>(1)) return std::nullopt;
  auto version = tag_i64(record, kMotionVersion);
  if (!version) version = tag_i64(record, "MicroVideoVersion");
  if (version && *version != 1) return std::nullopt;
  auto timestamp = tag_i64(record, kMotionTimestamp);
  if (!timestamp) timestamp = tag_i64(record, "MicroVideoPresentationTimestampUs");

  MotionZevirEvidence evidence;
  evidence.camera_motion_zevir = 1;
  evidence.version = version;
  evidence.presentation_timestamp_us = timestamp;
  evidence.container_directory = first_tag_value(record, "ContainerDirectory");
  if (!evidence.container_directory) evidence.container_directory = first_tag_value(record, "Directory");
  // The directory is kept in the evidence even when its layout is rejected.
  if (evidence.container_directory) evidence.container_layout = directory_layout(*evidence.container_directory);
  if (!evidence.container_layout) {
    // The older form gives the distance from the end of the file to the start of the video, which
    // equals the video's length. An offset of 5000 thus becomes video_length 5000, with no padding
    // stated and nothing in between. This also serves as the fallback when a directory was present
    // but rejected.
    if (auto offset = tag_i64(record, "MicroVideoOffset"); offset && *offset > 0) {
      evidence.container_layout = MotionZevirContainerLayout{
          "image/jpeg", "video/mp4", static_cast<std::uint64_t>(*offset), std::nullopt, 0};
    }
  }
  return evidence;
}

// Writes every key, with null for a missing value. read_motion_zevir_evidence treats null and a
// missing key alike, so key names and number types must be changed in both functions together.
nlohmann::json motion_zevir_evidence_json(const MotionZevirEvidence& evidence) {
  nlohmann::json out = nlohmann::json::object();
  out["camera_motion_zevir"] = optional_json(evidence.camera_motion_zevir);
  out["version"] = optional_json(evidence.version);
  out["presentation_timestamp_us"] = optional_json(evidence.presentation_timestamp_us);
  out["container_directory"] = evidence.container_directory ? *evidence.container_directory : nlohmann::json(nullptr);
  if (const auto& layout = evidence.container_layout) {
    out["container_layout"] = nlohmann::json{{"primary_mime", layout->primary_mime},
                                             {"video_mime", layout->video_mime},
                                             {"video_length", layout->video_length},
                                             {"primary_padding", optional_json(layout->primary_padding)},
                                             {"intermediate_length", layout->intermediate_length}};
  } else {
    out["container_layout"] = nullptr;
  }
  if (const auto& bytes = evidence.byte_layout) {
    out["byte_layout"] = nlohmann::json{{"video_offset", bytes->video_offset}, {"video_length", bytes->video_length}};
  } else {
    out["byte_layout"] = nullptr;
  }
  out["video_codec"] = optional_json(evidence.video_codec);
  return out;
}

// Reads what motion_zevir_evidence_json writes. Missing or null members stay empty, but a member
// of the wrong type generally rejects the whole value, so a damaged one is not mistaken for
// evidence with gaps.
std::optional<MotionZevirEvidence> read_motion_zevir_evidence(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto member = [&value](const char* key) -> const nlohmann::json* {
    auto it = value.find(key);
    return it == value.end() || it->is_null() ? nullptr : &*it;
  };
  // The outer optional tells whether the type was acceptable, the inner one whether there was a
  // value. A missing member gives a filled outer and an empty inner optional; a string gives an
  // empty outer one.
  auto i64 = [](const nlohmann::json* v) -> std::optional<std::optional<std::int64_t>> {
    if (!v) return std::optional<std::int64_t>{};
    if (!v->is_number_integer()) return std::nullopt;
    return std::optional<std::int64_t>(v->get<std::int64_t>());
  };
  auto u64 = [](const nlohmann::json& object, const char* key) -> std::optional<std::uint64_t> {
    auto it = object.find(key);
    // The JSON library stores a parsed non-negative integer as unsigned, so 5 passes while -5 and
    // 5.0 do not. A value built in memory from a signed int would not pass either.
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  MotionZevirEvidence out;
  auto flag = i64(member("camera_motion_zevir"));
  auto version = i64(member("version"));
  auto timestamp = i64(member("presentation_timestamp_us"));
  if (!flag || !version || !timestamp) return std::nullopt;
  out.camera_motion_zevir = *flag;
  out.version = *version;
  out.presentation_timestamp_us = *timestamp;
  if (auto* directory = member("container_directory")) out.container_directory = *directory;
  if (auto* layout = member("container_layout")) {
    if (!layout->is_object()) return std::nullopt;
    MotionZevirContainerLayout read;
    auto primary = layout->find("primary_mime");
    auto video = layout->find("video_mime");
    if (primary == layout->end() || !primary->is_string() || video == layout->end() || !video->is_string()) {
      return std::nullopt;
    }
    read.primary_mime = primary->get<std::string>();
    read.video_mime = video->get<std::string>();
    auto length = u64(*layout, "video_length");
    auto intermediate = u64(*layout, "intermediate_length");
    if (!length || !intermediate) return std::nullopt;
    read.video_length = *length;
    read.intermediate_length = *intermediate;
    // Padding is optional in the layout, so an empty result here does not reject it, unlike the
    // two lengths above.
    read.primary_padding = u64(*layout, "primary_padding");
    out.container_layout = std::move(read);
  }
  if (auto* bytes = member("byte_layout")) {
    if (!bytes->is_object()) return std::nullopt;
    auto offset = u64(*bytes, "video_offset");
    auto length = u64(*bytes, "video_length");
    if (!offset || !length) return std::nullopt;
    out.byte_layout = MotionZevirByteLayout{*offset, *length};
  }
  if (auto* codec = member("video_codec")) {
    if (!codec->is_string()) return std::nullopt;
    out.video_codec = codec->get<std::string>();
  }
  return out;
}

// Returns offsets only when the claimed lengths add up to the real file size and the expected
// bytes stand at the computed places. The video is taken to run to the end of the file: 10000
// bytes with a video of 3000 put its start at 7000. An unreadable file gives an empty result, as a
// mismatch does.
std::optional<MotionZevirByteLayout> verify_motion_zevir_layout(const fs::path& path,
                                                                const MotionZevirContainerLayout& layout) {
  std::error_code ec;
  const auto file_length = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  // Keeps the subtraction below from wrapping under zero.
  if (layout.video_length == 0 || layout.video_length > file_length) return std::nullopt;
  const std::uint64_t video_offset = file_length - layout.video_length;
  // At least 8 bytes must come before the video, because the HEIC and AVIF branch reads a box
  // header at video_offset - 8.
  if (video_offset < 8) return std::nullopt;
  auto video_header = read_local_file_window(path, video_offset, 8);
  // The bytes at the computed offset must open with an ftyp box, as an MP4 or QuickTime file does
  // here; a wrong length would land elsewhere.
  if (!video_header || !has_box_type(*video_header, "ftyp")) return std::nullopt;

  if (layout.primary_mime == "image/jpeg") {
    // Bounds the memory used: at most 16 MiB of the image is read, and an end marker beyond that
    // makes the check fail.
    constexpr std::uint64_t kScanLimit = 16777216;
    auto head = read_local_file_window(path, 0, std::min(video_offset, kScanLimit));
    if (!head || head->size() < 2 || (*head)[0] != 0xFF || (*head)[1] != 0xD8) return std::nullopt;
    std::optional<std::uint64_t> end_marker;
    for (std::size_t k = 0; k + 1 < head->size(); ++k) {
      if ((*head)[k] == 0xFF && (*head)[k + 1] == 0xD9) {
        end_marker = k;
        break;
      }
    }
    if (!end_marker) return std::nullopt;
    // Steps over the two marker bytes. With the marker at 6500, after is 6502; a padding of 98 and
    // 400 intermediate bytes then give 7000, which must equal video_offset.
    const std::uint64_t after = *end_marker + 2;
    const std::uint64_t padding = layout.primary_padding.value_or(0);
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Both values come from metadata and may be huge, so each is compared with the room left
    // before the sum is formed. The second test relies on the first, or its own subtraction could
    // wrap.
    if (padding > max - after || layout.intermediate_length > max - after - padding) return std::nullopt;
    if (after + padding + layout.intermediate_length != video_offset) return std::nullopt;
  } else if (layout.primary_mime == "image/heic" || layout.primary_mime == "image/avif") {
    if (layout.primary_padding != std::optional<std::uint64_t>(8)) return std::nullopt;
    auto box = read_local_file_window(path, video_offset - 8, 8);
    if (!box) return std::nullopt;
    // A box size is stored with its highest byte first: 00 00 0B C0 is 3008.
    const std::uint64_t size = (std::uint64_t{(*box)[0]} << 24) | (std::uint64_t{(*box)[1]} << 16) |
                               (std::uint64_t{(*box)[2]} << 8) | std::uint64_t{(*box)[3]};
    if (size == 0 || !has_box_type(*box, "mpvd")) return std::nullopt;
    // The box must hold its 8 header bytes and the video and nothing more. A video of 3000 needs a
    // size of 3008, and from 6992 that reaches the end at 10000.
    if (size != layout.video_length + 8 || (video_offset - 8) + size != file_length) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return MotionZevirByteLayout{video_offset, layout.video_length};
}

// Copies the video's bytes into a temporary file, so that ffprobe sees an ordinary video instead
// of an image with data after it. Gives h264, hevc or av1, and an empty result for other codecs
// and for failures.
std::optional<std::string> probe_motion_video_codec(const fs::path& ffmpeg, const fs::path& path,
                                                    const MotionZevirByteLayout& layout,
                                                    std::optional<CancellationToken> token) {
  std::error_code ec;
  const auto temporary =
      fs::temp_directory_path(ec) / (".ambrisa-motion-video-" + platform::Uuid::random_v4().to_string() + ".mp4");
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(layout.video_offset));
  if (!in) return std::nullopt;
  {
    // The inner block closes the output stream before ffprobe opens the file.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::nullopt;
    std::array<char, 8192> buffer{};
    std::uint64_t left = layout.video_length;
    while (left > 0 && in) {
      in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size())));
      const auto got = in.gcount();
      if (got <= 0) break;
      out.write(buffer.data(), got);
      left -= static_cast<std::uint64_t>(got);
    }
    out.flush();
    // Reaching the end of the input sets the fail and end bits but not the bad bit, so only a real
    // read error or a failed write discards the copy. The stream is closed first because some
    // platforms refuse to remove an open file.
    if (!out || in.bad()) {
      out.close();
      fs::remove(temporary, ec);
      return std::nullopt;
    }
  }
  auto command = new_media_tool_command(ffprobe_program_path(ffmpeg));
  // Asks for the first video stream's codec name, printed bare, without section wrappers or the
  // key.
  for (const char* a : {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of",
                        "default=nw=1:nk=1"}) {
    command.arg(a);
  }
  command.arg(temporary.string());
  auto output = run_media_command(command, std::chrono::steady_clock::now() + std::chrono::seconds(30), token);
  // Removed before the result is examined, so a failed or cancelled run also leaves no copy
  // behind.
  fs::remove(temporary, ec);
  if (!output || output->status != 0) return std::nullopt;
  const auto text = utf8_lossy(output->stdout_bytes);
  std::size_t start = 0;
  // Goes line by line and trims each, so "hevc\r\n" matches on its first line. After "mjpeg\n" the
  // start equals the text's size, giving one last empty line that ends the loop.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string::npos;
    std::string_view line(text.data() + start, (last ? text.size() : end) - start);
    const auto trimmed = platform::trim_unicode_whitespace(line);
    if (trimmed == "h264" || trimmed == "hevc" || trimmed == "av1") return std::string(trimmed);
    if (last) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Shared by run_pair_evidence and prefetch_pair_evidence so that both send the same command.
// ExifTool prints only the tags named here, so a tag newly read from the record must be added. The
// -G1 option keeps the groups that tell the image identifier from the video one, -a keeps repeated
// tags, and -struct keeps the directory nested as directory_item expects.
std::vector<std::string> pair_evidence_arguments(const fs::path& path) {
  return {"-json",
          "-G1",
          "-a",
          "-s",
          "-struct",
          "-ContentIdentifier",
          "-Apple:ContentIdentifier",
          "-MakerNotes:ContentIdentifier",
          "-Keys:ContentIdentifier",
          "-QuickTime:ContentIdentifier",
          "-MediaGroupUUID",
          "-RawFileName",
          "-XMP-GCamera:MotionPhoto",
          "-XMP-GCamera:MotionPhotoVersion",
          "-XMP-GCamera:MotionPhotoPresentationTimestampUs",
          // The older Micro Video form of the same declaration.
          "-XMP-GCamera:MicroVideo",
          "-XMP-GCamera:MicroVideoVersion",
          "-XMP-GCamera:MicroVideoOffset",
          "-XMP-GCamera:MicroVideoPresentationTimestampUs",
          "-XMP-GContainer:ContainerDirectory",
          // ExifTool releases without the GContainer table print the
          // directory under the namespace's own prefix (XMP-Container:Directory).
          "-XMP:Directory",
          "-ImageUniqueID",
          tool_path_argument(path)};
}

std::expected<PairEvidence, MediaEngineError> probe_pair_evidence(const MediaEngine& engine, const fs::path& path) {
  return run_pair_evidence(engine, path, std::nullopt);
}

std::expected<PairEvidence, MediaEngineError> probe_pair_evidence_cancellable(const MediaEngine& engine,
                                                                              const fs::path& path,
                                                                              CancellationToken token) {
  return run_pair_evidence(engine, path, std::move(token));
}

// Does nothing unless the engine reuses probes. The answer and any error are dropped on purpose:
// the later probe reports failures itself.
void prefetch_pair_evidence(const MediaEngine& engine, const fs::path& path, CancellationToken token) {
  if (!engine.reuse_probes) return;
  static_cast<void>(exiftool_command_of(engine, pair_evidence_arguments(path), path,
                                        std::chrono::steady_clock::now() + std::chrono::seconds(30), std::move(token)));
}

// The known probe must describe this same path, since its kind decides which identifier is taken.
// It is only read during the call.
std::expected<PairEvidence, MediaEngineError> probe_pair_evidence_known(const MediaEngine& engine,
                                                                        const fs::path& path, const MediaProbe& known,
                                                                        CancellationToken token) {
  return run_pair_evidence(engine, path, std::move(token), &known);
}

}  // namespace ambrisa::media

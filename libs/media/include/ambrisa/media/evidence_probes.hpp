#pragma once

// The ExifTool evidence probes of the worker: a sidecar's structured
// metadata, the Live photo timing of a movie, the Motion photo layout of a
// still with an appended video, and the pair evidence that ties the files of
// one capture together. Each probe comes in a plain form (no deadline) and a
// cancellable form (30-second deadline per tool run, stopped by the token).
// All of them block the calling thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ambrisa/media/error.hpp"
#include "ambrisa/media/probe.hpp"
#include "ambrisa/media/tool_command.hpp"

namespace ambrisa::media {

enum class SidecarKind { Xmp, Aae };
std::string_view sidecar_kind_text(SidecarKind kind);
// By the extension of the last component, ASCII case ignored; none for
// anything but "xmp" and "aae" (and for a name whose only dot leads).
std::optional<SidecarKind> sidecar_kind_for_path(const std::filesystem::path& path);

struct SidecarProbe {
  nlohmann::json record;  // group-qualified keys, structured values, no SourceFile
  SidecarKind kind = SidecarKind::Xmp;
};

std::expected<SidecarProbe, MediaEngineError> probe_sidecar(const MediaEngine& engine,
                                                            const std::filesystem::path& path);
std::expected<SidecarProbe, MediaEngineError> probe_sidecar_cancellable(const MediaEngine& engine,
                                                                        const std::filesystem::path& path,
                                                                        CancellationToken token);

// The still-image marker of a Live photo movie: StillImageTime -1.
struct LiveZevirTiming {
  std::int64_t still_image_time = -1;
  std::optional<std::string> sample_time;
  friend bool operator==(const LiveZevirTiming&, const LiveZevirTiming&) = default;
};
// {"sample_time": text or null, "still_image_time": -1}, or null when absent.
nlohmann::json live_zevir_timing_json(const std::optional<LiveZevirTiming>& timing);

std::expected<std::optional<LiveZevirTiming>, MediaEngineError> probe_live_zevir_timing(
    const MediaEngine& engine, const std::filesystem::path& path, std::optional<CancellationToken> token);

// Where the parts of a Motion photo lie, as its container directory declares.
struct MotionZevirContainerLayout {
  std::string primary_mime;
  std::string video_mime;
  std::uint64_t video_length = 0;
  std::optional<std::uint64_t> primary_padding;
  std::uint64_t intermediate_length = 0;
  friend bool operator==(const MotionZevirContainerLayout&, const MotionZevirContainerLayout&) = default;
};

// The video's byte range after checking the layout against the file's bytes.
struct MotionZevirByteLayout {
  std::uint64_t video_offset = 0;
  std::uint64_t video_length = 0;
  friend bool operator==(const MotionZevirByteLayout&, const MotionZevirByteLayout&) = default;
};

struct MotionZevirEvidence {
  std::optional<std::int64_t> camera_motion_zevir;
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> presentation_timestamp_us;
  std::optional<nlohmann::json> container_directory;
  std::optional<MotionZevirContainerLayout> container_layout;
  std::optional<MotionZevirByteLayout> byte_layout;
  std::optional<std::string> video_codec;
};

// Whether the record's tags declare a Motion photo (ExifTool's
// XMP-GCamera:MotionPhoto, or the older MicroVideo tags), and the layout they
// declare. Never fails.
std::optional<MotionZevirEvidence> parse_motion_zevir(const nlohmann::json& record);
// All seven keys, absent values as null.
nlohmann::json motion_zevir_evidence_json(const MotionZevirEvidence& evidence);
// Reads the JSON form back (the keys above; a missing key counts as null).
std::optional<MotionZevirEvidence> read_motion_zevir_evidence(const nlohmann::json& value);

// The declared layout checked against the file: the video ends the file and
// starts with an "ftyp" box, after the JPEG's end-of-image marker (and the
// declared padding and items) or in an "mpvd" box after a HEIC/AVIF primary.
std::optional<MotionZevirByteLayout> verify_motion_zevir_layout(const std::filesystem::path& path,
                                                                const MotionZevirContainerLayout& layout);
// "h264", "hevc" or "av1" as ffprobe names the embedded video's codec; the
// range is copied to a temporary file first. Nothing on any problem.
std::optional<std::string> probe_motion_video_codec(const std::filesystem::path& ffmpeg,
                                                    const std::filesystem::path& path,
                                                    const MotionZevirByteLayout& layout,
                                                    std::optional<CancellationToken> token);

struct PairEvidence {
  MediaKind kind = MediaKind::Image;
  // The MIME type the metadata probe found (it runs first to learn the kind).
  std::string mime_type;
  std::optional<std::string> content_identifier;
  std::optional<std::string> image_content_identifier;
  std::optional<std::string> video_content_identifier;
  std::optional<std::string> media_group_uuid;
  std::optional<std::string> raw_file_name;
  std::optional<std::string> image_unique_id;
  std::optional<LiveZevirTiming> live_zevir_timing;
  std::optional<MotionZevirEvidence> motion_zevir;
};

// The ExifTool arguments of the pair-evidence run, the path last.
std::vector<std::string> pair_evidence_arguments(const std::filesystem::path& path);

std::expected<PairEvidence, MediaEngineError> probe_pair_evidence(const MediaEngine& engine,
                                                                  const std::filesystem::path& path);
std::expected<PairEvidence, MediaEngineError> probe_pair_evidence_cancellable(const MediaEngine& engine,
                                                                              const std::filesystem::path& path,
                                                                              CancellationToken token);
// With the engine's `reuse_probes`: runs the pair-evidence command of the
// file now (for instance beside its metadata probe) so that a later
// pair-evidence probe of the unchanged file is answered from memory. Nothing
// otherwise; a failure is left for the later probe to meet.
void prefetch_pair_evidence(const MediaEngine& engine, const std::filesystem::path& path, CancellationToken token);
// The cancellable form for a file whose metadata probe already ran: its kind
// and MIME type are taken from `known` instead of probing again.
std::expected<PairEvidence, MediaEngineError> probe_pair_evidence_known(const MediaEngine& engine,
                                                                        const std::filesystem::path& path,
                                                                        const MediaProbe& known,
                                                                        CancellationToken token);

}  // namespace ambrisa::media

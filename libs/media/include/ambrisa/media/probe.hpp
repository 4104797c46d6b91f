#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/media/error.hpp"
#include "ambrisa/media/tool_command.hpp"
#include "ambrisa/platform/media_kind.hpp"

namespace ambrisa::media {

// The tags that ExifTool prints for one file (-json -n), as ExifTool wrote them.
struct ExifProbe {
  std::optional<std::string> Error, FileType, MIMEType;
  std::optional<std::uint32_t> ImageWidth, ImageHeight;
  std::optional<double> Duration;
  std::optional<std::uint16_t> Orientation;
  std::optional<std::string> DateTimeOriginal, CreateDate, CreationDate, MediaCreateDate, TrackCreateDate,
      FileCreateDate, OffsetTimeOriginal, OffsetTime;
  std::optional<double> GPSLatitude;
  std::optional<std::string> GPSLatitudeRef;
  std::optional<double> GPSLongitude;
  std::optional<std::string> GPSLongitudeRef, Make, Model, LensMake, LensModel;
  std::optional<std::uint32_t> ISO;
  std::optional<double> FNumber, FocalLength;
  std::optional<std::string> VideoCodec, PixelFormat;
  std::optional<std::uint64_t> BitRate;
};

// Reads ExifTool's JSON array, one record per element. The error text names
// the problem (and the field when one is at fault).
std::expected<std::vector<ExifProbe>, std::string> read_exiftool_records(std::string_view output);

using platform::MediaKind;
using platform::media_kind_from_text;
using platform::media_kind_text;

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

using UtcInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The normalised description of one media file.
struct MediaProbe {
  MediaKind kind = MediaKind::Image;
  std::string mime_type;
  std::optional<PixelSize> pixel_size;
  std::optional<std::uint64_t> duration_millis;
  std::optional<std::uint16_t> orientation;
  std::optional<UtcInstant> captured_at;
  std::optional<UtcInstant> created_at;
  std::optional<std::string> captured_local;
  std::optional<std::int32_t> captured_offset_seconds;
  std::optional<std::string> captured_source_tag;
  std::optional<double> latitude, longitude;
  std::optional<std::string> camera_make, camera_model, lens_make, lens_model;
  std::optional<std::uint32_t> iso;
  std::optional<double> f_number, focal_length_mm;
  std::optional<std::string> video_codec, video_pixel_format;
  std::optional<std::uint64_t> video_bitrate;
};

// The JSON object form: all 22 keys, absent values as null, instants as
// RFC 3339 UTC text with the fewest of 3, 6 or 9 fraction digits.
std::string media_probe_to_json(const MediaProbe& probe);
std::string format_rfc3339_utc(UtcInstant instant);
// Reads the object form (unknown keys ignored; kind and mime_type required)
// or the array form of exactly 22 values. The error names the problem.
std::expected<MediaProbe, std::string> read_media_probe(std::string_view json);
// RFC 3339 text with "Z" or an offset below 24 hours, as a UTC instant.
std::optional<UtcInstant> parse_rfc3339_instant(std::string_view text);

// Capture-time rules over ExifTool's date texts.
std::optional<std::string> format_capture_local(std::optional<std::string_view> date);
std::optional<std::int32_t> parse_offset_seconds(std::string_view offset);
std::optional<UtcInstant> parse_capture_instant(std::optional<std::string_view> date,
                                                std::optional<std::string_view> offset);
std::optional<UtcInstant> parse_fallback_date(std::string_view date, std::optional<std::string_view> offset);
std::optional<UtcInstant> first_fallback_capture_time(const std::optional<std::string>& creation_date,
                                                      const std::optional<std::string>& media_create_date,
                                                      const std::optional<std::string>& track_create_date,
                                                      const std::optional<std::string>& file_create_date,
                                                      std::optional<std::string_view> offset);
// Fills the five time fields of a probe from an ExifTool record.
void fill_capture_times(const ExifProbe& record, MediaProbe& probe);

// The worker's media engine: where its outside tools are.
struct MediaEngine {
  std::filesystem::path exiftool = "exiftool";
  std::filesystem::path vips = "vips";
  std::optional<std::filesystem::path> ffmpeg;
  // Runs the still thumbnail's libvips operations (thumbnail, sRGB
  // conversion) inside this process instead of as `vips` runs: the same
  // operations with the same options, without two tool starts per image.
  bool vips_in_process = false;
  // Answers a repeated metadata or video stream probe of a file that has not
  // changed since (same device, inode, size, modification and change times)
  // from what this process's earlier probe with the same tools answered,
  // instead of running the tools again: a worker's thumbnail steps reuse the
  // probe of the file's hash job.
  bool reuse_probes = false;
};

std::optional<std::string> resolve_mime_type(std::optional<std::string_view> file_type,
                                             std::optional<std::string_view> mime_type);
std::optional<MediaKind> classify_media_kind(std::optional<std::string_view> file_type, std::string_view mime_type);

// The 31 ExifTool arguments for one file, its path last.
std::vector<std::string> exiftool_probe_arguments(const std::filesystem::path& file);

// Runs ExifTool on the file through a long-lived process of the lane (and ffprobe for videos lacking stream facts
// when ffmpeg is configured) and derives the MediaProbe. Blocking.
std::expected<MediaProbe, MediaEngineError> run_exiftool_probe(const MediaEngine& engine,
                                                               const std::filesystem::path& file,
                                                               std::optional<Deadline> deadline,
                                                               std::optional<CancellationToken> token);
std::expected<MediaProbe, MediaEngineError> probe_metadata(const MediaEngine& engine, const std::filesystem::path& file);
std::expected<MediaProbe, MediaEngineError> probe_metadata_cancellable(const MediaEngine& engine,
                                                                       const std::filesystem::path& file,
                                                                       CancellationToken token);

// A path as one tool argument: a relative path that starts with "-" gets a
// "./" in front so that no tool reads it as an option.
std::string tool_path_argument(const std::filesystem::path& path);

}  // namespace ambrisa::media

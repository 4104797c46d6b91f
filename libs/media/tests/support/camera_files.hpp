#pragma once

// Files as cameras and phones write them, made by the test from ffmpeg, vips
// and exiftool output plus the few bytes those tools cannot write: a Motion
// photo (a JPEG with Google's camera XMP and an appended MP4), a Live photo
// still (JPEG or HEIC) with its Apple maker note, a Live photo movie with its content
// identifier, and a small DNG.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ambrisa::media::testing {

struct MotionPhotoOptions {
  std::optional<std::uint64_t> declared_padding = 0;  // Item:Padding of the primary
  std::int64_t presentation_timestamp_us = 500000;
  std::int64_t version = 1;
  bool append_video = true;  // false: the XMP declares a video the file lacks
};

// The file and the byte length of its video.
std::uint64_t make_motion_photo(const std::filesystem::path& path, const MotionPhotoOptions& options = {});
// A JPEG whose Apple maker note carries the Live photo content identifier.
void make_live_still(const std::filesystem::path& path, const std::string& identifier);
// A HEIC still (libvips' HEVC encoder) with the same Apple maker note.
void make_live_heic(const std::filesystem::path& path, const std::string& identifier);
// A QuickTime movie whose Keys carry the content identifier.
void make_live_movie(const std::filesystem::path& path, const std::string& identifier);
// A TIFF with DNGVersion, which ExifTool reads as a DNG RAW file.
void make_dng(const std::filesystem::path& path);
// An XMP sidecar with a rating and one named face region (normalised centre and size).
void make_xmp_sidecar(const std::filesystem::path& path, int rating, const std::string& name, double x, double y,
                      double w, double h);

}  // namespace ambrisa::media::testing

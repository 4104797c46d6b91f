#pragma once
// DNG files: IFD 0 with the version and camera-profile tags, one frame per
// image (IFD 0 itself or a sub-directory of its own), the raw samples as
// uncompressed strips or lossless-JPEG tiles, and an EXIF directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/raw/image.hpp"
#include "ambrisa/raw/tiff_writer.hpp"

namespace ambrisa::raw {

class DngFrame;

class DngWriter {
 public:
  // Creates the file; `backward_version`'s four little-endian bytes are the
  // DNGBackwardVersion (1025 is 1.4.0.0).
  static TiffResult<DngWriter> create(const std::filesystem::path& path, std::uint32_t backward_version);

  // A frame in IFD 0 (`use_root`) or in a directory of its own.
  DngFrame frame(std::uint32_t subfile_type, bool use_root);
  // Writes the EXIF directory and IFD 0, patches the header, closes the file.
  TiffResult<void> close() &&;

  // Warnings met while writing (an environment value that was not usable).
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  friend class DngFrame;
  DngWriter() = default;

  TiffWriter tiff_;
  IfdWriter root_;
  IfdWriter exif_;
  std::vector<std::uint32_t> subifd_offsets_;
  std::vector<std::string> warnings_;
};

class DngFrame {
 public:
  // Puts every tag of the raw image into the frame and writes its samples:
  // uncompressed strips, or 256 x 256 lossless-JPEG tiles when `compress`.
  TiffResult<void> put_raw_image(const RawImage& image, bool compress, std::uint8_t predictor);
  // The export's frame: 16-bit linear RGB samples, width x height x 3.
  // `camera_name` names the source camera in UniqueCameraModel when known.
  TiffResult<void> write_dng(std::span<const std::uint16_t> samples, std::size_t width, std::size_t height,
                             bool compress, std::uint8_t predictor,
                             const std::optional<std::string>& camera_name = std::nullopt);
  // Writes the frame's own directory, if it has one.
  TiffResult<void> finish();

 private:
  friend class DngWriter;
  DngFrame(DngWriter& writer, bool own_ifd) : writer_(&writer), own_ifd_(own_ifd) {}
  IfdWriter& ifd() { return own_ifd_ ? ifd_ : writer_->root_; }

  DngWriter* writer_;
  bool own_ifd_;
  IfdWriter ifd_;
};

// Strip layout parameters from the environment; nullopt when unset or unusable
// (a warning is added to `warnings` for an unusable value).
std::optional<std::uint64_t> dng_rows_per_strip(std::vector<std::string>* warnings = nullptr);
std::optional<std::uint64_t> dng_multistrip_threshold(std::vector<std::string>* warnings = nullptr);

// 1 / c x 100000 over 100000 per white-balance coefficient, as AsShotNeutral holds it.
std::vector<Rational> as_shot_neutral(const RawImage& image);
// Each value times the denominator, truncated and saturated; NaN gives 0.
std::vector<SRational> matrix_to_tiff_value(std::span<const float> matrix, std::int32_t denominator);
// Float samples scaled by 65535 to 16 bits, clamped; NaN gives 0.
std::vector<std::uint16_t> raw_data_to_u16(std::span<const float> samples);

}  // namespace ambrisa::raw

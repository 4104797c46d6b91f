#pragma once
// The decoders the dispatch builds, and the pieces they share.
#include <memory>

#include "ambrisa/raw/decoder.hpp"

namespace ambrisa::raw {

// The camera record of one directory's Make and Model.
RawResult<Camera> camera_from_ifd(const CameraDatabase& db, const Ifd& ifd, const std::string& mode);
RawDecodeError unsupported_camera_error(const std::string& what, const Camera& camera);
TiffResult<Exif> read_exif(const Ifd& ifd, std::span<const std::uint8_t> file);
// The metadata of a TIFF-based file: the EXIF record of `root` with the
// camera's clean make and model, and the lens that `lens` finds when the
// decoder searches for one.
RawResult<RawMetadata> camera_metadata(const Ifd& root, const Camera& camera, const RawSource& source,
                                       const std::optional<LensSearch>& lens = std::nullopt);
// The maker note of a directory read as a directory, its start, byte order
// and offset origin chosen by its vendor header; nullopt when there is none.
// `relative` counts the note's offsets from its own directory.
TiffResult<std::optional<Ifd>> parse_makernote_ifd(const Ifd& ifd, std::span<const std::uint8_t> file, bool relative);

using DecoderResult = RawResult<std::unique_ptr<RawDecoder>>;

// A one-component image with the camera's colour filter pattern; levels come
// from the camera record unless `black` gives the file's own.
RawResult<RawImage> new_cfa_raw_image(Camera camera, PixelArrayU16 samples, std::array<float, 4> wb,
                                      std::optional<BlackLevel> black, bool dummy);
// Four black levels in pattern order; the camera's pattern must be 2 x 2.
RawResult<BlackLevel> cfa_black_level(const Camera& camera, const std::array<std::uint32_t, 4>& levels);
// Stored levels (red, green, green, blue) to coefficients: each normal value
// divided by the second, then (first, mean of the greens, fourth, NaN).
std::array<float, 4> normalize_wb(std::array<float, 4> levels);
// Data too short for the image is a truncated file, not an image with a
// black band.
RawResult<void> need_bytes(std::span<const std::uint8_t> data, std::uint64_t needed, const char* format);
// 12-bit rows of 10-sample groups in 16 bytes (15 data bytes and a control
// byte), rows width * 12 / 8 + (width + 2) / 10 bytes apart. A width the
// groups do not divide, or data short of the last row, is refused rather
// than left as a black band.
RawResult<PixelArrayU16> decode_control_rows(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                             bool little_endian, const char* format, bool dummy);
// `length` bytes of the file at `offset`, or the end-of-file error.
RawResult<std::span<const std::uint8_t>> subview(std::span<const std::uint8_t> file, std::uint64_t offset,
                                                 std::uint64_t length);
// The file from `offset` to its end.
RawResult<std::span<const std::uint8_t>> subview_until_eof(std::span<const std::uint8_t> file, std::uint64_t offset);
// The same followed by 16 zero bytes, for bit readers that top up a whole
// word ahead of the last code.
RawResult<std::vector<std::uint8_t>> subview_until_eof_padded(std::span<const std::uint8_t> file, std::uint64_t offset);
// The raw directory's width, height and first strip offset.
struct StripGeometry {
  std::size_t width = 0, height = 0;
  std::uint64_t offset = 0;
};
RawResult<StripGeometry> strip_geometry(const Ifd& raw);

DecoderResult new_dng_decoder(TiffFile tiff, const CameraDatabase& db);
DecoderResult new_tiff_make_decoder(RawFormatKind kind, const RawSource& source, TiffFile tiff, const CameraDatabase& db);
DecoderResult new_mrw_decoder(const RawSource& source, const CameraDatabase& db);
struct JfifRecord;
DecoderResult new_mrw_decoder_from_jfif(const RawSource& source, std::vector<JfifRecord> records, const CameraDatabase& db);
DecoderResult new_qtk_decoder(const RawSource& source, const CameraDatabase& db);
DecoderResult new_raf_decoder(const RawSource& source, const CameraDatabase& db);
DecoderResult new_signature_decoder(RawFormatKind kind, const RawSource& source, const CameraDatabase& db);
DecoderResult new_nkd_decoder(Camera camera, const CameraDatabase& db);
// A decoder that knows its camera and container but not its raw data: the raw
// image answers the unsupported-camera error, metadata and renditions come
// from the TIFF directories when there are any.
DecoderResult new_camera_decoder(RawFormatKind kind, Camera camera, std::optional<TiffFile> tiff, const CameraDatabase& db);
DecoderResult new_crw_decoder(const RawSource& source, const CameraDatabase& db);

// TIFF-based makes whose raw data this library reads.
DecoderResult new_orf_decoder(const RawSource& source, TiffFile tiff, const CameraDatabase& db);
DecoderResult new_dcs_decoder(const RawSource& source, TiffFile tiff, const CameraDatabase& db);
DecoderResult new_erf_decoder(const RawSource& source, TiffFile tiff, const CameraDatabase& db);
DecoderResult new_mef_decoder(const RawSource& source, TiffFile tiff, const CameraDatabase& db);
DecoderResult new_kdc_decoder(const RawSource& source, TiffFile tiff, const CameraDatabase& db);
DecoderResult new_dcr_decoder(const RawSource& source, TiffFile tiff, const CameraDatabase& db);
DecoderResult new_rw2_decoder(const RawSource& source, TiffFile tiff, const CameraDatabase& db);
DecoderResult new_mos_decoder(const RawSource& source, TiffFile tiff, const CameraDatabase& db);

}  // namespace ambrisa::raw

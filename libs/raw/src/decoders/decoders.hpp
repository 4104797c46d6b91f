#pragma once
// The decoders the dispatch builds, and the pieces they share.
#include <memory>

#include "ambrisa/raw/decoder.hpp"

namespace ambrisa::raw {

// The camera record of one directory's Make and Model.
RawResult<Camera> camera_from_ifd(const CameraDatabase& db, const Ifd& ifd, const std::string& mode);
RawDecodeError unsupported_camera_error(const std::string& what, const Camera& camera);
TiffResult<Exif> read_exif(const Ifd& ifd, std::span<const std::uint8_t> file);
// The maker note of a directory read as a directory; nullopt when there is none.
TiffResult<std::optional<Ifd>> parse_makernote_ifd(const Ifd& ifd, std::span<const std::uint8_t> file, bool own_base);

using DecoderResult = RawResult<std::unique_ptr<RawDecoder>>;

DecoderResult new_dng_decoder(TiffFile tiff, const CameraDatabase& db);
DecoderResult new_tiff_make_decoder(RawFormatKind kind, const RawSource& source, TiffFile tiff, const CameraDatabase& db);
DecoderResult new_mrw_decoder(const RawSource& source, const CameraDatabase& db);
DecoderResult new_mrw_decoder_from_exif(const RawSource& source, TiffFile tiff, const CameraDatabase& db);
DecoderResult new_signature_decoder(RawFormatKind kind, const RawSource& source, const CameraDatabase& db);
DecoderResult new_nkd_decoder(Camera camera, const CameraDatabase& db);
// A decoder that knows its camera and container but not its raw data: the raw
// image answers the unsupported-camera error, metadata and renditions come
// from the TIFF directories when there are any.
DecoderResult new_camera_decoder(RawFormatKind kind, Camera camera, std::optional<TiffFile> tiff, const CameraDatabase& db);
DecoderResult new_crw_decoder(const RawSource& source, const CameraDatabase& db);

// TIFF-based makes whose raw data this library reads.
DecoderResult new_orf_decoder(const RawSource& source, TiffFile tiff, const CameraDatabase& db);

}  // namespace ambrisa::raw

#pragma once
// Rendered images kept in TIFF directories: an ordinary TIFF image, or a JPEG
// stream named by the EXIF thumbnail entries.
#include "ambrisa/raw/decoder.hpp"

namespace ambrisa::raw {

RawResult<RasterImage> image_from_ifd_strip(const Ifd& ifd, const RawSource& source);
RawResult<RasterImage> image_from_ifd_jpeg(const Ifd& ifd, const RawSource& source);
// One JPEG stream decoded to 8-bit grey or RGB; `prefix` starts the error text.
RawResult<RasterImage> decode_jpeg_image(std::span<const std::uint8_t> bytes, const std::string& prefix);
std::vector<std::uint16_t> scale_samples_to_16bit(std::span<const std::uint16_t> samples, std::uint32_t bits);

}  // namespace ambrisa::raw

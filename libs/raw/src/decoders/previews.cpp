/*
 * Turns a picture stored in a TIFF directory into a RasterImage. The strip route checks the size
 * and sample tags, has decode_ifd_image unpack the samples, then fits them to the image as floats,
 * bytes or full-range 16-bit values. The JPEG route locates a byte range from two EXIF entries,
 * checks it against the source and hands it to the JPEG decoder. Failures come back as errors in
 * the result, so a caller gets either a complete image or a message.
 */
#include "previews.hpp"

#include <algorithm>

#include <tbb/parallel_for.h>

#include "../decompress/jpeg_image.hpp"
#include "ifd_image.hpp"

namespace ambrisa::raw {

// Maps 0..2^bits-1 linearly onto 0..65535 and drops the fraction. With 12 bits the divisor is
// 4095, so 4095 becomes 65535 and 2048 becomes 32775. `bits` must be 1 to 16: zero would make the
// divisor 0.
std::vector<std::uint16_t> scale_samples_to_16bit(std::span<const std::uint16_t> samples, std::uint32_t bits) {
  std::vector<std::uint16_t> out(samples.size());
  const float max = static_cast<float>(static_cast<std::uint16_t>((1u << bits) - 1));
  // Steps through block starts, so tasks write separate ranges of `out` and need no lock. For
  // 150000 samples the starts are 0, 65536 and 131072, and std::min ends the last block at 150000.
  tbb::parallel_for(std::size_t{0}, samples.size(), std::size_t{65536}, [&](std::size_t start) {
    const std::size_t end = std::min(samples.size(), start + 65536);
    for (std::size_t i = start; i < end; ++i) {
      const float v = static_cast<float>(samples[i]) / max * 65535.0f;
      // A sample above the nominal maximum would land past 65535, and converting such a float to
      // 16 bits is undefined, hence the clamp first.
      out[i] = static_cast<std::uint16_t>(std::clamp(v, 0.0f, 65535.0f));
    }
  });
  return out;
}

RawResult<RasterImage> image_from_ifd_strip(const Ifd& ifd, const RawSource& source) {
  const Entry* w = ifd.get(256);
  if (!w) return std::unexpected(missing_tag_error(TiffCommonTag::ImageWidth));
  const Entry* h = ifd.get(257);
  if (!h) return std::unexpected(missing_tag_error(TiffCommonTag::ImageLength));
  const Entry* spp = ifd.get(277);
  if (!spp) return std::unexpected(missing_tag_error(TiffCommonTag::SamplesPerPixel));
  const Entry* bps = ifd.get(258);
  if (!bps) return std::unexpected(missing_tag_error(TiffCommonTag::BitsPerSample));
  const std::size_t width = w->value.force_u32(0), height = h->value.force_u32(0), cpp = spp->value.force_usize(0);
  const std::uint32_t bits = bps->value.force_u32(0);
  auto decoded = decode_ifd_image(ifd, source);
  if (!decoded) return std::unexpected(decoded.error());
  RasterImage image{width, height, cpp, {}};
  // Counts samples, not bytes. Each branch below refuses a shorter buffer and ignores samples
  // beyond this count.
  const std::size_t needed = width * height * cpp;
  if (auto* f = std::get_if<PixelArrayF32>(&*decoded)) {
    if (cpp != 3) return std::unexpected(RawDecodeError::failed("Floating-point renditions need 3 samples per pixel."));
    if (f->data.size() < needed) return std::unexpected(RawDecodeError::failed("Create RGB image failed"));
    image.samples = std::vector<float>(f->data.begin(), f->data.begin() + static_cast<std::ptrdiff_t>(needed));
    return image;
  }
  const auto& u = std::get<PixelArrayU16>(*decoded).data;
  if (cpp != 1 && cpp != 3) return std::unexpected(RawDecodeError::failed("Renditions need 1 or 3 samples per pixel."));
  if (bits == 8) {
    if (u.size() < needed) return std::unexpected(RawDecodeError::failed("Create RGB thumbnail from strip failed"));
    std::vector<std::uint8_t> bytes(needed);
    for (std::size_t i = 0; i < needed; ++i) bytes[i] = static_cast<std::uint8_t>(u[i]);
    image.samples = std::move(bytes);
    return image;
  }
  if (bits < 8 || bits > 16) {
    return std::unexpected(RawDecodeError::failed("Renditions of " + std::to_string(bits) + " bits are not supported."));
  }
  if (u.size() < needed) return std::unexpected(RawDecodeError::failed(cpp == 1 ? "Create Y image failed" : "Create RGB image failed"));
  const std::span<const std::uint16_t> used(u.data(), needed);
  // Only depths 9 to 15 reach the scaler; 16-bit samples already span the full range and are
  // copied unchanged.
  image.samples = bits == 16 ? std::vector<std::uint16_t>(used.begin(), used.end()) : scale_samples_to_16bit(used, bits);
  return image;
}

RawResult<RasterImage> decode_jpeg_image(std::span<const std::uint8_t> bytes, const std::string& prefix) {
  JpegImage jpeg;
  std::string message;
  if (!decode_jpeg(bytes, std::size_t{512} << 20, jpeg, message, false)) return std::unexpected(RawDecodeError::failed(prefix + message));
  return RasterImage{jpeg.width, jpeg.height, jpeg.components, std::move(jpeg.data)};
}

RawResult<RasterImage> image_from_ifd_jpeg(const Ifd& ifd, const RawSource& source) {
  const Entry* offset = ifd.get(ExifTag::JPEGInterchangeFormat);
  if (!offset) return std::unexpected(missing_tag_error(ExifTag::JPEGInterchangeFormat));
  const Entry* length = ifd.get(ExifTag::JPEGInterchangeFormatLength);
  if (!length) return std::unexpected(missing_tag_error(ExifTag::JPEGInterchangeFormatLength));
  const std::uint64_t start = std::uint64_t{ifd.base} + offset->value.force_usize(0), n = length->value.force_usize(0);
  // Comparing `n` with the room left avoids a sum that could wrap, and the first test keeps the
  // subtraction from going below zero. With 1000 bytes, start 900 and length 200, 200 exceeds 100
  // and is refused.
  if (start > source.size() || n > source.size() - start) {
    return std::unexpected(RawDecodeError::failed("I/O Error without context: subview(): Offset " + std::to_string(start) +
                                                  " + " + std::to_string(n) + " is behind EOF"));
  }
  return decode_jpeg_image(source.bytes().subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(n)),
                           "Failed to read JPEG image: ");
}

}  // namespace ambrisa::raw

// JPEG XL tiles through libjxl. The image's size is checked against the window
// before the output buffer is set, so a tile header cannot ask for more memory
// than its tile holds.
#include <vector>

#include <jxl/decode.h>

#include "decompressor.hpp"

namespace ambrisa::raw {

namespace {

// Owns the libjxl decoder so that each early return below releases it. A copy would destroy the
// same decoder twice, so use it in place.
struct DecoderHandle {
  JxlDecoder* d = JxlDecoderCreate(nullptr);
  ~DecoderHandle() {
    if (d) JxlDecoderDestroy(d);
  }
};

}  // namespace

RawResult<void> JpegXlDecompressor::decompress(std::span<const std::uint8_t> src, std::size_t, RowWindow<std::uint16_t> rows,
                                               std::size_t line_width) const {
  if (bits_ < 8 || bits_ > 16) {
    return std::unexpected(RawDecodeError::failed("JPEG-XL tiles of " + std::to_string(bits_) + " bits are not supported."));
  }
  DecoderHandle h;
  if (!h.d) return std::unexpected(RawDecodeError::failed("Failed to read JPEG-XL image: cannot create the decoder"));
  if (JxlDecoderSubscribeEvents(h.d, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(h.d, src.data(), src.size()) != JXL_DEC_SUCCESS) {
    return std::unexpected(RawDecodeError::failed("Failed to read JPEG-XL image: cannot start the decoder"));
  }
  // The whole tile was handed over at once, so the decoder is told that no further bytes will
  // follow.
  JxlDecoderCloseInput(h.d);
  JxlBasicInfo info{};
  std::vector<std::uint16_t> pixels;
  std::vector<std::uint8_t> pixels8;
  // The channel count and sample type here are placeholders until the basic info arrives. The
  // final 0 asks for no row alignment, so lines lie packed and the copy below can step by
  // `line_width`.
  JxlPixelFormat format{1, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(h.d);
    if (status == JXL_DEC_ERROR) return std::unexpected(RawDecodeError::failed("Failed to read JPEG-XL image: the data is corrupt"));
    if (status == JXL_DEC_NEED_MORE_INPUT) return std::unexpected(truncated_error("a JPEG-XL tile ends before its image does."));
    if (status == JXL_DEC_BASIC_INFO) {
      if (JxlDecoderGetBasicInfo(h.d, &info) != JXL_DEC_SUCCESS)
        return std::unexpected(RawDecodeError::failed("Failed to read JPEG-XL image: no basic information"));
      // This is the depth the stream itself declares, tested apart from `bits_`; a 12-bit stream
      // is refused although `bits_` may be 12.
      if (info.bits_per_sample != 8 && info.bits_per_sample != 16) {
        return std::unexpected(RawDecodeError::failed("not implemented: JPEG-XL bit-depth " +
                                                      std::to_string(info.bits_per_sample) + " not supported yet"));
      }
      // Colour channels only: an alpha channel is not counted and so not written to the buffer.
      format.num_channels = info.num_color_channels;
      format.data_type = info.bits_per_sample == 8 ? JXL_TYPE_UINT8 : JXL_TYPE_UINT16;
      // Widened before multiplying, as the 32-bit product of two large dimensions could wrap and
      // slip past the capacity test.
      const std::uint64_t values = std::uint64_t{info.xsize} * info.ysize * format.num_channels;
      const std::uint64_t capacity = std::uint64_t{rows.count} * line_width;
      if (values > capacity) {
        return std::unexpected(RawDecodeError::failed("JPEG-XL: the image of " + std::to_string(info.xsize) + "x" +
                                                      std::to_string(info.ysize) + " does not fit its tile or strip."));
      }
      if (values < capacity) {
        return std::unexpected(truncated_error("a JPEG-XL image of " + std::to_string(info.xsize) + "x" +
                                               std::to_string(info.ysize) + " leaves part of its tile or strip empty."));
      }
      // Just one of the two vectors is ever filled; the copy at the end tells the sample type by
      // which one is not empty.
      if (format.data_type == JXL_TYPE_UINT8) {
        pixels8.resize(static_cast<std::size_t>(values));
      } else {
        pixels.resize(static_cast<std::size_t>(values));
      }
    } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      void* buffer = format.data_type == JXL_TYPE_UINT8 ? static_cast<void*>(pixels8.data()) : pixels.data();
      // libjxl wants the size in bytes, hence two per 16-bit sample.
      const std::size_t size = format.data_type == JXL_TYPE_UINT8 ? pixels8.size() : pixels.size() * 2;
      if (JxlDecoderSetImageOutBuffer(h.d, &format, buffer, size) != JXL_DEC_SUCCESS)
        return std::unexpected(RawDecodeError::failed("Failed to render JPEG-XL image: the output buffer was refused"));
    } else if (status == JXL_DEC_FULL_IMAGE || status == JXL_DEC_SUCCESS) {
      // The first complete image is enough; any later frame is left undecoded.
      break;
    }
  }
  // Both vectors are empty if the loop ended before any basic info came, or if the image and its
  // window hold no samples.
  if (pixels.empty() && pixels8.empty()) return std::unexpected(RawDecodeError::failed("Failed to render JPEG-XL image: no frame"));
  // The image holds exactly `rows.count * line_width` samples, so each line read here lies inside
  // the buffer.
  for (std::size_t r = 0; r < rows.count; ++r) {
    auto out = rows.row(r);
    const std::size_t n = std::min(out.size(), line_width);
    if (!pixels8.empty()) {
      const std::uint8_t* in = pixels8.data() + r * line_width;
      std::copy(in, in + n, out.begin());
    } else {
      const std::uint16_t* in = pixels.data() + r * line_width;
      std::copy(in, in + n, out.begin());
    }
  }
  return {};
}

}  // namespace ambrisa::raw

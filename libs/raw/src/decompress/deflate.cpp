// Deflate tiles of floating-point samples. The output is capped at what the
// tile holds before anything is allocated: a stream that inflates to more, or
// to less, is refused.
#include <bit>
#include <vector>

#include <zlib.h>

#include "decompressor.hpp"

namespace ambrisa::raw {

namespace {

// Inflates into exactly `out`; answers the bytes produced and whether the
// stream wanted to produce more.
RawResult<std::size_t> inflate_capped(std::span<const std::uint8_t> src, std::span<std::uint8_t> out, bool& overflow) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(RawDecodeError::failed("Deflate: cannot start the decoder."));
  zs.next_in = const_cast<Bytef*>(src.data());
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(src.size(), UINT32_MAX));
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  std::size_t produced = out.size() - zs.avail_out;
  overflow = false;
  if (rc == Z_BUF_ERROR && zs.avail_out == 0) {
    // The tile is full; one more byte tells whether the stream goes on.
    std::uint8_t probe = 0;
    zs.next_out = &probe;
    zs.avail_out = 1;
    rc = inflate(&zs, Z_FINISH);
    overflow = zs.avail_out == 0;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END && !overflow) {
    if (rc == Z_BUF_ERROR || rc == Z_OK) return produced;  // the input ended early
    return std::unexpected(RawDecodeError::failed(std::string("Deflate: the tile data is corrupt: ") +
                                                  (zs.msg ? zs.msg : "invalid stream")));
  }
  return produced;
}

}  // namespace

RawResult<void> DeflateDecompressor::decompress(std::span<const std::uint8_t> src, std::size_t, RowWindow<float> rows,
                                                std::size_t line_width) const {
  if (bits_ != 16 && bits_ != 24 && bits_ != 32) {
    return std::unexpected(RawDecodeError::failed("Deflate: " + std::to_string(bits_) + "-bit floating-point samples are not supported."));
  }
  if (step_ == 0) return std::unexpected(RawDecodeError::failed("Deflate: the predictor step is zero."));
  const std::size_t b = bits_ / 8;
  const std::size_t row_bytes = line_width * b;
  const std::size_t expected = row_bytes * rows.count;
  std::vector<std::uint8_t> buffer(expected);
  bool overflow = false;
  auto produced = inflate_capped(src, buffer, overflow);
  if (!produced) return std::unexpected(produced.error());
  if (overflow) {
    return std::unexpected(RawDecodeError::failed("Deflate: the tile inflates to more than its " +
                                                  std::to_string(expected) + " bytes."));
  }
  if (*produced != expected) {
    return std::unexpected(truncated_error("a deflate tile inflates to " + std::to_string(*produced) +
                                           " bytes instead of " + std::to_string(expected) + "."));
  }
  for (std::size_t r = 0; r < rows.count; ++r) {
    std::uint8_t* bytes = buffer.data() + r * row_bytes;
    for (std::size_t i = step_; i < row_bytes; ++i) bytes[i] = static_cast<std::uint8_t>(bytes[i] + bytes[i - step_]);
    auto out = rows.row(r);
    for (std::size_t j = 0; j < out.size() && j < line_width; ++j) {
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < b; ++k) v = (v << 8) | bytes[k * line_width + j];
      out[j] = bits_ == 32 ? std::bit_cast<float>(v) : bits_ == 16 ? half_to_float(static_cast<std::uint16_t>(v)) : fp24_to_float(v);
    }
  }
  return {};
}

}  // namespace ambrisa::raw

// Uncompressed samples. Data that ends before the rows do is a truncated file:
// the call fails instead of leaving black rows behind.
#include <bit>
#include <cstring>

#include "../bits/endian.hpp"
#include "ambrisa/raw/bits.hpp"
#include "decompressor.hpp"

namespace ambrisa::raw {

namespace {

// Rounds the bits up to whole bytes: three 12-bit samples are 36 bits, reported as 5 bytes.
RawResult<void> short_data(std::uint64_t needed_bits, std::size_t have) {
  return std::unexpected(truncated_error("the rows need " + std::to_string((needed_bits + 7) / 8) +
                                         " bytes but the data holds " + std::to_string(have) + "."));
}

}  // namespace

// Each stored line holds line_width samples, of which the first rows.length are written out. The
// bounds check counts line_width samples, so rows.length must not exceed it. The byte order
// matters for 16-bit samples alone.
RawResult<void> PackedDecompressor::decompress(std::span<const std::uint8_t> src, std::size_t skip_rows,
                                               RowWindow<std::uint16_t> rows, std::size_t line_width) const {
  if (bits_ == 0 || bits_ > 16) {
    return std::unexpected(RawDecodeError::failed("DNG: Don't know how to handle DNG with " + std::to_string(bits_) + " bps"));
  }
  // Every bound below is in 64-bit arithmetic: line counts come from the file.
  const std::uint64_t start_bit = std::uint64_t{skip_rows} * line_width * bits_;
  const std::uint64_t end_bit = start_bit + std::uint64_t{rows.count} * line_width * bits_;
  if (end_bit > std::uint64_t{src.size()} * 8) return short_data(end_bit - start_bit, src.size());
  const std::size_t n = rows.length;
  // In these cases each line fills whole bytes, so each row can be addressed directly: 6 samples
  // of 12 bits are 72 bits, or 9 bytes. An odd 12-bit line would end in the middle of a byte and
  // has to take the bit stream below.
  if (bits_ == 8 || bits_ == 16 || (bits_ == 12 && line_width % 2 == 0) || (bits_ == 10 && line_width % 4 == 0)) {
    for (std::size_t r = 0; r < rows.count; ++r) {
      auto out = rows.row(r);
      const std::uint8_t* p = src.data() + (start_bit + std::uint64_t{r} * line_width * bits_) / 8;
      switch (bits_) {
        case 8:
          for (std::size_t i = 0; i < n; ++i) out[i] = p[i];
          break;
        case 16:
          // File and host order agree here, so the row is copied without swapping.
          if (endian_ == Endian::Little && std::endian::native == std::endian::little) {
            std::memcpy(out.data(), p, 2 * n);
          } else {
            for (std::size_t i = 0; i < n; ++i) out[i] = load_u16(p + 2 * i, endian_);
          }
          break;
        case 12:
          // Bytes AB CD EF give 0xABC and 0xDEF. When n is odd, the last round writes one sample
          // and leaves the second half of the pair alone.
          for (std::size_t i = 0; i < n; i += 2, p += 3) {
            out[i] = static_cast<std::uint16_t>((p[0] << 4) | (p[1] >> 4));
            if (i + 1 < n) out[i + 1] = static_cast<std::uint16_t>(((p[1] & 0x0F) << 8) | p[2]);
          }
          break;
        case 10:
          // Four samples share five bytes. All five are read even if n ends inside the group,
          // which stays within the line because line_width is a multiple of 4 here; the inner loop
          // then stops the writes at n.
          for (std::size_t i = 0; i < n; i += 4, p += 5) {
            const std::uint16_t s[4] = {static_cast<std::uint16_t>((p[0] << 2) | (p[1] >> 6)),
                                        static_cast<std::uint16_t>(((p[1] & 0x3F) << 4) | (p[2] >> 4)),
                                        static_cast<std::uint16_t>(((p[2] & 0x0F) << 6) | (p[3] >> 2)),
                                        static_cast<std::uint16_t>(((p[3] & 0x03) << 8) | p[4])};
            for (std::size_t k = 0; k < 4 && i + k < n; ++k) out[i + k] = s[k];
          }
          break;
      }
    }
    return {};
  }
  // Any other width, and lines that do not start on a byte: one continuous
  // most-significant-bit-first stream.
  BitPumpMsb pump(src.subspan(static_cast<std::size_t>(start_bit / 8)));
  // Drops the bits of the skipped lines that share the first byte. With 3 skipped samples of 12
  // bits, start_bit is 36: the pump starts at byte 4 and passes over 4 bits.
  pump.consume(static_cast<unsigned>(start_bit % 8));
  for (std::size_t r = 0; r < rows.count; ++r) {
    auto out = rows.row(r);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint16_t>(pump.get(bits_));
    // Samples beyond the window must still be consumed, or the next row would start too early in
    // the stream.
    for (std::size_t i = n; i < line_width; ++i) pump.consume(bits_);
  }
  return {};
}

// Widens a half float without rounding. The exponent bias goes from 15 to 127, hence the 112, and
// the fraction from 10 to 23 bits: 0x3C00 has exponent 15, which becomes 127, so the result is
// 1.0.
float half_to_float(std::uint16_t v) {
  const std::uint32_t sign = static_cast<std::uint32_t>(v >> 15) << 31;
  std::uint32_t exp = (v >> 10) & 0x1F;
  std::uint32_t frac = v & 0x3FF;
  std::uint32_t bits;
  if (exp == 31) {
    // Infinity keeps its zero fraction and NaN its nonzero one.
    bits = sign | 0x7F800000u | (frac << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (frac << 13);
  } else if (frac == 0) {
    bits = sign;
  } else {
    // Subnormal halves are normal floats, so the fraction moves up until its leading one reaches
    // bit 10, and each shift lowers the exponent. For 0x0001 that takes ten shifts, leaving e =
    // 103, which is 2^-24.
    std::uint32_t e = 113;
    while ((frac & 0x400) == 0) {
      frac <<= 1;
      --e;
    }
    frac &= 0x3FF;
    bits = sign | (e << 23) | (frac << 13);
  }
  return std::bit_cast<float>(bits);
}

// Works like half_to_float for 1 sign, 7 exponent and 16 fraction bits. The bias of 63 explains
// the 64: 0x3F0000 has exponent 63 and gives 1.0. The smallest subnormal, 1, shifts 16 times to e
// = 49, which is 2^-78.
float fp24_to_float(std::uint32_t v) {
  const std::uint32_t sign = ((v >> 23) & 1u) << 31;
  std::uint32_t exp = (v >> 16) & 0x7F;
  std::uint32_t frac = v & 0xFFFF;
  std::uint32_t bits;
  if (exp == 127) {
    bits = sign | 0x7F800000u | (frac << 7);
  } else if (exp != 0) {
    bits = sign | ((exp + 64) << 23) | (frac << 7);
  } else if (frac == 0) {
    bits = sign;
  } else {
    std::uint32_t e = 65;
    while ((frac & 0x10000) == 0) {
      frac <<= 1;
      --e;
    }
    frac &= 0xFFFF;
    bits = sign | (e << 23) | (frac << 7);
  }
  return std::bit_cast<float>(bits);
}

RawResult<void> PackedFpDecompressor::decompress(std::span<const std::uint8_t> src, std::size_t skip_rows,
                                                 RowWindow<float> rows, std::size_t line_width) const {
  // This test must come first, since the sizes below and the final branch for 24 bits rely on
  // these three depths.
  if (bits_ != 16 && bits_ != 24 && bits_ != 32) {
    return std::unexpected(RawDecodeError::failed("DNG: Don't know how to handle floating-point DNG with " +
                                                  std::to_string(bits_) + " bps"));
  }
  const std::size_t bytes = bits_ / 8;
  const std::uint64_t start = std::uint64_t{skip_rows} * line_width * bytes;
  const std::uint64_t end = start + std::uint64_t{rows.count} * line_width * bytes;
  if (end > src.size()) return short_data((end - start) * 8, src.size());
  for (std::size_t r = 0; r < rows.count; ++r) {
    auto out = rows.row(r);
    // Advances by the stored line rather than the window's length, which skips samples to the
    // right of the window.
    const std::uint8_t* p = src.data() + start + std::uint64_t{r} * line_width * bytes;
    for (std::size_t i = 0; i < out.size(); ++i, p += bytes) {
      if (bits_ == 32) {
        out[i] = std::bit_cast<float>(load_u32(p, endian_));
      } else if (bits_ == 16) {
        out[i] = half_to_float(load_u16(p, endian_));
      } else {
        const std::uint32_t v = endian_ == Endian::Little ? (p[0] | (p[1] << 8) | (std::uint32_t{p[2]} << 16))
                                                          : ((std::uint32_t{p[0]} << 16) | (p[1] << 8) | p[2]);
        out[i] = fp24_to_float(v);
      }
    }
  }
  return {};
}

}  // namespace ambrisa::raw

/*
 * Unpacks four packet layouts into 16-bit samples. Versions 5 and 7 share plain packed samples,
 * the former in blocks with swapped halves and the latter in rows of whole packets. Version 6 and
 * version 4 code differences between pixels of equal parity, and their predictors start afresh in
 * each packet or 14-pixel group. That independence lets chunks and rows be decoded in parallel.
 * Versions 5 to 7 compare the data size with the frame beforehand, while version 4 notices an
 * overrun as it reads.
 */
#include "panasonic.hpp"

#include <array>
#include <cstring>

#include "../decoders/frame.hpp"

namespace ambrisa::raw {

namespace {

constexpr std::size_t kPacket = 16;
constexpr std::size_t kBlock = 16384;

// Must run before a layout is chosen, because the code after it treats each depth other than 12 as
// 14.
RawResult<void> check_bps(unsigned bps, const char* version) {
  if (bps == 12 || bps == 14) return {};
  return std::unexpected(RawDecodeError::failed(std::string("RW2 ") + version + ": a bit depth of " +
                                                std::to_string(bps) + " is not supported."));
}

// The packet as one 128-bit little-endian number, in two halves.
struct Packet {
  std::uint64_t low = 0, high = 0;
  explicit Packet(const std::uint8_t* p) {
    // Going from the highest byte down leaves p[0] in bits 0 to 7 of low and p[8] in those of
    // high.
    for (int i = 7; i >= 0; --i) low = low << 8 | p[i];
    for (int i = 15; i >= 8; --i) high = high << 8 | p[i];
  }
  // Bits [at, at + n) with n <= 16.
  std::uint32_t bits(unsigned at, unsigned n) const {
    std::uint64_t v;
    if (at >= 64) v = high >> (at - 64);
    else if (at + n <= 64) v = low >> at;
    else v = (low >> at) | (high << (64 - at));
    return static_cast<std::uint32_t>(v & ((std::uint64_t{1} << n) - 1));
  }
};

// Least significant bit first: sample s is bits s * bps of the packet.
void unpack_lsb(const std::uint8_t* packet, unsigned bps, std::size_t count, std::uint16_t* out) {
  const Packet x(packet);
  for (std::size_t s = 0; s < count; ++s) out[s] = static_cast<std::uint16_t>(x.bits(static_cast<unsigned>(s * bps), bps));
}

// As many whole samples as fit in 128 bits: 10 * 12 = 120 or 9 * 14 = 126, with the top bits left
// over.
unsigned lsb_pixels(unsigned bps) { return bps == 12 ? 10 : 9; }

// The unit need not be a row: version 5 passes the block size as stride and the block count as
// height.
RawResult<void> need_rows(std::span<const std::uint8_t> data, std::size_t stride, std::size_t height, const char* version) {
  if (std::uint64_t{stride} * height <= data.size()) return {};
  return std::unexpected(truncated_error(std::string("the RW2 ") + version + " data holds " + std::to_string(data.size()) +
                                         " bytes where the image needs " + std::to_string(std::uint64_t{stride} * height) + "."));
}

// The fields are bit widths in the order v6_packet asks for them: two full pixels, then groups of
// a 2-bit scale and three pixels. They add up to 128 bits for 12-bit data and 124 for 14-bit data.
struct V6Constants {
  unsigned pixels;
  std::array<unsigned, 18> fields;
  unsigned field_count;
  std::uint32_t base, threshold, limit, clip;
};
constexpr V6Constants kV6_12{14, {12, 12, 2, 8, 8, 8, 2, 8, 8, 8, 2, 8, 8, 8, 2, 8, 8, 8}, 18, 128, 2048, 0x3FFF, 0x0FFF};
constexpr V6Constants kV6_14{11, {14, 14, 2, 10, 10, 10, 2, 10, 10, 10, 2, 10, 10, 10}, 14, 512, 8192, 0xFFFF, 0x3FFF};

void v6_packet(const std::uint8_t* packet, const V6Constants& k, std::uint16_t* out) {
  const Packet x(packet);
  unsigned top = 128, field = 0;
  // Fields are taken from the top of the packet downwards, so the first 12-bit field is bits 116
  // to 127.
  auto next = [&] {
    const unsigned n = k.fields[field++];
    top -= n;
    return x.bits(top, n);
  };
  std::array<std::uint32_t, 2> first{}, prev{};
  std::uint32_t base = 0, mult = 0;
  for (unsigned p = 0; p < k.pixels; ++p) {
    const unsigned c = p % 2;
    // Pixels 2, 5, 8 and 11 are preceded by a scale code that also serves the two pixels after
    // them. Code 3 means a shift of 4. With 12-bit constants, code 1 gives base 256 and mult 2.
    if (p % 3 == 2) {
      const std::uint32_t s = next();
      const unsigned shift = s == 3 ? 4 : s;
      base = k.base << shift;
      mult = 1u << shift;
    }
    const std::uint32_t r = next();
    std::uint32_t v;
    // A zero in first means that this parity has had no nonzero pixel yet, so the field is taken
    // as an absolute value without scaling.
    if (first[c] != 0) {
      v = r * mult;
      // With base 256, mult 2, prev 1000 and r = 100, v is 200 + 1000 - 256 = 944. At a shift of 4
      // base reaches the threshold, so v is the scaled field alone. Testing prev against base
      // keeps the unsigned subtraction from wrapping.
      if ((base & 0xFFFF) < k.threshold && prev[c] > base) v += prev[c] - base;
      prev[c] = v;
    } else {
      first[c] = r;
      if (r != 0) {
        prev[c] = r;
        v = r;
      } else {
        v = prev[c];
      }
    }
    const std::uint32_t value = v & 0xFFFF;
    // Takes off an offset of 15, so 944 becomes 929. Smaller values are caught first, as the
    // subtraction would wrap.
    out[p] = static_cast<std::uint16_t>(value < 15 ? 0 : value - 15 > k.limit ? k.clip : value - 15);
  }
}

}  // namespace

RawResult<PixelArrayU16> decode_panasonic_v5(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                             unsigned bps, bool dummy) {
  if (auto ok = check_bps(bps, "version 5"); !ok) return std::unexpected(ok.error());
  const std::size_t n = lsb_pixels(bps);
  const std::size_t per_block = n * 1024;
  if (!dummy) {
    // Rounds up, since a partly used last block is still stored in full: 10241 pixels of 12 bits
    // need two blocks.
    const std::uint64_t blocks = (std::uint64_t{width} * height + per_block - 1) / per_block;
    if (auto ok = need_rows(data, kBlock, static_cast<std::size_t>(blocks), "version 5"); !ok) return std::unexpected(ok.error());
  }
  return decode_chunks_parallel(width, height, per_block, dummy, [&](std::span<std::uint16_t> chunk, std::size_t k) {
    // The block's halves are stored swapped: bytes 8184 on come first.
    std::array<std::uint8_t, kBlock> block;
    const std::uint8_t* src = data.data() + k * kBlock;
    // The halves are 8200 and 8184 bytes, neither a multiple of 16, so packet 512 spans the seam.
    // Joining them in a local copy lets it be read in one piece.
    std::memcpy(block.data(), src + 8184, kBlock - 8184);
    std::memcpy(block.data() + (kBlock - 8184), src, 8184);
    const std::size_t packets = std::min<std::size_t>(chunk.size() / n, 1024);
    for (std::size_t j = 0; j < packets; ++j) unpack_lsb(block.data() + j * kPacket, bps, n, chunk.data() + j * n);
  });
}

RawResult<PixelArrayU16> decode_panasonic_v6(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                             unsigned bps, bool dummy) {
  if (auto ok = check_bps(bps, "version 6"); !ok) return std::unexpected(ok.error());
  const V6Constants& k = bps == 12 ? kV6_12 : kV6_14;
  if (width % k.pixels != 0) {
    return std::unexpected(RawDecodeError::failed("RW2 version 6: the width " + std::to_string(width) +
                                                  " is not a multiple of " + std::to_string(k.pixels) + "."));
  }
  // Every row starts on a packet: 28 pixels of 12 bits are two packets, or 32 bytes.
  const std::size_t stride = width / k.pixels * kPacket;
  if (!dummy) {
    if (auto ok = need_rows(data, stride, height, "version 6"); !ok) return std::unexpected(ok.error());
  }
  return decode_rows_parallel(width, height, dummy, [&](std::span<std::uint16_t> row, std::size_t y) {
    for (std::size_t p = 0; p < width / k.pixels; ++p) v6_packet(data.data() + y * stride + p * kPacket, k, row.data() + p * k.pixels);
  });
}

RawResult<PixelArrayU16> decode_panasonic_v7(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                             unsigned bps, bool dummy) {
  if (auto ok = check_bps(bps, "version 7"); !ok) return std::unexpected(ok.error());
  const std::size_t n = lsb_pixels(bps);
  if (width % n != 0) {
    return std::unexpected(RawDecodeError::failed("RW2 version 7: the width " + std::to_string(width) +
                                                  " is not a multiple of " + std::to_string(n) + "."));
  }
  // At 12 bits a row of 4000 pixels takes 400 packets, or 6400 bytes.
  const std::size_t stride = width / n * kPacket;
  if (!dummy) {
    if (auto ok = need_rows(data, stride, height, "version 7"); !ok) return std::unexpected(ok.error());
  }
  return decode_rows_parallel(width, height, dummy, [&](std::span<std::uint16_t> row, std::size_t y) {
    for (std::size_t p = 0; p < width / n; ++p) unpack_lsb(data.data() + y * stride + p * kPacket, bps, n, row.data() + p * n);
  });
}

}  // namespace ambrisa::raw

namespace ambrisa::raw {

namespace {

constexpr std::size_t kV4Block = 0x4000;

// The rotating bit window of one group of rows: a block base and a bit
// counter that runs backwards through each 0x4000-byte block.
class V4Window {
 public:
  V4Window(std::span<const std::uint8_t> data, std::size_t block_start, bool split)
      : data_(data), start_(block_start), split_(split) {}
  std::uint32_t read(unsigned n) {
    // v_ counts the bits left in the block, and 0x20000 is a whole block. It starts at 0, so the
    // first read opens the first block.
    if (v_ < n) {
      v_ += 0x20000;
      h_ += kV4Block;
    }
    v_ -= n;
    // The exclusive or walks packets forwards but the bytes in each one backwards: the first 8-bit
    // read has v_ >> 3 = 0x3FFF and lands on byte 15, and the 17th lands on byte 31.
    std::size_t index = (v_ >> 3) ^ 0x3FF0;
    // Undoes the same swap of halves as in version 5, by address instead of by copy.
    if (split_) index = (index + 8184) % kV4Block;
    const std::size_t at = start_ + h_ - kV4Block + index;
    // Two bytes are needed because a field of up to 8 bits can straddle a byte boundary. The
    // overrun flag stays set, so callers may test it after several reads.
    if (at + 2 > data_.size()) {
      overrun_ = true;
      return 0;
    }
    const std::uint32_t word = static_cast<std::uint32_t>(data_[at] | data_[at + 1] << 8);
    return (word >> (v_ % 8)) & ((1u << n) - 1);
  }
  bool overrun() const { return overrun_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t start_, h_ = 0;
  std::uint32_t v_ = 0;
  bool split_, overrun_ = false;
};

}  // namespace

RawResult<PixelArrayU16> decode_panasonic_v4(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                             bool split, bool dummy) {
  // 14 pixels take 128 bits.
  const std::uint64_t row_bits = 9 * std::uint64_t{width} + 2 * (width / 14);
  return try_decode_row_groups_parallel(width, height, 5, dummy,
                                        [&](std::span<std::uint16_t> out, std::size_t first) -> RawResult<void> {
    const std::uint64_t chunk_start = first * row_bits / 8;
    // The window can only start at a block boundary, so the bytes before the group's first row are
    // read and dropped. At width 1400 a row takes 1600 bytes, so row 15 starts at 24000: block
    // base 16384, then 7616 bytes to skip.
    V4Window bits(data, static_cast<std::size_t>(chunk_start / kV4Block * kV4Block), split);
    for (std::uint64_t skip = chunk_start % kV4Block; skip > 0; --skip) bits.read(8);
    for (std::size_t g = 0; g < out.size() / 14; ++g) {
      std::int32_t p[2] = {0, 0}, z[2] = {0, 0};
      unsigned sh = 0;
      for (unsigned i = 0; i < 14; ++i) {
        const unsigned c = i % 2;
        // Codes 0, 1, 2 and 3 give shifts of 0, 1, 2 and 4.
        if (i % 3 == 2) sh = 4u >> (3 - bits.read(2));
        if (z[c] != 0) {
          const std::int32_t j = static_cast<std::int32_t>(bits.read(8));
          if (j != 0) {
            // The net change is (j - 128) << sh: p = 500, sh = 1 and j = 130 give 504. If the
            // subtraction goes negative or sh is 4, just the low sh bits of p survive and j sets
            // the rest: p = 500, sh = 4 and j = 30 give 484. A j of 0 repeats the previous value.
            p[c] -= 0x80 << sh;
            if (p[c] < 0 || sh == 4) p[c] &= (1 << sh) - 1;
            p[c] += j << sh;
          }
        } else {
          z[c] = static_cast<std::int32_t>(bits.read(8));
          // Each parity reads these four extra bits exactly once, at its first nonzero byte or at
          // the latest in pixels 12 and 13. This keeps every group at 128 bits: 112 for the bytes,
          // 8 for the shifts and 8 here.
          if (z[c] != 0 || i > 11) p[c] = z[c] << 4 | static_cast<std::int32_t>(bits.read(4));
        }
        out[g * 14 + i] = static_cast<std::uint16_t>(p[c] & 0xFFFF);
      }
      if (bits.overrun()) {
        return std::unexpected(truncated_error("the RW2 data of rows " + std::to_string(first) + " to " +
                                               std::to_string(first + out.size() / width - 1) + " runs past its " +
                                               std::to_string(data.size()) + " bytes."));
      }
    }
    return {};
  });
}

}  // namespace ambrisa::raw

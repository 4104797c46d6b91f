/*
 * Unpacks raw samples of 8 to 16 bits into 16-bit pixels. Each public decoder pairs a small
 * lambda, which turns a fixed group of bytes into a fixed group of samples, with a rule for where
 * the data starts. One path treats the frame as a single run of groups; the other computes a byte
 * offset per row, so rows can be decoded in parallel. Input that ends early is not an error here:
 * the samples it cannot fill are not written.
 */
#include "ambrisa/raw/packed.hpp"

#include "../decoders/frame.hpp"

namespace ambrisa::raw {

namespace {

using U = std::uint16_t;
inline U u(unsigned v) { return static_cast<U>(v); }

// Groups of `B` bytes giving `S` samples, decoded by `group(bytes, samples)`.
template <std::size_t B, std::size_t S, class Group>
void run_groups(const std::uint8_t* p, std::size_t available, std::span<U> out, Group&& group) {
  // Counts whole groups on both sides and takes the smaller, so neither buffer is overrun: 8 input
  // bytes in groups of 3 give 2 groups. A partial group at the end is not decoded.
  const std::size_t groups = std::min(available / B, out.size() / S);
  for (std::size_t g = 0; g < groups; ++g) group(p + g * B, out.data() + g * S);
}

// Ignores row boundaries, so a group may hold the end of one row and the start of the next. A
// dummy call returns before the input is touched.
template <std::size_t B, std::size_t S, class Group>
RawResult<PixelArrayU16> stream(Bytes in, std::size_t width, std::size_t height, bool dummy, Group&& group) {
  auto out = detail::frame_output(width, height, dummy);
  if (!out || dummy) return out;
  run_groups<B, S>(in.data(), in.size(), out->data, group);
  return out;
}

// Each row from its own start; bytes are counted to the end of the input.
template <std::size_t B, std::size_t S, class Start, class Group>
RawResult<PixelArrayU16> rows(Bytes in, std::size_t width, std::size_t height, bool dummy, Start&& start, Group&& group) {
  return decode_rows_parallel(width, height, dummy, [&](std::span<U> row, std::size_t r) {
    // Kept in 64 bits so that a large row offset is compared with the input size before it is
    // narrowed. The test must come first: the subtraction after it would wrap for a row that
    // starts past the end.
    const std::uint64_t s = start(r);
    if (s >= in.size()) return;
    run_groups<B, S>(in.data() + s, in.size() - static_cast<std::size_t>(s), row, group);
  });
}

// Rows follow each other without padding, and the offset is rounded down to a whole byte: with
// width 100 and 12 bits, row 3 starts at 3 * 100 * 12 / 8 = 450.
auto packed_start(std::size_t width, unsigned bits) {
  return [width, bits](std::size_t r) { return std::uint64_t{r} * width * bits / 8; };
}
// The stride is in bytes and may exceed the packed row, in which case the padding is skipped.
auto stride_start(std::size_t stride) {
  return [stride](std::size_t r) { return std::uint64_t{r} * stride; };
}

// Samples run from the top bit down: bytes 12 34 56 (hex) give 0x123 and 0x456.
const auto k12be = [](const std::uint8_t* b, U* s) {
  s[0] = u(b[0] << 4 | b[1] >> 4);
  s[1] = u((b[1] & 0x0F) << 8 | b[2]);
};
// Samples fill from the low bit up: bytes 12 34 56 (hex) give 0x412 and 0x563.
const auto k12le = [](const std::uint8_t* b, U* s) {
  s[0] = u((b[1] & 0x0F) << 8 | b[0]);
  s[1] = u(b[2] << 4 | b[1] >> 4);
};
// Wraps a 3-byte pair decoder for 16-byte groups: five pairs use 15 bytes and give ten samples,
// and the last byte is not read.
template <class Pair>
auto ctrl(Pair pair) {
  return [pair](const std::uint8_t* b, U* s) {
    for (int k = 0; k < 5; ++k) pair(b + 3 * k, s + 2 * k);
  };
}
// The mask is applied before the shift, so Mask refers to bit positions in the stored word. With
// shift 4 and mask 0xFFFF, 0xABC5 becomes 0xABC.
template <bool Little, unsigned Shift, unsigned Mask>
auto in16() {
  return [](const std::uint8_t* b, U* s) {
    const unsigned w = Little ? (b[0] | b[1] << 8) : (b[0] << 8 | b[1]);
    s[0] = u((w & Mask) >> Shift);
  };
}

RawResult<PixelArrayU16> interlaced(Bytes in, std::size_t width, std::size_t height, bool dummy, bool aligned) {
  // The first field holds the even rows, so it gets the extra row of an odd height: 3 of 5.
  const std::uint64_t half = (height + 1) / 2;
  const std::uint64_t first = half * width * 3 / 2;
  // The aligned form moves on to the next 2048-byte boundary, and adds a full block even if the
  // first field ends on one: both 5000 and 4096 give 6144.
  const std::uint64_t second = aligned ? (first / 2048) * 2048 + 2048 : first;
  return decode_rows_parallel(width, height, dummy, [&](std::span<U> row, std::size_t r) {
    const std::uint64_t field = r % 2 == 0 ? 0 : second;
    // Output rows 2n and 2n + 1 are both row n of their field, so row 5 is row 2 of the second
    // field.
    const std::uint64_t s = field + std::uint64_t{r / 2} * width * 12 / 8;
    if (s >= in.size()) return;
    run_groups<3, 2>(in.data() + s, in.size() - static_cast<std::size_t>(s), row, k12be);
  });
}

}  // namespace

// Swaps the bytes of each 16-bit word, then reads from the top bit down: bytes 34 12 78 56 BC 9A
// (hex) give 0x123, 0x456, 0x789 and 0xABC.
RawResult<PixelArrayU16> decode_12be_words16(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return stream<6, 4>(in, w, h, dummy, [](const std::uint8_t* b, U* s) {
    s[0] = u(b[1] << 4 | b[0] >> 4);
    s[1] = u((b[0] & 0x0F) << 8 | b[3]);
    s[2] = u(b[2] << 4 | b[5] >> 4);
    s[3] = u((b[5] & 0x0F) << 8 | b[4]);
  });
}

// Reads each 32-bit little-endian word from its top byte down, so the byte order is 3 2 1 0, 7 6 5
// 4, 11 10 9 8. Three words are the shortest run that ends on a sample boundary: 96 bits, 8
// samples.
RawResult<PixelArrayU16> decode_12bit_packed(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return stream<12, 8>(in, w, h, dummy, [](const std::uint8_t* b, U* s) {
    s[0] = u(b[3] << 4 | b[2] >> 4);
    s[1] = u((b[2] & 0x0F) << 8 | b[1]);
    s[2] = u(b[0] << 4 | b[7] >> 4);
    s[3] = u((b[7] & 0x0F) << 8 | b[6]);
    s[4] = u(b[5] << 4 | b[4] >> 4);
    s[5] = u((b[4] & 0x0F) << 8 | b[11]);
    s[6] = u(b[10] << 4 | b[9] >> 4);
    s[7] = u((b[9] & 0x0F) << 8 | b[8]);
  });
}

RawResult<PixelArrayU16> decode_14be_words32(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return stream<28, 16>(in, w, h, dummy, [](const std::uint8_t* b, U* s) {
    // The group as one MSB-first stream of 32-bit little-endian words.
    BitPumpMsb32 pump(std::span<const std::uint8_t>(b, 28));
    // 16 samples of 14 bits are exactly the 224 bits of the group, so no bits carry over and each
    // group can start a new pump.
    for (int k = 0; k < 16; ++k) s[k] = u(pump.get(14));
  });
}

RawResult<PixelArrayU16> decode_12be(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return rows<3, 2>(in, w, h, dummy, packed_start(w, 12), k12be);
}
RawResult<PixelArrayU16> decode_12le(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return rows<3, 2>(in, w, h, dummy, packed_start(w, 12), k12le);
}
// Same byte swap within 16-bit words as in the 12-bit form. Five words are 80 bits, which is 8
// whole samples.
RawResult<PixelArrayU16> decode_10be_words16(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return rows<10, 8>(in, w, h, dummy, packed_start(w, 10), [](const std::uint8_t* b, U* s) {
    s[0] = u(b[1] << 2 | b[0] >> 6);
    s[1] = u((b[0] & 0x3F) << 4 | b[3] >> 4);
    s[2] = u((b[3] & 0x0F) << 6 | b[2] >> 2);
    s[3] = u((b[2] & 0x03) << 8 | b[5]);
    s[4] = u(b[4] << 2 | b[7] >> 6);
    s[5] = u((b[7] & 0x3F) << 4 | b[6] >> 4);
    s[6] = u((b[6] & 0x0F) << 6 | b[9] >> 2);
    s[7] = u((b[9] & 0x03) << 8 | b[8]);
  });
}
RawResult<PixelArrayU16> decode_16le(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return rows<2, 1>(in, w, h, dummy, packed_start(w, 16), in16<true, 0, 0xFFFF>());
}
RawResult<PixelArrayU16> decode_16be(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return rows<2, 1>(in, w, h, dummy, packed_start(w, 16), in16<false, 0, 0xFFFF>());
}
// Row starts are computed as for 32-bit samples while 16-bit ones are read, so every second line
// of the input is passed over: with width 100, rows start at 0, 400 and 800 and take 200 bytes
// each.
RawResult<PixelArrayU16> decode_16le_skiplines(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return rows<2, 1>(in, w, h, dummy, packed_start(w, 32), in16<true, 0, 0xFFFF>());
}
RawResult<PixelArrayU16> decode_12le_in16(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return rows<2, 1>(in, w, h, dummy, packed_start(w, 16), in16<true, 0, 0x0FFF>());
}
RawResult<PixelArrayU16> decode_12be_in16(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return rows<2, 1>(in, w, h, dummy, packed_start(w, 16), in16<false, 0, 0x0FFF>());
}
RawResult<PixelArrayU16> decode_14le_in16(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return rows<2, 1>(in, w, h, dummy, packed_start(w, 16), in16<true, 0, 0x3FFF>());
}
RawResult<PixelArrayU16> decode_14be_in16(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return rows<2, 1>(in, w, h, dummy, packed_start(w, 16), in16<false, 0, 0x3FFF>());
}
// The sample sits in the high 12 bits of the word, so the low four are shifted out rather than
// masked.
RawResult<PixelArrayU16> decode_12le_msb_in16(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return rows<2, 1>(in, w, h, dummy, packed_start(w, 16), in16<true, 4, 0xFFFF>());
}
RawResult<PixelArrayU16> decode_12be_msb_in16(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return rows<2, 1>(in, w, h, dummy, packed_start(w, 16), in16<false, 4, 0xFFFF>());
}

RawResult<PixelArrayU16> decode_12be_stride(Bytes in, std::size_t w, std::size_t h, std::size_t stride, bool dummy) {
  return rows<3, 2>(in, w, h, dummy, stride_start(stride), k12be);
}
RawResult<PixelArrayU16> decode_12le_stride(Bytes in, std::size_t w, std::size_t h, std::size_t stride, bool dummy) {
  return rows<3, 2>(in, w, h, dummy, stride_start(stride), k12le);
}
RawResult<PixelArrayU16> decode_12be_ctrl(Bytes in, std::size_t w, std::size_t h, std::size_t stride, bool dummy) {
  return rows<16, 10>(in, w, h, dummy, stride_start(stride), ctrl(k12be));
}
RawResult<PixelArrayU16> decode_12le_ctrl(Bytes in, std::size_t w, std::size_t h, std::size_t stride, bool dummy) {
  return rows<16, 10>(in, w, h, dummy, stride_start(stride), ctrl(k12le));
}
// Four samples fill 56 bits from the low end up. The second, for instance, takes the top 2 bits of
// byte 1, all of byte 2 and the low 4 bits of byte 3.
RawResult<PixelArrayU16> decode_14le_stride(Bytes in, std::size_t w, std::size_t h, std::size_t stride, bool dummy) {
  return rows<7, 4>(in, w, h, dummy, stride_start(stride), [](const std::uint8_t* b, U* s) {
    s[0] = u((b[1] & 0x3F) << 8 | b[0]);
    s[1] = u((b[3] & 0x0F) << 10 | b[2] << 2 | b[1] >> 6);
    s[2] = u((b[5] & 0x03) << 12 | b[4] << 4 | b[3] >> 4);
    s[3] = u(b[6] << 6 | b[5] >> 2);
  });
}

RawResult<PixelArrayU16> decode_8bit_dithered(Bytes in, std::size_t w, std::size_t h, std::size_t stride,
                                              const LookupTable& table, bool dummy) {
  return decode_rows_parallel(w, h, dummy, [&](std::span<U> row, std::size_t r) {
    const std::uint64_t s = std::uint64_t{r} * stride;
    if (s + 4 > in.size()) return;  // no seed for the row's dither state
    const std::uint8_t* p = in.data() + s;
    // These four bytes serve twice: they seed the dither state and are still decoded as the row's
    // first samples.
    std::uint32_t state = p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
    // The last row may be cut short by the input; pixels from n on are not written.
    const std::size_t n = std::min<std::uint64_t>(w, in.size() - s);
    // A byte beyond the table becomes 0 here, whereas apply_dithered reports an error.
    for (std::size_t i = 0; i < n; ++i) row[i] = p[i] < table.size() ? table.dither(p[i], state) : 0;
  });
}

RawResult<PixelArrayU16> decode_12be_interlaced(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return interlaced(in, w, h, dummy, true);
}
RawResult<PixelArrayU16> decode_12be_interlaced_unaligned(Bytes in, std::size_t w, std::size_t h, bool dummy) {
  return interlaced(in, w, h, dummy, false);
}

}  // namespace ambrisa::raw

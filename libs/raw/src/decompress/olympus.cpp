/*
 * Decodes the frame strictly in order from one bit stream, because a code's length depends on
 * earlier codes and each prediction reads samples already written. Even and odd columns keep
 * separate carries and left values, both reset at each row. The bits give a difference, predict
 * supplies the base, and their sum is stored and becomes the next left value.
 */
#include "olympus.hpp"

#include <array>
#include <cstdlib>

#include "ambrisa/raw/bits.hpp"
#include "../decoders/frame.hpp"

namespace ambrisa::raw {

namespace {

// Leading zero bits of a 12-bit value; 12 for 0.
constexpr std::array<std::uint8_t, 4096> kLeadingZeros = [] {
  std::array<std::uint8_t, 4096> t{};
  for (unsigned v = 0; v < 4096; ++v) {
    unsigned z = 0;
    while (z < 12 && (v & (0x800u >> z)) == 0) ++z;
    t[v] = static_cast<std::uint8_t>(z);
  }
  return t;
}();

// c0 is the last magnitude, c1 a running bias added to the next difference, and c2 counts the
// samples since a magnitude above 16.
struct Carry {
  std::int64_t c0 = 0, c1 = 0, c2 = 0;  // 64-bit: hostile codes overflow 32 bits
};

// `left` is kept untruncated across a row, so it may leave the 32-bit range
// on hostile data; the arithmetic is 64-bit.
std::int64_t predict(const PixelArrayU16& out, std::size_t row, std::size_t col, std::int64_t left) {
  if (row < 2) return col < 2 ? 0 : left;
  const std::int64_t up = out.at(row - 2, col);
  if (col < 2) return up;
  const std::int64_t up_left = out.at(row - 2, col - 2);
  const std::int64_t dl = left - up_left, du = up - up_left;
  // If both steps from up_left agree in sign, the larger one wins: left 110, up 105, up_left 100
  // predicts 110. For opposite signs, 110 and 90 average to 100, while 150 and 90 exceed the limit
  // of 32 and give 140.
  if ((dl >= 0) == (du >= 0) || dl == 0 || du == 0) return std::abs(du) < std::abs(dl) ? left : up;
  if (std::abs(dl) > 32 || std::abs(du) > 32) return left + up - up_left;
  return (left + up) >> 1;
}

}  // namespace

RawResult<PixelArrayU16> decode_olympus_compressed(std::span<const std::uint8_t> data, std::size_t width,
                                                   std::size_t height, bool dummy) {
  auto out = detail::frame_output(width, height, dummy);
  if (!out || dummy) return out;
  BitPumpMsb pump(data);
  const std::size_t pairs = width / 2;
  for (std::size_t row = 0; row < height; ++row) {
    std::array<Carry, 2> carry{};
    std::array<std::int64_t, 2> left{};  // the last untruncated value of each parity
    for (std::size_t col = 0; col < pairs * 2; ++col) {
      Carry& c = carry[col & 1];
      const unsigned k = c.c2 < 3 ? 2 : 0;
      // The low part widens with the last magnitude: c0 = 100 with k = 2 gives 5 bits, as 100 >> 7
      // is 0.
      unsigned nbits = 2 + k;
      while (nbits < 16 && ((static_cast<std::uint32_t>(c.c0) >> (nbits + k)) & 0xFFFF) != 0) ++nbits;
      const std::uint32_t p = pump.peek(15);
      const std::int64_t sign = (p >> 14) & 1 ? -1 : 0;
      const std::int64_t low = (p >> 12) & 3;
      const unsigned z = kLeadingZeros[p & 0x0FFF];
      std::int64_t high;
      // Twelve zeros are an escape with the high part stored directly. Otherwise z + 4 covers
      // sign, two low bits, the zeros and the closing one.
      if (z == 12) {
        pump.consume(15);
        high = nbits >= 16 ? 0 : pump.get(16 - nbits) >> 1;
      } else {
        pump.consume(z + 4);
        high = z;
      }
      c.c0 = (high << nbits) | pump.get(nbits);
      // A sign of -1 inverts c0, so 0 becomes -1 and zero has a single code.
      const std::int64_t diff = (c.c0 ^ sign) + c.c1;
      c.c1 = (3 * diff + c.c1) >> 5;
      c.c2 = c.c0 > 16 ? 0 : c.c2 + 1;
      const std::int64_t value = diff * 4 + low;  // (diff << 2) | low
      const std::int64_t sum = predict(*out, row, col, left[col & 1]) + value;
      left[col & 1] = sum;
      out->data[row * width + col] = static_cast<std::uint16_t>(sum);
    }
    if (pump.past_end()) {
      return std::unexpected(truncated_error("the Olympus compressed data ends at row " + std::to_string(row) + " of " +
                                             std::to_string(height) + "."));
    }
  }
  return out;
}

}  // namespace ambrisa::raw

#include "sony_arw2.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "../decoders/frame.hpp"

namespace ambrisa::raw {

namespace {

RawDecodeError exhausted() { return RawDecodeError::failed("Can't refill bitpump, buffer exhausted"); }

// Half j (0 or 1) of one block: 16 samples at out[j], out[j + 2], ...
void decode_half(BitPumpLsb& pump, std::uint16_t* out, const LookupTable& curve, std::uint32_t& state) {
  const std::uint32_t max = pump.get(11), min = pump.get(11);
  const std::uint32_t imax = pump.get(4), imin = pump.get(4);
  // The spread's bit length beyond 7; a largest value below the smallest is
  // a difference that wraps, and so a shift of 25.
  const int spread_bits = static_cast<int>(std::bit_width(max - min));
  const unsigned shift = static_cast<unsigned>(std::max(spread_bits - 7, 0));
  for (std::uint32_t k = 0; k < 16; ++k) {
    std::uint32_t value;
    if (k == imax) {
      value = max;
    } else if (k == imin) {
      value = min;
    } else {
      value = std::min<std::uint32_t>(2047, min + (pump.get(7) << shift));
    }
    out[2 * k] = curve.dither(static_cast<std::uint16_t>(2 * value), state);
  }
}

}  // namespace

RawResult<PixelArrayU16> decode_arw2_rows(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                          const LookupTable& curve, bool dummy) {
  if (!dummy && curve.size() < 4095) {
    return std::unexpected(RawDecodeError::failed("The ARW tone curve holds " + std::to_string(curve.size()) +
                                                  " entries; its 11-bit values need 4095."));
  }
  return try_decode_row_groups_parallel(width, height, 1, dummy, [&](std::span<std::uint16_t> row, std::size_t y) -> RawResult<void> {
    // width and height are bounded by the frame, so the product cannot wrap.
    const std::size_t start = y * width;
    if (start >= data.size()) return std::unexpected(exhausted());
    BitPumpLsb pump(data.subspan(start));
    std::uint32_t state = pump.peek(16);
    for (std::size_t block = 0; block < width / 32; ++block) {
      decode_half(pump, row.data() + 32 * block, curve, state);
      decode_half(pump, row.data() + 32 * block + 1, curve, state);
    }
    if (pump.past_end()) return std::unexpected(exhausted());
    return {};
  });
}

}  // namespace ambrisa::raw

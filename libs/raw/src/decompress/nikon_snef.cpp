/*
 * Decodes each row on its own: the lambda finds the row's bytes, seeds a dither state from them,
 * unpacks luma and chroma pairs, converts to R, G, B in float, limits to 12 bits, looks the result
 * up through the dithered curve and scales red and blue last. Rows share nothing but read-only
 * inputs. The table builder srgb_curve uses the same saturating float conversion, to_int, as the
 * pixel path.
 */
#include "nikon_snef.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "../decoders/frame.hpp"

namespace ambrisa::raw {

namespace {

// Toward zero, NaN as 0, saturated to the 32-bit range.
std::int64_t to_int(float v) {
  if (std::isnan(v)) return 0;
  // As a float, 2147483647 rounds up to 2^31, so each value that passes both tests fits and the
  // cast is defined.
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(v);
}

std::uint16_t to_12bit(float v) { return static_cast<std::uint16_t>(std::clamp<std::int64_t>(to_int(v), 0, 4095)); }

// (v * factor + 512) >> 10, never below 0 and at most 32767; 64-bit so a
// large factor from the file cannot overflow.
std::uint16_t scaled(std::uint16_t v, std::int32_t factor) {
  // A factor of 1024 leaves v unchanged, and adding 512 rounds halves up: 1001 * 1536 / 1024 =
  // 1501.5 gives 1502.
  const std::int64_t s = (std::int64_t{v} * factor + 512) >> 10;
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(s, 0, 32767));
}

}  // namespace

RawResult<PixelArrayU16> decode_snef_rows(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                          const LookupTable& curve, std::int32_t red_factor, std::int32_t blue_factor,
                                          bool dummy) {
  if (!dummy && curve.size() < 4096) {
    return std::unexpected(RawDecodeError::failed("The small NEF tone curve holds " + std::to_string(curve.size()) +
                                                  " entries; its 12-bit values need 4096."));
  }
  if (width % 2 != 0) {
    return std::unexpected(RawDecodeError::failed("A small NEF row of " + std::to_string(width) +
                                                  " pixels does not hold whole pairs."));
  }
  return try_decode_row_groups_parallel(3 * width, height, 1, dummy, [&](std::span<std::uint16_t> row, std::size_t y) -> RawResult<void> {
    const std::size_t start = y * width * 3;
    // The first test keeps the subtraction from wrapping. The minimum of 4 covers the seed read
    // below.
    if (start > data.size() || data.size() - start < std::max<std::size_t>(4, width * 3)) {
      return std::unexpected(truncated_error("the small NEF data ends before row " + std::to_string(y) + " of " +
                                             std::to_string(height) + "."));
    }
    const std::uint8_t* in = data.data() + start;
    // The state is local to the row, so the dither does not depend on which rows were decoded
    // before.
    std::uint32_t state = std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 | in[3];
    for (std::size_t g = 0; g < width / 2; ++g) {
      const std::uint8_t* b = in + 6 * g;
      // Low bits come first: bytes 34 12 AB give y1 = 0x234 and y2 = 0xAB1. Chroma is packed the
      // same way, with 2048 as its neutral value.
      const float y1 = static_cast<float>(b[0] | (b[1] & 0x0F) << 8);
      const float y2 = static_cast<float>(b[1] >> 4 | b[2] << 4);
      const float cb = static_cast<float>((b[3] | (b[4] & 0x0F) << 8) - 2048);
      const float cr = static_cast<float>((b[4] >> 4 | b[5] << 4) - 2048);
      std::uint16_t* out = row.data() + 6 * g;
      for (const float luma : {y1, y2}) {
        // The three lookups share the row's state, so their order is part of the result.
        const std::uint16_t r = curve.dither(to_12bit(luma + 1.370705f * cr), state);
        const std::uint16_t gr = curve.dither(to_12bit(luma - 0.337633f * cb - 0.698001f * cr), state);
        const std::uint16_t bl = curve.dither(to_12bit(luma + 1.732446f * cb), state);
        out[0] = scaled(r, red_factor);
        out[1] = gr;
        out[2] = scaled(bl, blue_factor);
        out += 3;
      }
    }
    return {};
  });
}

std::vector<std::uint16_t> srgb_curve(std::int32_t start, std::int32_t end, float threshold, float slope, float offset,
                                      float exponent) {
  std::vector<std::uint16_t> curve;
  // Without the test, a reversed range would turn into a huge unsigned size.
  if (end > start) curve.reserve(static_cast<std::size_t>(std::int64_t{end} - start));
  for (std::int64_t i = start; i < end; ++i) {
    float v = static_cast<float>(i) / 4095.0f;
    v = v <= threshold ? v / slope : std::pow((v + offset) / (offset + 1.0f), exponent);
    // The factor 4 saturates the output once v reaches a quarter. A negative base in pow can give
    // NaN, which to_int stores as 0.
    curve.push_back(static_cast<std::uint16_t>(std::clamp<std::int64_t>(to_int(v * 65535.0f * 4.0f), 0, 65535)));
  }
  return curve;
}

}  // namespace ambrisa::raw

#pragma once
// Small NEF data: 12-bit luma with 4:2:2 chroma, 6 bytes for two pixels,
// turned into R, G, B, mapped through a dithered tone curve and scaled by the
// camera's red and blue factors.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ambrisa/raw/bits.hpp"
#include "ambrisa/raw/image.hpp"

namespace ambrisa::raw {

// `width` pixels a row (rows width * 3 bytes apart), written as R G B samples:
// the array is width * 3 samples wide. Red and blue are scaled by
// factor / 1024 and limited to 32767; each row's dither is seeded by its first
// four bytes, big-endian. A curve shorter than 4096 entries, a width that is
// not even, and data short of a row's pixels fail the decode.
RawResult<PixelArrayU16> decode_snef_rows(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                          const LookupTable& curve, std::int32_t red_factor, std::int32_t blue_factor,
                                          bool dummy);

// For each integer i of [start, end): i / 4095 through the sRGB-shaped
// transfer (linear below `threshold`, else the power curve), times 65535 * 4,
// clamped to 0 ... 65535.
std::vector<std::uint16_t> srgb_curve(std::int32_t start, std::int32_t end, float threshold, float slope, float offset,
                                      float exponent);

}  // namespace ambrisa::raw

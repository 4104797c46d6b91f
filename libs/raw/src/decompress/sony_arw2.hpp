#pragma once
// Compressed Sony ARW data: each row is `width` bytes of 32-sample blocks, and
// each block two interleaved halves of 16 samples coded as 11-bit end points
// (the largest and smallest value and their positions) and 7-bit deltas above
// the smallest, scaled by the spread of the end points.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ambrisa/raw/bits.hpp"
#include "ambrisa/raw/image.hpp"

namespace ambrisa::raw {

// Every value (0 ... 2047) goes through the dithered `curve` at twice its
// value, each row's dither seeded by its first 16 bits. Samples after the last
// whole block of a row stay 0. A curve shorter than 4095 entries, a row that
// starts at or past the end of `data` and a row whose bits run out fail the
// decode ("Can't refill bitpump, buffer exhausted").
RawResult<PixelArrayU16> decode_arw2_rows(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                          const LookupTable& curve, bool dummy);

}  // namespace ambrisa::raw

#pragma once
// Kodak's 65000 scheme of DCR files: blocks of up to 256 columns, each with
// its 4-bit code lengths first, then the codes, summed per column parity and
// mapped through the file's tone curve.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ambrisa/raw/bits.hpp"
#include "ambrisa/raw/image.hpp"

namespace ambrisa::raw {

// `data` is the file's data without padding. The table is indexed by the
// running sums; a sum outside it, a negative one, or data that ends before
// the image does fails the decode.
RawResult<PixelArrayU16> decode_kodak65000(std::span<const std::uint8_t> data, const LookupTable& table,
                                           std::size_t width, std::size_t height, bool dummy);

}  // namespace ambrisa::raw

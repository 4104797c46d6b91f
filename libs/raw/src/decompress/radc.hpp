#pragma once
// Kodak's RADC coding of DC50 KDC and QuickTake 150/200 files: three colour
// planes on a 2 x 2 layout, predicted and Huffman coded in groups of four
// rows, then mapped through a fixed tone curve with dithering.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ambrisa/raw/image.hpp"

namespace ambrisa::raw {

// `cbpp` is the bit count of the raw-value codes (2 or 3 in the files). The
// coder keeps 386 entries per line, so half the width must be even and at
// most 384; a zero gain or data that ends early fails the decode.
RawResult<PixelArrayU16> decode_radc(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                     std::uint8_t cbpp, bool dummy);

}  // namespace ambrisa::raw

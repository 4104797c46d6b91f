#pragma once
// The QuickTake 100's predictive coder: a green pass of 4-bit steps, a red
// and blue pass of 2-bit steps scaled by the local sharpness, a sharpening
// pass, then a 10-bit output curve with dithering.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ambrisa/raw/image.hpp"

namespace ambrisa::raw {

// `data` ends in the file readers' 16 zero bytes. The width must exceed the
// height, at most 640 x 480 (the work array's border holds predictions).
RawResult<PixelArrayU16> decode_quicktake_100(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                              bool dummy);

}  // namespace ambrisa::raw

#pragma once
// Panasonic RW2 pixel data of compression versions 5, 6 and 7: 16-byte
// packets of 9 to 14 pixels, in 16 KiB blocks (version 5) or in rows; and
// the older block layout of versions 3 and 4.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ambrisa/raw/image.hpp"

namespace ambrisa::raw {

// Each refuses bit depths other than 12 and 14, widths the packets do not
// divide (versions 6 and 7) and data too short for the image.
RawResult<PixelArrayU16> decode_panasonic_v5(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                             unsigned bps, bool dummy);
RawResult<PixelArrayU16> decode_panasonic_v6(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                             unsigned bps, bool dummy);
RawResult<PixelArrayU16> decode_panasonic_v7(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                             unsigned bps, bool dummy);

// The older layout (compression versions 3 and 4): 0x4000-byte blocks read
// backwards through a rotating bit window, 14-pixel groups with two
// interleaved predictors, in groups of 5 rows. `split` tells that the first
// 0x2008 bytes of each block are stored after the rest. Reads past the data
// fail as a truncated file.
RawResult<PixelArrayU16> decode_panasonic_v4(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                             bool split, bool dummy);

}  // namespace ambrisa::raw

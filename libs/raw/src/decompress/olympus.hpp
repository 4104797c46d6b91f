#pragma once
// The Olympus adaptive coder: per-column-parity carries choose the code
// lengths, and each sample is predicted from its neighbours two columns and
// two rows away.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ambrisa/raw/image.hpp"

namespace ambrisa::raw {

// `data` is the strip data after its header bytes. Data that ends before the
// last sample is a truncation error, never a partly black image.
RawResult<PixelArrayU16> decode_olympus_compressed(std::span<const std::uint8_t> data, std::size_t width,
                                                   std::size_t height, bool dummy);

}  // namespace ambrisa::raw

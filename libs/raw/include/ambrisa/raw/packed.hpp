#pragma once
// The bit packings of uncompressed sensor data, each turned into one 16-bit
// sample per photosite. Input slices are untrusted: a group that the data does
// not hold whole is not decoded, and its samples stay 0.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ambrisa/raw/bits.hpp"
#include "ambrisa/raw/image.hpp"

namespace ambrisa::raw {

using Bytes = std::span<const std::uint8_t>;

// One stream of groups, no row alignment.
RawResult<PixelArrayU16> decode_12be_words16(Bytes in, std::size_t width, std::size_t height, bool dummy);
RawResult<PixelArrayU16> decode_12bit_packed(Bytes in, std::size_t width, std::size_t height, bool dummy);
RawResult<PixelArrayU16> decode_14be_words32(Bytes in, std::size_t width, std::size_t height, bool dummy);

// Rows that start at floor(r * width * bits / 8) or at r * width * 2.
RawResult<PixelArrayU16> decode_12be(Bytes in, std::size_t width, std::size_t height, bool dummy);
RawResult<PixelArrayU16> decode_12le(Bytes in, std::size_t width, std::size_t height, bool dummy);
RawResult<PixelArrayU16> decode_10be_words16(Bytes in, std::size_t width, std::size_t height, bool dummy);
RawResult<PixelArrayU16> decode_16le(Bytes in, std::size_t width, std::size_t height, bool dummy);
RawResult<PixelArrayU16> decode_16be(Bytes in, std::size_t width, std::size_t height, bool dummy);
RawResult<PixelArrayU16> decode_16le_skiplines(Bytes in, std::size_t width, std::size_t height, bool dummy);
RawResult<PixelArrayU16> decode_12le_in16(Bytes in, std::size_t width, std::size_t height, bool dummy);
RawResult<PixelArrayU16> decode_12be_in16(Bytes in, std::size_t width, std::size_t height, bool dummy);
RawResult<PixelArrayU16> decode_14le_in16(Bytes in, std::size_t width, std::size_t height, bool dummy);
RawResult<PixelArrayU16> decode_14be_in16(Bytes in, std::size_t width, std::size_t height, bool dummy);
RawResult<PixelArrayU16> decode_12le_msb_in16(Bytes in, std::size_t width, std::size_t height, bool dummy);
RawResult<PixelArrayU16> decode_12be_msb_in16(Bytes in, std::size_t width, std::size_t height, bool dummy);

// Rows that start at r * stride.
RawResult<PixelArrayU16> decode_12be_stride(Bytes in, std::size_t width, std::size_t height, std::size_t stride, bool dummy);
RawResult<PixelArrayU16> decode_12le_stride(Bytes in, std::size_t width, std::size_t height, std::size_t stride, bool dummy);
RawResult<PixelArrayU16> decode_12be_ctrl(Bytes in, std::size_t width, std::size_t height, std::size_t stride, bool dummy);
RawResult<PixelArrayU16> decode_12le_ctrl(Bytes in, std::size_t width, std::size_t height, std::size_t stride, bool dummy);
RawResult<PixelArrayU16> decode_14le_stride(Bytes in, std::size_t width, std::size_t height, std::size_t stride, bool dummy);
RawResult<PixelArrayU16> decode_8bit_dithered(Bytes in, std::size_t width, std::size_t height, std::size_t stride,
                                              const LookupTable& table, bool dummy);

// Even rows in a first field, odd rows in a second one.
RawResult<PixelArrayU16> decode_12be_interlaced(Bytes in, std::size_t width, std::size_t height, bool dummy);
RawResult<PixelArrayU16> decode_12be_interlaced_unaligned(Bytes in, std::size_t width, std::size_t height, bool dummy);

}  // namespace ambrisa::raw

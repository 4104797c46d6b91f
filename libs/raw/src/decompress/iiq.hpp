#pragma once
// Phase One IIQ compressed rows: each row starts at its own offset and
// decodes on its own, so rows run in parallel.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ambrisa/raw/image.hpp"

namespace ambrisa::raw {

enum class IiqRowKind : std::uint8_t {
  L,    // 8-pixel groups of per-channel code lengths, 16-bit escapes
  Sv2,  // 8-pixel blocks of relative widths, 14-bit escapes
};

// Decodes width x height samples, row y from data[offsets[y]], each value
// shifted left by `shift`. A row table shorter than the image, an offset past
// the data or a row whose bits run out fails the decode.
RawResult<PixelArrayU16> decode_iiq_rows(IiqRowKind kind, std::span<const std::uint32_t> offsets,
                                         std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                         unsigned shift, bool dummy);

// Uncompressed 16-bit little-endian samples, rows `row_length` samples apart,
// each shifted left by `shift` mod 16 (kept to 16 bits). Data short of the
// last sample fails as a truncated file.
RawResult<PixelArrayU16> decode_iiq_l16_rows(std::span<const std::uint8_t> data, std::size_t row_length, unsigned shift,
                                             std::size_t width, std::size_t height, bool dummy);

// Replaces every sample v by table[v]; the table has 65536 entries.
RawResult<void> apply_lookup_table_parallel(PixelArrayU16& samples, std::span<const std::uint16_t> table);

}  // namespace ambrisa::raw

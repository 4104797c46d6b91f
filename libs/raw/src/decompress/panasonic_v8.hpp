#pragma once
// Panasonic RW2 pixel data of compression version 8: rectangular strips, each
// its own prefix-coded bit stream, with the codec's parameters in the CF2
// tags of the root directory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ambrisa/raw/image.hpp"
#include "ambrisa/raw/tiff.hpp"

namespace ambrisa::raw {

// One code row: the code left-aligned in 16 bits, its mask and its length.
struct V8CodeRow {
  std::uint16_t value = 0, mask = 0;
  std::uint8_t length = 0;
};
// One entry per 16-bit window: the first row whose masked window equals its
// code; with no match, valid 0, symbol 16 and the masked window's low byte.
struct V8CodeEntry {
  std::uint8_t valid = 0, length = 0, symbol = 0;
};
std::vector<V8CodeEntry> build_v8_code_table(const std::array<V8CodeRow, 17>& rows);

// The CF2 parameters, as stored.
struct Cf2Params {
  std::uint32_t strip_height = 0, strip_width = 0;
  std::vector<std::uint32_t> gamma_point, gamma_slope;
  std::uint16_t gamma_clip_val = 0;
  std::array<std::uint16_t, 4> huf_init_val{};
  std::vector<std::pair<std::uint16_t, std::uint16_t>> huf_table;  // (length, code)
  std::vector<std::uint16_t> huf_shift_down;
  std::uint16_t num_of_strips_h = 0, num_of_strips_v = 0;
  std::vector<std::uint32_t> strip_byte_offsets;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> strip_line_offsets;  // (column, row)
  std::vector<std::uint32_t> strip_data_size;                               // in bits
  std::vector<std::uint16_t> strip_widths, strip_heights;
};
RawResult<Cf2Params> read_cf2_params(const Ifd& root);

// The tone curve: empty for the identity, else 65536 entries.
RawResult<std::vector<std::uint16_t>> cf2_tone_curve(const Cf2Params& params);

// Refuses damaged parameters (strip counts the tables cannot hold, strips
// outside the image or over each other, odd strip widths, strips past the end
// of the file or whose codes run past their data) instead of decoding part of
// the image.
RawResult<PixelArrayU16> decode_panasonic_v8(std::span<const std::uint8_t> file, std::size_t width, std::size_t height,
                                             const Ifd& root, bool dummy);

}  // namespace ambrisa::raw

#pragma once
// Lossless JPEG (ITU-T T.81 process 14): marker parsing, Huffman tables and
// the full-resolution decoder with predictors 1 to 7.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ambrisa/raw/error.hpp"

namespace ambrisa::raw {

struct HuffTable {
  std::array<std::uint32_t, 17> bits{};
  std::array<std::uint8_t, 256> huffval{};
  unsigned max_code_len = 0;
  struct Slot {
    std::uint8_t code_len = 0;
    std::uint8_t value = 0;
  };
  std::vector<Slot> code_table;  // 2^max_code_len slots
  bool built = false;
};

struct JpegComponent {
  unsigned id = 0;
  unsigned index = 0;
  unsigned huff_table = 0;
  unsigned super_h = 1;
  unsigned super_v = 1;
};

struct SofInfo {
  unsigned width = 0;
  unsigned height = 0;
  unsigned cps = 0;
  unsigned precision = 0;
  std::vector<JpegComponent> components;
};

struct LjpegStream {
  SofInfo sof;
  std::array<HuffTable, 4> huff_tables;
  std::span<const std::uint8_t> data;  // the entropy-coded data onwards
  unsigned pred = 0;
  unsigned pt = 0;
};

RawResult<LjpegStream> parse_ljpeg(std::span<const std::uint8_t> input);
RawResult<HuffTable> build_huff_table(const std::array<std::uint32_t, 17>& bits, std::span<const std::uint8_t> values);
// Decodes the whole frame into `out` (frame width x components per row, frame
// height rows, row-major). Fails when the data ends before the frame does.
RawResult<void> ljpeg_decode_frame(const LjpegStream& stream, std::span<std::uint16_t> out);

}  // namespace ambrisa::raw

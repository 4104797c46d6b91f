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
// How the luma of a 4:2:0 block is predicted. Standard: the four luma
// samples of a row pair form one chain in coding order (top left, top right,
// bottom left, bottom right, then the next block). Sony: each pixel row is its
// own chain of left neighbours.
enum class LjpegLumaChain { Standard, Sony };

// Decodes the whole frame into `out` (frame width x components per row, frame
// height rows, row-major), by the first component's sampling factors: 1 x 1
// with predictors 1 to 7, 2 x 1 (4:2:2) or 2 x 2 (4:2:0), the subsampled ones
// as Y, Cb, Cr per pixel. Fails when the data ends before the frame does.
RawResult<void> ljpeg_decode_frame(const LjpegStream& stream, std::span<std::uint16_t> out,
                                   LjpegLumaChain chain = LjpegLumaChain::Standard);

// 4:2:2 frames: each unit of two pixels codes Y1, Y2, Cb, Cr, and both pixels
// carry the unit's chroma. `width` counts values (3 x frame width) and must
// match the frame, as must `height`; odd frame widths, fewer than three
// components and a short `out` are refused.
RawResult<void> decode_ljpeg_422(const LjpegStream& stream, std::span<std::uint16_t> out, std::size_t width,
                                 std::size_t height);
// 4:2:0 frames: each 2 x 2 block codes four luma samples, then Cb and Cr for
// all four pixels. Frame sizes must be even and at least 2, otherwise as above.
RawResult<void> decode_ljpeg_420(const LjpegStream& stream, std::span<std::uint16_t> out, std::size_t width,
                                 std::size_t height, LjpegLumaChain chain);

}  // namespace ambrisa::raw

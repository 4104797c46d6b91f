/*
 * Decodes a QuickTake 100 image in passes over one work array whose image starts at row 2, column
 * 2. The green checkerboard comes first in the stream, then the red and blue samples, each
 * predicted from decoded neighbours plus a coded step. A third pass, which reads no input,
 * combines red and blue with the greens beside them. The border around the image holds copies of
 * edge values so that the predictions need few special cases. At the end the rows go through the
 * output curve in parallel.
 */
#include "quicktake.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include "../decoders/frame.hpp"
#include "ambrisa/raw/bits.hpp"
#include "msb_words.hpp"

namespace ambrisa::raw {

namespace {

// The largest image, 640 x 480, with a border of two samples on each side.
constexpr std::size_t kRows = 484, kCols = 644;

constexpr std::array<int, 16> kGreenStep{-89, -60, -44, -32, -22, -15, -8, -2, 2, 8, 15, 22, 32, 44, 60, 89};
constexpr int kRedBlueStep[6][4] = {{-3, -1, 1, 3},   {-5, -1, 1, 5},   {-8, -2, 2, 8},
                                    {-13, -3, 3, 13}, {-19, -4, 4, 19}, {-28, -6, 6, 28}};

constexpr std::array<std::uint16_t, 256> kCurve{
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,
    23,  24,  25,  26,  27,  28,  29,  30,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,
    46,  47,  48,  49,  50,  51,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,
    69,  70,  71,  72,  74,  75,  76,  77,  78,  79,  80,  81,  82,  83,  84,  86,  88,  90,  92,  94,  97,  99,
    101, 103, 105, 107, 110, 112, 114, 116, 118, 120, 123, 125, 127, 129, 131, 134, 136, 138, 140, 142, 144, 147,
    149, 151, 153, 155, 158, 160, 162, 164, 166, 168, 171, 173, 175, 177, 179, 181, 184, 186, 188, 190, 192, 195,
    197, 199, 201, 203, 205, 208, 210, 212, 214, 216, 218, 221, 223, 226, 230, 235, 239, 244, 248, 252, 257, 261,
    265, 270, 274, 278, 283, 287, 291, 296, 300, 305, 309, 313, 318, 322, 326, 331, 335, 339, 344, 348, 352, 357,
    361, 365, 370, 374, 379, 383, 387, 392, 396, 400, 405, 409, 413, 418, 422, 426, 431, 435, 440, 444, 448, 453,
    457, 461, 466, 470, 474, 479, 483, 487, 492, 496, 500, 508, 519, 531, 542, 553, 564, 575, 587, 598, 609, 620,
    631, 643, 654, 665, 676, 687, 698, 710, 721, 732, 743, 754, 766, 777, 788, 799, 810, 822, 833, 844, 855, 866,
    878, 889, 900, 911, 922, 933, 945, 956, 967, 978, 989, 1001, 1012, 1023};

int clamp8(int v) { return std::clamp(v, 0, 255); }

}  // namespace

RawResult<PixelArrayU16> decode_quicktake_100(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                              bool dummy) {
  if (dummy) {
    PixelArrayU16 out;
    out.width = width;
    out.height = height;
    return out;
  }
  if (width <= height || width > kCols - 4 || height > kRows - 4 || height == 0) {
    return std::unexpected(RawDecodeError::failed("A QuickTake 100 image of " + std::to_string(width) + " x " +
                                                  std::to_string(height) +
                                                  " cannot be decoded: it must be wider than high and at most 640 x 480."));
  }
  auto out = detail::frame_output(width, height, false);
  if (!out) return out;
  std::vector<std::array<int, kCols>> p(kRows);
  for (auto& line : p) line.fill(128);
  MsbWordReader in(data);
  const auto exhausted = [] { return RawDecodeError::failed("Can't refill bitpump, buffer exhausted"); };
  const std::size_t w = width, h = height;

  for (std::size_t row = 2; row < h + 2; ++row) {
    int val = 0;
    for (std::size_t col = 2 + row % 2; col < w + 2; col += 2) {
      std::uint32_t code = 0;
      if (!in.get(4, code)) return std::unexpected(exhausted());
      // Weighs the green above right twice, the ones above left and two to the left once. With all
      // three at 128, code 0 gives 128 - 89 = 39.
      val = clamp8(((p[row - 1][col - 1] + 2 * p[row - 1][col + 1] + p[row][col - 2]) >> 2) + kGreenStep[code]);
      p[row][col] = val;
      // Seeds the left border: the next row reads these as its left and, on even rows, upper left
      // neighbour.
      if (col < 4) {
        p[row][col - 2] = val;
        p[row + 1][1 - row % 2] = val;
      }
      // The first row has no row above, so its value is copied there; the next sample then sees
      // three equal neighbours and is predicted from its left one alone.
      if (row == 2) {
        p[1][col + 1] = val;
        p[1][col + 3] = val;
      }
    }
    p[row][w + 2 + row % 2] = val;
  }

  for (std::size_t first : {std::size_t{2}, std::size_t{3}})
    for (std::size_t row = first; row < h + 2; row += 2)
      for (std::size_t col = 3 - row % 2; col < w + 2; col += 2) {
        int s = 2;
        // Differences among the three decoded neighbours choose the step row. Above 100, left 110
        // and above left 100 give d = 20, so s = 3 and steps of 3 or 13. At the top and left
        // edges, where neighbours are border values, s stays 2.
        if (row >= 4 && col >= 4) {
          const int d = std::abs(p[row - 2][col] - p[row][col - 2]) + std::abs(p[row - 2][col] - p[row - 2][col - 2]) +
                        std::abs(p[row][col - 2] - p[row - 2][col - 2]);
          s = d < 4 ? 0 : d < 8 ? 1 : d < 16 ? 2 : d < 32 ? 3 : d < 48 ? 4 : 5;
        }
        std::uint32_t code = 0;
        if (!in.get(2, code)) return std::unexpected(exhausted());
        const int val = clamp8(((p[row - 2][col] + p[row][col - 2]) >> 1) + kRedBlueStep[s][code]);
        p[row][col] = val;
        if (row < 4) p[row - 2][col + 2] = val;
        if (col < 4) p[row + 2][col - 2] = val;
      }

  // Adds twice the sample's distance from 128 to the mean of the greens beside it: with greens of
  // 128, a stored 138 becomes 148. It must wait until both colour passes end, since they predict
  // from the unchanged values.
  for (std::size_t row = 2; row < h + 2; ++row)
    for (std::size_t col = 3 - row % 2; col < w + 2; col += 2)
      p[row][col] = clamp8(((p[row][col - 1] + 4 * p[row][col] + p[row][col + 1]) >> 1) - 256);

  auto table = LookupTable::with_bits(kCurve, 10);
  if (!table) return std::unexpected(table.error());
  tbb::parallel_for(std::size_t{0}, h, [&](std::size_t r) {
    const auto& line = p[r + 2];
    // Each row takes its seed from its own first two samples, so the result does not depend on the
    // order of the parallel rows.
    std::uint32_t seed = static_cast<std::uint32_t>(line[2]) << 16 | static_cast<std::uint32_t>(line[3]);
    auto target = out->row(r);
    for (std::size_t c = 0; c < w; ++c) target[c] = table->dither(static_cast<std::uint16_t>(line[c + 2]), seed);
  });
  return out;
}

}  // namespace ambrisa::raw

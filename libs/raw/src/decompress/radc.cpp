/*
 * Decodes RADC data in blocks of four rows, each holding three planes of half the image width. For
 * each block it reads one gain per plane, rescales the plane's kept lines to the new gain, and
 * decodes pairs of lines from right to left with prefix codes and prediction. The last line of a
 * pair is kept as context for the next. Once all three planes of a block are in the output, planes
 * 1 and 2 are combined with plane 0. The finished image then goes through a tone curve with
 * dithering.
 */
#include "radc.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <tbb/parallel_for.h>

#include "../decoders/frame.hpp"
#include "ambrisa/raw/bits.hpp"
#include "msb_words.hpp"

namespace ambrisa::raw {

namespace {

// The widest plane line, 384 samples, plus room for the right neighbour at index w2 and for the
// one-place shift of plane 0's context line.
constexpr std::size_t kLine = 386;

struct Slot {
  std::uint8_t length = 0;
  std::uint8_t value = 0;
};
using Table = std::array<Slot, 256>;

// (length, value) pairs of the fixed tables, each filling 256 slots.
constexpr signed char kSource[] = {
    1, 1,  2, 3,  3, 4,  4, 2,  5, 7,  6, 5,  7, 6,  7, 8,  0,
    1, 0,  2, 1,  3, 3,  4, 4,  5, 2,  6, 7,  7, 6,  8, 5,  8, 8,  0,
    2, 1,  2, 3,  3, 0,  3, 2,  3, 4,  4, 6,  5, 5,  6, 7,  6, 8,  0,
    2, 0,  2, 1,  2, 3,  3, 2,  4, 4,  5, 6,  6, 7,  7, 5,  7, 8,  0,
    2, 1,  2, 4,  3, 0,  3, 2,  3, 3,  4, 7,  5, 5,  6, 6,  6, 8,  0,
    2, 3,  3, 1,  3, 2,  3, 4,  3, 5,  3, 6,  4, 7,  5, 0,  5, 8,  0,
    2, 3,  2, 6,  3, 0,  3, 1,  4, 4,  4, 5,  4, 7,  5, 2,  5, 8,  0,
    2, 4,  2, 7,  3, 3,  3, 6,  4, 1,  4, 2,  4, 5,  5, 0,  5, 8,  0,
    2, 6,  3, 1,  3, 3,  3, 5,  3, 7,  3, 8,  4, 0,  5, 2,  5, 4,  0,
    2, 0,  2, 1,  3, 2,  3, 3,  4, 4,  4, 5,  5, 6,  5, 7,  4, 8,  0,
    1, 0,  2, 2,  2, -2,  0,
    1, -3,  1, 3,  0,
    2, -17,  2, -5,  2, 5,  2, 17,  0,
    2, -7,  2, 2,  2, 9,  2, 18,  0,
    2, -18,  2, -9,  2, -2,  2, 7,  0,
    2, -28,  2, 28,  3, -49,  3, -9,  3, 9,  4, 49,  5, -79,  5, 79,  0,
    2, -1,  2, 13,  2, 26,  3, 39,  4, -16,  5, 55,  6, -37,  6, 76,  0,
    2, -26,  2, -13,  2, 1,  3, -39,  4, 16,  5, -55,  6, -76,  6, 37,  0,
};

// Expands each code to all the 8-bit windows that begin with it, so that one lookup gives length
// and value; a code of length 3 takes 32 slots. Only a 0 in a length's place ends a table, as a
// value may be 0 too.
std::array<Table, 19> build_tables(std::uint8_t cbpp) {
  std::array<Table, 19> t{};
  std::size_t i = 0;
  for (std::size_t n = 0; n < 18; ++n) {
    std::size_t slot = 0;
    while (kSource[i] != 0) {
      const unsigned length = static_cast<unsigned>(kSource[i]);
      const auto value = static_cast<std::uint8_t>(kSource[i + 1]);
      for (std::size_t k = 0; k < (256u >> length); ++k) t[n][slot++] = {static_cast<std::uint8_t>(length), value};
      i += 2;
    }
    ++i;
  }
  // Table 18 reads raw values without their low cbpp bits and puts the middle of the lost range
  // there: with cbpp 3, the window 183 gives 176 + 4 = 180 and takes 5 bits.
  const unsigned shift = cbpp % 8;
  for (unsigned c = 0; c < 256; ++c) {
    t[18][c] = {static_cast<std::uint8_t>((8 - cbpp) & 0xFF),
                static_cast<std::uint8_t>((c & (0xFFu << shift)) | (1u << ((cbpp + 7) % 8)))};
  }
  return t;
}

RawDecodeError exhausted() { return RawDecodeError::failed("Can't refill bitpump, buffer exhausted"); }

// Interpolates linearly between the knots and rounds: input 640, halfway to 1280, gives 672.
// Inputs from 4095 up stay at 16383.
std::vector<std::uint16_t> tone_curve() {
  constexpr int knots[][2] = {{0, 0}, {1280, 1344}, {2320, 3616}, {3328, 8000}, {4095, 16383}, {65535, 16383}};
  std::vector<std::uint16_t> curve(65536);
  for (std::size_t k = 0; k + 1 < std::size(knots); ++k) {
    const int x0 = knots[k][0], y0 = knots[k][1], x1 = knots[k + 1][0], y1 = knots[k + 1][1];
    for (int i = x0; i <= x1; ++i) {
      const float v = static_cast<float>(i - x0) / static_cast<float>(x1 - x0) * static_cast<float>(y1 - y0) +
                      static_cast<float>(y0) + 0.5f;
      curve[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(std::min(std::max(v, 0.0f), 65535.0f));
    }
  }
  return curve;
}

}  // namespace

RawResult<PixelArrayU16> decode_radc(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                     std::uint8_t cbpp, bool dummy) {
  if (dummy) {
    PixelArrayU16 out;
    out.width = width;
    out.height = height;
    if (width <= 50000 && height <= 50000) out.data.reserve(width * height);
    return out;
  }
  const std::size_t w2 = width / 2;
  // Columns are decoded two at a time down from w2, so an odd w2 would step the unsigned col past
  // 0.
  if (w2 == 0 || w2 % 2 != 0 || w2 > kLine - 2) {
    return std::unexpected(RawDecodeError::failed("RADC data of width " + std::to_string(width) +
                                                  " cannot be decoded: half the width must be even and at most 384."));
  }
  if (cbpp < 1 || cbpp > 8) {
    return std::unexpected(RawDecodeError::failed("RADC raw values of " + std::to_string(cbpp) + " bits are not possible."));
  }
  auto out = detail::frame_output(width, height, false);
  if (!out) return out;
  auto& o = out->data;
  const auto tables = build_tables(cbpp);
  // A gain of 16 matches the starting fill of 2048, which is the neutral level once the gain is
  // divided out.
  std::array<std::int32_t, 3> last{16, 16, 16}, mul{};
  std::array<std::array<std::array<std::int16_t, kLine>, 3>, 3> buf;
  for (auto& plane : buf)
    for (auto& line : plane) line.fill(2048);
  MsbWordReader in(data);
  // Fails when the reader cannot supply 8 bits. Tables 10 to 17 hold signed values kept in
  // unsigned bytes, so 239 is turned back into -17.
  auto token = [&](std::size_t t, int& v) -> bool {
    if (!in.top_up(8)) return false;
    const Slot s = tables[t][in.peek(8)];
    in.consume(s.length);
    v = t >= 10 && t <= 17 ? static_cast<std::int8_t>(s.value) : s.value;
    return true;
  };
  // Uses the line above and the sample to the right, which is already known because lines are
  // decoded from right to left.
  auto predict = [&](std::size_t c, std::size_t y, std::size_t x) -> std::int32_t {
    const auto& b = buf[c];
    if (c == 0) return (b[y - 1][x + 1] + 2 * b[y - 1][x] + b[y][x + 1]) / 4;
    return (b[y - 1][x] + b[y][x + 1]) / 2;
  };
  auto put = [&](std::size_t row, std::size_t col, std::int32_t v) {
    if (row < height && col < width) o[row * width + col] = static_cast<std::uint16_t>(v <= 0 ? 0 : v);
  };
  for (std::size_t row = 0; row < height; row += 4) {
    for (auto& m : mul) {
      std::uint32_t gain = 0;
      if (!in.get(6, gain)) return std::unexpected(exhausted());
      m = static_cast<std::int32_t>(gain);
      // The gain divides both the output below and the rescaling in the next block.
      if (m == 0) {
        return std::unexpected(RawDecodeError::failed("The RADC data gives a colour plane a gain of 0 at row " +
                                                      std::to_string(row) + "; the file is damaged."));
      }
    }
    for (std::size_t c = 0; c < 3; ++c) {
      // The ratio of new to old gain in 12-bit fixed point. From 16 to 32 it is 256 * 32 = 8192,
      // which doubles the kept samples.
      std::int32_t g = ((16777216 / last[c] + 2047) >> 12) * mul[c];
      std::int32_t shift = 12, bias = 2047;
      if (g >= 65565) {
        shift = 10;
        bias = 511;
        g = static_cast<std::int32_t>(static_cast<std::uint32_t>(g) * 4u);
      }
      for (auto& line : buf[c])
        for (auto& b : line) {
          const auto p = static_cast<std::int32_t>(static_cast<std::uint32_t>(b) * static_cast<std::uint32_t>(g) +
                                                   static_cast<std::uint32_t>(bias));
          b = static_cast<std::int16_t>(p >> shift);
        }
      last[c] = mul[c];
      for (std::size_t r = 0; r <= (c == 0 ? 1u : 0u); ++r) {
        // The right neighbour of the first column is set to the neutral level: mul * 128 comes out
        // as 2048 whatever the gain.
        buf[c][1][w2] = buf[c][2][w2] = static_cast<std::int16_t>(mul[c] * 128);
        std::size_t col = w2;
        int tree = 1;
        while (col > 0) {
          // The previous symbol picks the table for the next one. 0 starts a run, 8 means raw
          // values, and 1 to 7 choose the table of differences.
          if (!token(static_cast<std::size_t>(tree), tree)) return std::unexpected(exhausted());
          if (tree != 0) {
            col -= 2;
            for (std::size_t y = 1; y <= 2; ++y)
              for (std::size_t x : {col + 1, col}) {
                int v = 0;
                if (tree == 8) {
                  if (!token(18, v)) return std::unexpected(exhausted());
                  buf[c][y][x] = static_cast<std::int16_t>(v * mul[c]);
                } else {
                  if (!token(static_cast<std::size_t>(tree) + 10, v)) return std::unexpected(exhausted());
                  buf[c][y][x] = static_cast<std::int16_t>(v * 16 + predict(c, y, x));
                }
              }
          } else {
            // A run fills 2 x 2 groups by prediction alone, and every second group also gets one
            // common step. n = 3 gives three groups with a step after the second. 9 means eight
            // groups and then another count; if the line is full by then, n becomes 1 and the loop
            // ends.
            int n = 0;
            do {
              n = 1;
              if (col > 2) {
                if (!token(9, n)) return std::unexpected(exhausted());
                n += 1;
              }
              for (int rep = 0; rep < 8 && rep < n && col > 0; ++rep) {
                col -= 2;
                for (std::size_t y = 1; y <= 2; ++y)
                  for (std::size_t x : {col + 1, col}) buf[c][y][x] = static_cast<std::int16_t>(predict(c, y, x));
                if (rep & 1) {
                  int step = 0;
                  if (!token(10, step)) return std::unexpected(exhausted());
                  for (std::size_t y = 1; y <= 2; ++y)
                    for (std::size_t x : {col + 1, col})
                      buf[c][y][x] = static_cast<std::int16_t>(buf[c][y][x] + step * 16);
                }
              }
            } while (n == 9);
          }
        }
        for (std::size_t y = 0; y < 2; ++y)
          for (std::size_t x = 0; x < w2; ++x) {
            // Divides the gain out again. Plane 0 fills a checkerboard over four rows in its two
            // passes; planes 1 and 2 fill the gaps of the even and the odd rows.
            const std::int32_t v = buf[c][y + 1][x] * 16 / mul[c];
            if (c == 0) put(row + 2 * r + y, 2 * x + y, v);
            else if (c == 1) put(row + 2 * y, 2 * x + 1, v);
            else put(row + 1 + 2 * y, 2 * x, v);
          }
        if (c == 0) std::copy(buf[0][2].begin(), buf[0][2].end() - 1, buf[0][0].begin() + 1);
        else buf[c][0] = buf[c][2];
      }
    }
    // Planes 1 and 2 hold offsets from the plane-0 samples beside them.
    for (std::size_t y = row; y < std::min(row + 4, height); ++y)
      for (std::size_t x = (y + 1) % 2; x < width; x += 2) {
        // At either edge the one existing neighbour is used twice.
        const std::size_t left = x == 0 ? x + 1 : x - 1, right = x + 1 == width ? x - 1 : x + 1;
        // 2048 stands for no offset: neighbours averaging 1000 and a stored 2100 give 1000 + 4200
        // - 4096 = 1104. Only plane-0 samples are read beside it, so working in place is fine.
        const std::int32_t v = (o[y * width + left] + o[y * width + right]) / 2 + 2 * o[y * width + x] - 4096;
        o[y * width + x] = static_cast<std::uint16_t>(v <= 0 ? 0 : v);
      }
  }
  const auto curve = tone_curve();
  auto table = LookupTable::with_bits(curve, 16);
  if (!table) return std::unexpected(table.error());
  tbb::parallel_for(std::size_t{0}, height, [&](std::size_t y) {
    auto line = out->row(y);
    // Taken before the loop overwrites the row, and from this row alone, so the rows can run in
    // parallel.
    std::uint32_t seed = (std::uint32_t{line[0]} << 16) + (line.size() > 1 ? line[1] : 0u);
    for (auto& v : line) v = table->dither(v, seed);
  });
  return out;
}

}  // namespace ambrisa::raw

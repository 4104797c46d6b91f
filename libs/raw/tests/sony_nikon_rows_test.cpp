// Compressed ARW rows and small NEF rows written by the encoders below; the
// decoders must give back the values the encoders chose.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <random>

#include "decompress/nikon_snef.hpp"
#include "decompress/sony_arw2.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

using namespace test;

// Bits from the low end of each byte, bytes in order.
struct LsbWriter {
  ByteVec bytes;
  std::uint64_t bits = 0;
  void put(std::uint32_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i, ++bits) {
      if (bits % 8 == 0) bytes.push_back(0);
      bytes.back() |= static_cast<std::uint8_t>(((v >> i) & 1) << (bits % 8));
    }
  }
};

// The fields of one half block, as an encoder chooses them.
struct Half {
  std::uint32_t max = 0, min = 0, imax = 0, imin = 1;
  std::vector<std::uint32_t> deltas;  // one per position other than imax and imin
};

void put_half(LsbWriter& w, const Half& h) {
  w.put(h.max, 11), w.put(h.min, 11), w.put(h.imax, 4), w.put(h.imin, 4);
  for (const auto d : h.deltas) w.put(d, 7);
}

// A half holding `values` exactly: the end points are the largest and the
// smallest value, and every other value is the smallest plus a multiple of the
// step the spread asks for (the values are chosen so).
Half half_of(const std::vector<std::uint32_t>& values) {
  Half h;
  h.imax = static_cast<std::uint32_t>(std::max_element(values.begin(), values.end()) - values.begin());
  h.imin = static_cast<std::uint32_t>(std::min_element(values.begin(), values.end()) - values.begin());
  if (h.imin == h.imax) h.imin = (h.imax + 1) % 16;
  h.max = values[h.imax], h.min = values[h.imin];
  const unsigned shift = static_cast<unsigned>(std::max(static_cast<int>(std::bit_width(h.max - h.min)) - 7, 0));
  for (std::uint32_t k = 0; k < 16; ++k)
    if (k != h.imax && k != h.imin) h.deltas.push_back((values[k] - h.min) >> shift);
  return h;
}

// Values of one half whose spread needs `shift`: the smallest plus multiples
// of 2^shift, the largest among them.
std::vector<std::uint32_t> representable(std::mt19937& rng, unsigned shift) {
  const std::uint32_t spread = shift == 0 ? 127 : (128u << shift) - (1u << shift);
  const std::uint32_t min = std::uniform_int_distribution<std::uint32_t>(0, 2047 - spread)(rng);
  std::vector<std::uint32_t> v(16);
  for (auto& x : v) x = min + (std::uniform_int_distribution<std::uint32_t>(0, spread >> shift)(rng) << shift);
  const std::size_t low = rng() % 16, high = (low + 1 + rng() % 15) % 16;
  v[low] = min, v[high] = min + spread;
  return v;
}

// t[i] = i / 2: its dither at 2v is exactly v, whatever the state.
LookupTable halving_curve(std::size_t size) {
  std::vector<std::uint16_t> t(size);
  for (std::size_t i = 0; i < size; ++i) t[i] = static_cast<std::uint16_t>(i / 2);
  return LookupTable(t);
}

TEST(Arw2Rows, BlocksDecodeToTheEncodersValues) {
  std::mt19937 rng(7);
  const std::size_t width = 72, height = 5;  // two whole blocks and 8 samples that stay 0
  LsbWriter w;
  Samples expected(width * height, 0);
  for (std::size_t y = 0; y < height; ++y) {
    w.bytes.resize(y * width), w.bits = 8 * y * width;
    for (std::size_t block = 0; block < width / 32; ++block) {
      for (unsigned j = 0; j < 2; ++j) {
        const auto values = representable(rng, static_cast<unsigned>((y + block + j) % 5));
        put_half(w, half_of(values));
        for (std::size_t k = 0; k < 16; ++k) expected[y * width + 32 * block + 2 * k + j] = static_cast<std::uint16_t>(values[k]);
      }
    }
  }
  w.bytes.resize(width * height);
  auto image = decode_arw2_rows(w.bytes, width, height, halving_curve(4096), false);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->data, expected);
}

TEST(Arw2Rows, EndPointRules) {
  struct Case {
    const char* name;
    Half half;
    std::vector<std::uint16_t> first;  // the first three positions of the half
  };
  const Case cases[] = {
      // max = min: shift 0, every other position min + delta.
      {"equal end points", {500, 500, 0, 1, std::vector<std::uint32_t>(14, 3)}, {500, 500, 503}},
      // a spread of 2047 scales the deltas by 16.
      {"full spread", {2047, 0, 0, 1, std::vector<std::uint32_t>(14, 5)}, {2047, 0, 80}},
      // min + delta past 2047 is held at 2047.
      {"clamped delta", {2047, 2000, 0, 1, std::vector<std::uint32_t>(14, 127)}, {2047, 2000, 2047}},
      // max below min: the wrapped spread gives shift 25, and every delta but 0 clamps.
      {"max below min", {10, 20, 0, 1, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {10, 20, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LsbWriter w;
    put_half(w, c.half);
    put_half(w, Half{0, 0, 0, 1, std::vector<std::uint32_t>(14, 0)});
    w.bytes.resize(32);
    auto image = decode_arw2_rows(w.bytes, 32, 1, halving_curve(4096), false);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ((Samples{image->data[0], image->data[2], image->data[4]}), c.first);
    if (std::string(c.name) == "max below min") {
      EXPECT_EQ(image->data[6], 2047);
    }
  }
}

TEST(Arw2Rows, SharedPositionReadsFifteenDeltas) {
  // imax = imin: the position takes max and the 15 others read deltas, so the
  // half takes 135 bits and the second half starts 7 bits later.
  LsbWriter w;
  put_half(w, Half{900, 100, 4, 4, std::vector<std::uint32_t>(15, 2)});
  put_half(w, Half{60, 50, 0, 1, std::vector<std::uint32_t>(14, 1)});
  w.bytes.resize(33);
  auto image = decode_arw2_rows(w.bytes, 32, 1, halving_curve(4096), false);
  ASSERT_TRUE(image) << image.error().text();
  // spread 800 needs 10 bits: shift 3, so 100 + (2 << 3).
  EXPECT_EQ(image->data[0], 116);
  EXPECT_EQ(image->data[8], 900);
  EXPECT_EQ(image->data[1], 60);
  EXPECT_EQ(image->data[3], 50);
  EXPECT_EQ(image->data[5], 51);
}

TEST(Arw2Rows, DitherIsSeededByEachRowsFirstBits) {
  // A curve of steep steps: the dithered output depends on the row's state,
  // seeded by the first 16 bits and advanced once per sample in coding order.
  std::vector<std::uint16_t> steep(4096);
  for (std::size_t i = 0; i < steep.size(); ++i) steep[i] = static_cast<std::uint16_t>(i * 16);
  const LookupTable curve(steep);
  std::mt19937 rng(3);
  LsbWriter w;
  const auto first = representable(rng, 2), second = representable(rng, 0);
  put_half(w, half_of(first));
  put_half(w, half_of(second));
  w.bytes.resize(32);
  std::uint32_t state = w.bytes[0] | std::uint32_t{w.bytes[1]} << 8;
  Samples expected(32);
  for (std::size_t k = 0; k < 16; ++k) expected[2 * k] = curve.dither(static_cast<std::uint16_t>(2 * first[k]), state);
  for (std::size_t k = 0; k < 16; ++k) expected[2 * k + 1] = curve.dither(static_cast<std::uint16_t>(2 * second[k]), state);
  auto image = decode_arw2_rows(w.bytes, 32, 1, curve, false);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->data, expected);
}

TEST(Arw2Rows, FaultsEndInErrors) {
  const ByteVec row(32, 0x11);
  const auto curve = halving_curve(4096);
  // The second row starts at the end of the data.
  auto past = decode_arw2_rows(row, 32, 2, curve, false);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "Can't refill bitpump, buffer exhausted");
  // A row below one block still peeks its seed.
  EXPECT_FALSE(decode_arw2_rows(ByteVec(8, 0), 8, 2, curve, false));
  // Bits running out inside a block.
  EXPECT_FALSE(decode_arw2_rows(ByteVec(row.begin(), row.begin() + 20), 32, 1, curve, false));
  // Curve indexes reach 4094.
  auto short_curve = decode_arw2_rows(row, 32, 1, halving_curve(4094), false);
  ASSERT_FALSE(short_curve);
  EXPECT_NE(short_curve.error().message().find("4095"), std::string::npos);
  EXPECT_TRUE(decode_arw2_rows({}, 32, 4, curve, true));
}

// Two pixels of 12-bit luma and one 12-bit Cb and Cr pair, 6 bytes.
void put_pair(ByteVec& out, unsigned y1, unsigned y2, unsigned cb, unsigned cr) {
  out.insert(out.end(), {static_cast<std::uint8_t>(y1), static_cast<std::uint8_t>((y1 >> 8) | (y2 & 0x0F) << 4),
                         static_cast<std::uint8_t>(y2 >> 4), static_cast<std::uint8_t>(cb),
                         static_cast<std::uint8_t>((cb >> 8) | (cr & 0x0F) << 4), static_cast<std::uint8_t>(cr >> 4)});
}

TEST(SnefRows, PixelsConvertToScaledRgb) {
  const auto curve = halving_curve(4096);
  // Grey pairs (chroma coded as 2048) keep their luma in all three samples.
  std::mt19937 rng(11);
  const std::size_t width = 6, height = 3;
  ByteVec data;
  Samples expected;
  for (std::size_t i = 0; i < width * height / 2; ++i) {
    const unsigned y1 = rng() % 4096, y2 = rng() % 4096;
    put_pair(data, y1, y2, 2048, 2048);
    for (const unsigned y : {y1, y2}) expected.insert(expected.end(), 3, static_cast<std::uint16_t>(y / 2));
  }
  auto grey = decode_snef_rows(data, width, height, curve, 1024, 1024, false);
  ASSERT_TRUE(grey) << grey.error().text();
  EXPECT_EQ(grey->width, 3 * width);
  EXPECT_EQ(grey->data, expected);

  // Luma 4095 without chroma is white before the curve; Cb' = 100 moves green
  // to 1000 - 33.76 and blue to 1000 + 173.24; red is doubled and blue halved.
  ByteVec colour;
  put_pair(colour, 4095, 1000, 2148, 2048);
  auto image = decode_snef_rows(colour, 2, 1, curve, 2048, 512, false);
  ASSERT_TRUE(image) << image.error().text();
  // Pixel 1's blue, 4095 + 173.24, is clamped to 4095 before the curve.
  EXPECT_EQ(image->data, (Samples{4094, 2030, 1024, 1000, 483, 293}));
}

TEST(SnefRows, FaultsEndInErrors) {
  const auto curve = halving_curve(4096);
  ByteVec data;
  put_pair(data, 1, 2, 2048, 2048);
  auto odd = decode_snef_rows(data, 1, 1, curve, 1024, 1024, false);
  EXPECT_FALSE(odd);
  // Four pixels a row: the second pair of the row is missing.
  auto cut = decode_snef_rows(data, 4, 1, curve, 1024, 1024, false);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("truncated"), std::string::npos) << cut.error().text();
  EXPECT_FALSE(decode_snef_rows(data, 2, 2, curve, 1024, 1024, false));
  EXPECT_FALSE(decode_snef_rows(data, 2, 1, halving_curve(4095), 1024, 1024, false));
  // A factor that would overflow 32 bits still ends at 32767.
  auto large = decode_snef_rows(data, 2, 1, curve, INT32_MAX, INT32_MIN, false);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->data[0], 0u);  // dithered 0 stays 0
  EXPECT_EQ(large->data[3], 32767u);
  EXPECT_EQ(large->data[5], 0u);
}

TEST(SrgbCurve, NefParametersGiveTheKnownEntries) {
  const auto curve = srgb_curve(0, 4096, 0.04045f, 12.92f, 0.055f, 2.4f);
  ASSERT_EQ(curve.size(), 4096u);
  EXPECT_EQ(curve[0], 0);
  EXPECT_EQ(curve[1], 4);
  EXPECT_EQ(curve[100], 495);
  EXPECT_EQ(curve[2000], 53335);
  EXPECT_EQ(curve[2199], 65507);
  for (std::size_t i = 2200; i < curve.size(); ++i) ASSERT_EQ(curve[i], 65535) << i;
  EXPECT_TRUE(srgb_curve(5, 5, 0.04045f, 12.92f, 0.055f, 2.4f).empty());
}

}  // namespace
}  // namespace ambrisa::raw

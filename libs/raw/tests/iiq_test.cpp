// IIQ compressed rows written by the encoders below; every row starts at its
// own offset and must decode to the values the encoder chose.
#include <gtest/gtest.h>

#include <random>

#include "decompress/iiq.hpp"

namespace ambrisa::raw {
namespace {

using Samples = std::vector<std::uint16_t>;

// Most significant bit first, stored as little-endian 32-bit words; a last
// run of one to three bytes is one little-endian number of that many bytes.
struct IiqWriter {
  std::vector<bool> bits;
  void put(std::uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bits.push_back((v >> i) & 1);
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    const std::size_t total = (bits.size() + 7) / 8;
    for (std::size_t at = 0; at < total; at += 4) {
      const std::size_t k = std::min<std::size_t>(4, total - at);
      std::uint32_t v = 0;
      for (std::size_t b = 0; b < 8 * k; ++b) v = v << 1 | (at * 8 + b < bits.size() && bits[at * 8 + b]);
      for (std::size_t i = 0; i < k; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return out;
  }
};

constexpr unsigned kLengths[10] = {8, 7, 6, 9, 11, 10, 5, 12, 14, 13};

// One L row: per group of 8 columns a length code per channel, chosen as the
// shortest length that holds the group's differences.
void encode_l_row(IiqWriter& w, const std::uint16_t* row, std::size_t width) {
  const std::size_t grouped = width / 8 * 8;
  std::int64_t pred[2] = {0, 0};
  unsigned len[2] = {0, 0};
  for (std::size_t x = 0; x < width; ++x) {
    const std::size_t c = x % 2;
    if (x >= grouped) {
      w.put(row[x], 16);
      continue;
    }
    if (x % 8 == 0) {
      for (std::size_t ch = 0; ch < 2; ++ch) {
        std::int64_t p = pred[ch];
        unsigned need = 14;  // the escape when no length holds the differences
        for (unsigned idx = 0; idx < 10; ++idx) {
          const unsigned i = kLengths[idx];
          if (i == 14) continue;
          bool fits = true;
          std::int64_t q = p;
          for (std::size_t k = ch; k < 8; k += 2) {
            const std::int64_t d = row[x + k] - q;
            fits = fits && d >= 1 - (std::int64_t{1} << (i - 1)) && d <= (std::int64_t{1} << (i - 1));
            q = row[x + k];
          }
          if (fits && (need == 14 || i < need)) need = i;
        }
        unsigned idx = 0;
        while (kLengths[idx] != need) ++idx;
        const unsigned j = idx / 2 + 1, b = idx % 2;
        w.put(0, j);
        if (j < 5) w.put(1, 1);
        w.put(b, 1);
        len[ch] = need;
      }
    }
    const unsigned i = len[c];
    if (i == 14) {
      w.put(row[x], 16);
    } else {
      w.put(static_cast<std::uint32_t>(row[x] - pred[c] - 1 + (std::int64_t{1} << (i - 1))), i);
    }
    pred[c] = row[x];
  }
}

// The first index where two sample arrays differ, or their common length.
std::size_t first_difference(const Samples& a, const Samples& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

struct Rows {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint8_t> data;
};

template <class EncodeRow>
Rows encode_rows(std::size_t height, EncodeRow&& encode_row) {
  Rows rows;
  for (std::size_t y = 0; y < height; ++y) {
    IiqWriter w;
    encode_row(w, y);
    rows.offsets.push_back(static_cast<std::uint32_t>(rows.data.size()));
    // A row is read in whole words from its offset: rows end in whole words,
    // and only the last one may end in a short word.
    if (y + 1 < height) w.bits.resize((w.bits.size() + 31) / 32 * 32, false);
    const auto bytes = w.bytes();
    rows.data.insert(rows.data.end(), bytes.begin(), bytes.end());
  }
  return rows;
}

TEST(IiqRows, LengthCodedRowsDecodeToTheirValues) {
  for (const std::size_t width : {std::size_t{10}, std::size_t{64}, std::size_t{37}}) {
    SCOPED_TRACE(width);
    const std::size_t height = 6;
    std::mt19937 rng(static_cast<unsigned>(width));
    Samples expected(width * height);
    for (std::size_t y = 0; y < height; ++y) {
      int v[2] = {3000, 9000};
      for (std::size_t x = 0; x < width; ++x) {
        // Mostly small steps, now and then a jump that needs a long length
        // or the 16-bit escape.
        const int step = x % 16 == 9 ? static_cast<int>(rng() % 40000) - 20000 : static_cast<int>(rng() % 61) - 30;
        v[x % 2] = std::clamp(v[x % 2] + step, 0, 65535);
        expected[y * width + x] = static_cast<std::uint16_t>(v[x % 2]);
      }
    }
    const Rows rows = encode_rows(height, [&](IiqWriter& w, std::size_t y) { encode_l_row(w, &expected[y * width], width); });
    auto out = decode_iiq_rows(IiqRowKind::L, rows.offsets, rows.data, width, height, 0, false);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(first_difference(out->data, expected), expected.size());
  }
}

TEST(IiqRows, ShiftKeepsSixteenBits) {
  // A width below 8 is all 16-bit escapes; 0x4001 << 2 keeps its low 16 bits.
  const Rows rows = encode_rows(1, [](IiqWriter& w, std::size_t) {
    for (int k = 0; k < 3; ++k) w.put(0x4001, 16);
  });
  auto out = decode_iiq_rows(IiqRowKind::L, rows.offsets, rows.data, 3, 1, 2, false);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->data, (Samples{4, 4, 4}));
}

// Sv2 rows built from chosen codes: width codes (absolute and relative), D
// codes and differences picked so that every value stays in 14 bits.
struct Sv2Row {
  IiqWriter bits;
  Samples values;
};

Sv2Row encode_sv2_row(std::size_t width, unsigned t, std::mt19937& rng) {
  Sv2Row row;
  row.bits.put(0x1230 | t, 16);  // the header: 13 ignored bits, then t
  std::int64_t pred[2] = {0, 0};
  int widths[2] = {0, 0};
  // Per block and channel: the width code as (bits, length, width it gives).
  struct Code {
    std::uint32_t bits;
    unsigned length;
    int width;
  };
  const std::vector<std::array<Code, 2>> plan = {
      {Code{0b00010, 5, 1}, Code{0b0000000, 7, 9}},   // absolute 1; absolute 9: 14-bit escapes
      {Code{0b10, 2, 1}, Code{0b10, 2, 9}},           // both kept
      {Code{0b11, 2, 2}, Code{0b0010, 4, 3}},         // 1 + 1; absolute 3
      {Code{0b01, 2, 1}, Code{0b000011, 6, 5}},       // 2 - 1; absolute 5
      {Code{0b0011, 4, 2}, Code{0b0000010, 7, 0}},    // absolute 2; absolute 0
  };
  const std::uint32_t d_codes[5][2] = {{1, 1}, {0b000, 3}, {0b001, 3}, {0b010, 3}, {0b011, 3}};
  std::size_t x = 0;
  for (std::size_t block = 0; x + 8 <= width; x += 8, ++block) {
    const auto& codes = plan[block % plan.size()];
    for (std::size_t c = 0; c < 2; ++c) {
      row.bits.put(codes[c].bits, codes[c].length);
      widths[c] = codes[c].width;
    }
    const unsigned d = static_cast<unsigned>(block % 5);
    row.bits.put(d_codes[d][0], d_codes[d][1]);
    const unsigned n = t + d;
    for (std::size_t k = 0; k < 8; ++k) {
      const std::size_t c = k % 2;
      const int w = widths[c];
      std::int64_t v;
      if (w == 9) {
        v = rng() % 0x4000;
        row.bits.put(static_cast<std::uint32_t>(v), 14);
      } else {
        const unsigned shift = w < static_cast<int>(d) ? 0 : static_cast<unsigned>(w - static_cast<int>(d));
        const std::int64_t sub = 0xFFFF >> ((17 - static_cast<int>(t) - w) & 31);
        const std::int64_t step = std::int64_t{1} << shift;
        std::int64_t lo = std::max<std::int64_t>(0, (sub - pred[c] + step - 1) / step);
        if (sub - pred[c] < 0) lo = 0;
        const std::int64_t hi = std::min<std::int64_t>((std::int64_t{1} << n) - 1, (0x3FFF + sub - pred[c]) / step);
        const std::int64_t j = hi <= lo ? lo : lo + static_cast<std::int64_t>(rng() % static_cast<unsigned>(hi - lo + 1));
        v = pred[c] - sub + (j << shift);
        row.bits.put(static_cast<std::uint32_t>(j), n);
      }
      pred[c] = v;
      row.values.push_back(static_cast<std::uint16_t>(v));
    }
  }
  for (; x < width; ++x) {
    const auto v = static_cast<std::uint16_t>(rng() % 0x4000);
    row.bits.put(v, 14);
    row.values.push_back(v);
  }
  return row;
}

TEST(IiqRows, Sv2BlocksDecodeToTheirValues) {
  for (const std::size_t width : {std::size_t{7}, std::size_t{40}, std::size_t{83}}) {
    SCOPED_TRACE(width);
    std::mt19937 rng(static_cast<unsigned>(width) * 7);
    const std::size_t height = 4;
    Samples expected;
    const Rows rows = encode_rows(height, [&](IiqWriter& w, std::size_t y) {
      Sv2Row row = encode_sv2_row(width, static_cast<unsigned>(y % 2 ? 3 : 2), rng);
      w = row.bits;
      expected.insert(expected.end(), row.values.begin(), row.values.end());
    });
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_LT(expected[i], 0x4000u) << "the encoder left the 14-bit range at " << i;
    }
    auto out = decode_iiq_rows(IiqRowKind::Sv2, rows.offsets, rows.data, width, height, 0, false);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(first_difference(out->data, expected), expected.size());
  }
}

TEST(IiqRows, Sv2BlockLeavingTheRangeIsDecodedAgainClamped) {
  // Width 1 (sub 7 with t = 3) and all differences 0: the first pass goes
  // negative, the second clamps every value at 0.
  const Rows rows = encode_rows(1, [](IiqWriter& w, std::size_t) {
    w.put(3, 16);
    w.put(0b00010, 5);
    w.put(0b00010, 5);
    w.put(1, 1);
    for (int k = 0; k < 8; ++k) w.put(0, 3);
  });
  auto out = decode_iiq_rows(IiqRowKind::Sv2, rows.offsets, rows.data, 8, 1, 2, false);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->data, Samples(8, 0));
}

TEST(IiqRows, FaultsEndInErrors) {
  const Samples row(16, 500);
  const Rows rows = encode_rows(2, [&](IiqWriter& w, std::size_t) { encode_l_row(w, row.data(), 16); });
  struct Case {
    const char* name;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint8_t> data;
    const char* error;
  };
  const Case cases[] = {
      {"row table too short", {0}, rows.data, "row table holds 1 offsets for 2 rows"},
      {"offset at the end of the data", {0, static_cast<std::uint32_t>(rows.data.size())}, rows.data, "Can't refill bitpump"},
      {"data cut short", rows.offsets, std::vector<std::uint8_t>(rows.data.begin(), rows.data.end() - 3), "Can't refill bitpump"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decode_iiq_rows(IiqRowKind::L, c.offsets, c.data, 16, 2, 0, false);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().text().find(c.error), std::string::npos) << out.error().text();
  }
  std::vector<std::uint16_t> table(65536);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint16_t>(65535 - i);
  PixelArrayU16 samples{{0, 1, 65535}, 3, 1, true};
  ASSERT_TRUE(apply_lookup_table_parallel(samples, table));
  EXPECT_EQ(samples.data, (Samples{65535, 65534, 0}));
  EXPECT_FALSE(apply_lookup_table_parallel(samples, std::span(table).first(256)));
}

// Uncompressed 16-bit rows: little-endian words in rows wider than the image.
TEST(IiqRows, SixteenBitRowsShiftAndRefuseShortData) {
  const std::size_t width = 3, height = 2, row_length = 5;
  const std::vector<std::uint16_t> words = {0x3FFF, 1, 0x1234, 0xAAAA, 0xBBBB, 2, 0x8001, 0x0100, 0xCCCC, 0xDDDD};
  std::vector<std::uint8_t> data;
  for (const auto w : words) data.insert(data.end(), {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8)});
  for (const unsigned shift : {2u, 18u}) {
    SCOPED_TRACE(shift);
    auto image = decode_iiq_l16_rows(data, row_length, shift, width, height, false);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->data, (Samples{0xFFFC, 4, 0x48D0, 8, 0x0004, 0x0400}));
  }
  auto plain = decode_iiq_l16_rows(data, row_length, 0, width, height, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->data, (Samples{0x3FFF, 1, 0x1234, 2, 0x8001, 0x0100}));

  // The last row needs bytes 10 ... 15; one byte less is a truncated file,
  // and a row length that wraps the offset arithmetic is refused the same way.
  const std::vector<std::uint8_t> cut(data.begin(), data.begin() + 15);
  auto short_data = decode_iiq_l16_rows(cut, row_length, 2, width, height, false);
  ASSERT_FALSE(short_data);
  EXPECT_NE(short_data.error().message().find("truncated"), std::string::npos) << short_data.error().text();
  EXPECT_FALSE(decode_iiq_l16_rows(data, SIZE_MAX / 2, 2, width, height, false));
  auto dummy = decode_iiq_l16_rows({}, row_length, 2, width, height, true);
  ASSERT_TRUE(dummy);
  EXPECT_FALSE(dummy->initialized);
}

}  // namespace
}  // namespace ambrisa::raw

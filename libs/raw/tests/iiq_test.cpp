// IIQ compressed rows written by the shared encoders; every row starts at its
// own offset and must decode to the values the encoder chose.
#include <gtest/gtest.h>

#include <random>

#include "decompress/iiq.hpp"
#include "encoders.hpp"

namespace ambrisa::raw {
namespace {

using namespace test;

// The first index where two sample arrays differ, or their common length.
std::size_t first_difference(const Samples& a, const Samples& b) {
  // Comparing through an index makes a failure name the position instead of printing whole images:
  // {1, 2, 3} against {1, 5, 3} gives 1. Identical arrays give their length, which is why callers
  // compare the result with expected.size().
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

TEST(IiqRows, LengthCodedRowsDecodeToTheirValues) {
  // 64 is a multiple of 8, while 10 and 37 leave 2 and 5 columns after the last full group of
  // eight.
  for (const std::size_t width : {std::size_t{10}, std::size_t{64}, std::size_t{37}}) {
    SCOPED_TRACE(width);
    const std::size_t height = 6;
    // Seeding with the width gives the same samples on every run, so a failure can be repeated.
    std::mt19937 rng(static_cast<unsigned>(width));
    const Samples expected = l_row_samples(width, height, rng);
    const Rows rows = encode_rows(height, [&](IiqWriter& w, std::size_t y) { encode_l_row(w, &expected[y * width], width); });
    auto out = decode_iiq_rows(IiqRowKind::L, rows.offsets, rows.data, width, height, 0, false);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(first_difference(out->data, expected), expected.size());
  }
}

TEST(IiqRows, ShiftKeepsSixteenBits) {
  // A width below 8 is all 16-bit escapes; 0x4001 << 2 keeps its low 16 bits.
  const Rows rows = encode_rows(1, [](IiqWriter& w, std::size_t) {
    // Three columns of 16 bits each make up the whole row.
    for (int k = 0; k < 3; ++k) w.put(0x4001, 16);
  });
  auto out = decode_iiq_rows(IiqRowKind::L, rows.offsets, rows.data, 3, 1, 2, false);
  ASSERT_TRUE(out) << out.error().text();
  // 0x4001 << 2 is 0x10004, and dropping the bit above the sixteenth leaves 4.
  EXPECT_EQ(out->data, (Samples{4, 4, 4}));
}

TEST(IiqRows, Sv2BlocksDecodeToTheirValues) {
  for (const std::size_t width : {std::size_t{7}, std::size_t{40}, std::size_t{83}}) {
    SCOPED_TRACE(width);
    std::mt19937 rng(static_cast<unsigned>(width) * 7);
    const std::size_t height = 4;
    Samples expected;
    const Rows rows = encode_rows(height, [&](IiqWriter& w, std::size_t y) {
      // Even rows are encoded with 2 and odd rows with 3, so both settings occur in every image.
      // The encoder picks the values itself and returns them next to the bits; they are collected
      // as the rows are written, so expected relies on the rows being encoded in order.
      Sv2Row row = encode_sv2_row(width, static_cast<unsigned>(y % 2 ? 3 : 2), rng);
      w = row.bits;
      expected.insert(expected.end(), row.values.begin(), row.values.end());
    });
    // A value outside the 14-bit range would send the decoder into its clamped second pass and
    // change the result. Checking first puts the blame on the encoder rather than on the decoder.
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
    // One 3-bit code for each of the eight columns.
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
  // The second case sends row 1 to the position just past the last byte, where nothing is left to
  // read. The third keeps valid offsets but takes the last three bytes away from the final row.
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
  // The table inverts its index, so 0, 1 and 65535 become 65535, 65534 and 0, and a sample that
  // was not looked up would show.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint16_t>(65535 - i);
  PixelArrayU16 samples{{0, 1, 65535}, 3, 1, true};
  ASSERT_TRUE(apply_lookup_table_parallel(samples, table));
  EXPECT_EQ(samples.data, (Samples{65535, 65534, 0}));
  // The samples are now 65535, 65534 and 0, and the first two lie past a table of 256 entries.
  EXPECT_FALSE(apply_lookup_table_parallel(samples, std::span(table).first(256)));
}

// Uncompressed 16-bit rows: little-endian words in rows wider than the image.
TEST(IiqRows, SixteenBitRowsShiftAndRefuseShortData) {
  const std::size_t width = 3, height = 2, row_length = 5;
  // Each row is three image words and two filler words; AAAA, BBBB, CCCC and DDDD must not turn up
  // in the output.
  const std::vector<std::uint16_t> words = {0x3FFF, 1, 0x1234, 0xAAAA, 0xBBBB, 2, 0x8001, 0x0100, 0xCCCC, 0xDDDD};
  std::vector<std::uint8_t> data;
  for (const auto w : words) data.insert(data.end(), {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8)});
  // 18 and 2 are equal modulo 16 and must give the same image; a plain shift by 18 would leave
  // zeros in the low 16 bits.
  for (const unsigned shift : {2u, 18u}) {
    SCOPED_TRACE(shift);
    auto image = decode_iiq_l16_rows(data, row_length, shift, width, height, false);
    ASSERT_TRUE(image) << image.error().text();
    // 0x3FFF << 2 still fits as 0xFFFC, while 0x8001 << 2 is 0x20004 and keeps only 0x0004.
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
  // With this length row 1 starts at byte SIZE_MAX - 1, and the end of its 6 bytes wraps round to
  // 4, which would look as if it lay inside the 20 bytes of data.
  EXPECT_FALSE(decode_iiq_l16_rows(data, SIZE_MAX / 2, 2, width, height, false));
  // With the last argument true, empty data is no error: the call succeeds and the image is marked
  // as not initialized.
  auto dummy = decode_iiq_l16_rows({}, row_length, 2, width, height, true);
  ASSERT_TRUE(dummy);
  EXPECT_FALSE(dummy->initialized);
}

}  // namespace
}  // namespace ambrisa::raw

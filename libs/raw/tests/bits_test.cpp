/*
 * Checks bit readers, packed-sample decoding, small float formats, dithered lookup tables,
 * parallel frame filling, plane splitting and tile header text against values worked out by hand.
 * The tests share no state and can run in any order. Failures come back as result objects, so a
 * refused input is tested by the false result and, in several places, by its message as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ambrisa/raw/bits.hpp"
#include "decompress/decompressor.hpp"
#include "image/crx_tile.hpp"

namespace ambrisa::raw {
namespace {

// The same eight bytes go through three of the pumps, so the differing results show the bit order
// of each one.
TEST(BitPumps, EachOrderReadsItsOwnBits) {
  const std::vector<std::uint8_t> data{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  BitPumpMsb msb(data);
  EXPECT_EQ(msb.get(4), 0x1u);
  EXPECT_EQ(msb.get(12), 0x234u);
  EXPECT_EQ(msb.get(32), 0x56789ABCu);
  BitPumpLsb lsb(data);
  EXPECT_EQ(lsb.get(4), 0x2u);
  // The first two bytes form 0x3412 when the low byte comes first. The lowest four bits gave 2,
  // and the next twelve are 0x341.
  EXPECT_EQ(lsb.get(12), 0x341u);
  BitPumpMsb32 msb32(data);
  // Each group of four bytes is taken as a little-endian word and read from its top bit: 12 34 56
  // 78 is 0x78563412, which gives 0x78 and then 0x563412. The second word starts with 0xF0.
  EXPECT_EQ(msb32.get(8), 0x78u);
  EXPECT_EQ(msb32.get(24), 0x563412u);
  EXPECT_EQ(msb32.get(8), 0xF0u);
  // In JPEG data, FF 00 stands for a single data byte FF, while FF D9 is a marker. Two bytes can
  // therefore be read, and the 0x55 after the marker is never reached.
  const std::vector<std::uint8_t> stuffed{0xFF, 0x00, 0x80, 0xFF, 0xD9, 0x55};
  BitPumpJpeg jpeg(stuffed);
  EXPECT_EQ(jpeg.get(8), 0xFFu);
  EXPECT_EQ(jpeg.get(8), 0x80u);
  EXPECT_FALSE(jpeg.past_end());
  EXPECT_EQ(jpeg.get(8), 0u);  // the marker ends the data: zeros from here on
  EXPECT_TRUE(jpeg.past_end());
}

TEST(BitPumps, ReadingPastTheEndIsNoticed) {
  const std::vector<std::uint8_t> data{0xAB};
  BitPumpMsb pump(data);
  EXPECT_EQ(pump.get(8), 0xABu);
  EXPECT_FALSE(pump.past_end());
  // With no data left, peeking yields zero bits instead of failing.
  EXPECT_EQ(pump.peek(16), 0u);
  EXPECT_FALSE(pump.past_end());  // peeking costs nothing
  // One bit beyond the end is enough to set the flag.
  pump.consume(1);
  EXPECT_TRUE(pump.past_end());
}

// One layout to decode. skip_rows counts rows of line_width samples that are passed over before
// output starts, and the number of output rows follows from the size of expected.
struct PackedCase {
  std::uint32_t bits;
  Endian endian;
  std::vector<std::uint8_t> data;
  std::size_t skip_rows;
  std::size_t line_width;
  std::vector<std::uint16_t> expected;
};

TEST(PackedSamples, LayoutsDecodeToTheirValues) {
  // The 10, 12 and 14-bit cases read from the top bit down under either byte order: 12 34 begins
  // with the ten bits 0001001000, or 0x048. Only the 16-bit cases differ by order. In the
  // big-endian 14-bit case the skipped row is one sample wide, so output starts in the middle of a
  // byte and gives the second value of the little-endian case, 0x0567.
  const std::vector<PackedCase> cases{
      {8, Endian::Big, {0x01, 0xFF}, 0, 2, {0x01, 0xFF}},
      {10, Endian::Little, {0x12, 0x34, 0x56, 0x78, 0x9A}, 0, 4, {0x048, 0x345, 0x19E, 0x09A}},
      {10, Endian::Big, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 4, {1023, 1023, 1023, 1023}},
      {12, Endian::Little, {0x12, 0x34, 0x56}, 0, 2, {0x123, 0x456}},
      {16, Endian::Little, {0x12, 0x34}, 0, 1, {0x3412}},
      {16, Endian::Big, {0x12, 0x34}, 0, 1, {0x1234}},
      {14, Endian::Little, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE}, 0, 4, {0x048D, 0x0567, 0x226A, 0x3CDE}},
      {14, Endian::Big, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE}, 1, 1, {0x0567}},
      {1, Endian::Big, {0xA5}, 0, 8, {1, 0, 1, 0, 0, 1, 0, 1}},
      {12, Endian::Big, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, 1, 2, {0x789, 0xABC}},
  };
  for (const auto& c : cases) {
    // No expected value equals this fill, so a sample that the decoder fails to write shows up in
    // the comparison.
    std::vector<std::uint16_t> out(c.expected.size(), 0xEEEE);
    PackedDecompressor dec(c.bits, c.endian);
    const std::size_t rows = c.expected.size() / c.line_width;
    auto r = dec.decompress(c.data, c.skip_rows, RowWindow<std::uint16_t>{out.data(), c.line_width, rows, c.line_width},
                            c.line_width);
    ASSERT_TRUE(r) << c.bits << " bits: " << r.error().text();
    EXPECT_EQ(out, c.expected) << c.bits << " bits";
  }
}

TEST(PackedSamples, ShortDataAndBadWidthsFail) {
  std::vector<std::uint16_t> out(8, 0);
  const std::vector<std::uint8_t> seven(7, 0x11);
  struct Case {
    std::uint32_t bits;
    std::string message;
  };
  // Eight samples need 12 bytes at 12 bits and 14 bytes at 14 bits, but only seven are given. The
  // other widths must be refused for themselves, with the width named in the message.
  for (const auto& c : std::vector<Case>{{12, "truncated"}, {14, "truncated"}, {0, "0 bps"}, {17, "17 bps"}, {32, "32 bps"}}) {
    PackedDecompressor dec(c.bits, Endian::Little);
    auto r = dec.decompress(seven, 0, RowWindow<std::uint16_t>{out.data(), 8, 1, 8}, 8);
    ASSERT_FALSE(r) << c.bits;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
}

TEST(PackedSamples, FloatConversionsAreExact) {
  EXPECT_EQ(half_to_float(0x3C00), 1.0f);
  // The smallest half above zero, 2^-24.
  EXPECT_EQ(half_to_float(0x0001), 5.9604645e-8f);
  EXPECT_EQ(half_to_float(0x7BFF), 65504.0f);
  EXPECT_TRUE(std::signbit(half_to_float(0x8000)));
  EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
  // The 24-bit format has one sign bit, seven exponent bits with a bias of 63 and sixteen fraction
  // bits: 0x3F is 63, so the power is 2^0. In 0xBF8000 the sign is set and the top fraction bit
  // adds one half, giving -1.5.
  EXPECT_EQ(fp24_to_float(0x3F0000), 1.0f);
  EXPECT_EQ(fp24_to_float(0x400000), 2.0f);
  EXPECT_EQ(fp24_to_float(0xBF8000), -1.5f);
  // With a zero exponent field the value is the fraction times 2^-62, so the lowest bit is worth
  // 2^-62 * 2^-16 = 2^-78.
  EXPECT_EQ(fp24_to_float(0x000001), std::ldexp(1.0f, -78));
  EXPECT_TRUE(std::isinf(fp24_to_float(0x7F0000)));
}

TEST(LookupTables, DitherStaysInsideTheTable) {
  const std::vector<std::uint16_t> curve{0, 100, 200};
  LookupTable t(curve);
  EXPECT_EQ(t.entry(0).base, 0);
  EXPECT_EQ(t.entry(0).delta, 100);
  // The base lies below the curve value by a quarter of the span between the neighbours: 100 - 200
  // / 4 = 50. At the last entry the span runs only from 100 to 200, which gives 200 - 25 = 175,
  // and at the first entry the base stops at 0.
  EXPECT_EQ(t.entry(1).base, 50);
  EXPECT_EQ(t.entry(2).base, 175);
  // The state belongs to the caller and is advanced through the reference, so one step from a
  // fixed start must give a fixed result.
  std::uint32_t state = 0xFFFFFFFFu;
  t.dither(1, state);
  EXPECT_EQ(state, 1028965035u);

  // Two given entries are extended to 2^2 = 4, so the sample values 0 to 3 below all find an
  // entry.
  auto extended = LookupTable::with_bits(std::vector<std::uint16_t>{10, 20}, 2);
  ASSERT_TRUE(extended);
  EXPECT_EQ(extended->size(), 4u);
  EXPECT_FALSE(LookupTable::with_bits(std::vector<std::uint16_t>{}, 2));
  EXPECT_FALSE(LookupTable::with_bits(std::vector<std::uint16_t>{1}, 32));  // no table of 2^32 entries

  PixelArrayU16 image{{0, 1, 3, 2}, 2, 2, true};
  auto applied = extended->apply_dithered(image);
  ASSERT_TRUE(applied);
  PixelArrayU16 outside{{0, 7}, 2, 1, true};
  EXPECT_FALSE(extended->apply_dithered(outside));  // 7 has no entry in a 4-entry table
}

}  // namespace
}  // namespace ambrisa::raw

#include "decoders/frame.hpp"

namespace ambrisa::raw {
namespace {

TEST(DecodingFrame, PiecesCoverTheOutputAndTheFirstErrorWins) {
  auto rows = decode_rows_parallel(3, 4, false, [](std::span<std::uint16_t> row, std::size_t y) {
    for (auto& s : row) s = static_cast<std::uint16_t>(y);
  });
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->data, (std::vector<std::uint16_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}));
  // Ten samples in chunks of four, regardless of where rows end: the chunks hold 4, 4 and 2
  // samples.
  auto chunks = decode_chunks_parallel(5, 2, 4, false, [](std::span<std::uint16_t> c, std::size_t i) {
    for (auto& s : c) s = static_cast<std::uint16_t>(i + 1);
  });
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->data, (std::vector<std::uint16_t>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3}));
  // Ten rows in groups of four start at rows 0, 4 and 8, and the callback is given the first row
  // of its group.
  auto failing = try_decode_row_groups_parallel(2, 10, 4, false, [](std::span<std::uint16_t> g, std::size_t first) -> RawResult<void> {
    if (first == 8) {
      EXPECT_EQ(g.size(), 4u);  // the last group holds the remaining 2 rows
      return std::unexpected(RawDecodeError::failed("group at 8"));
    }
    return {};
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "group at 8");
  // With the flag set no samples are allocated, so even this size succeeds. The limit of 50000 on
  // the width, checked below, applies when it is not set.
  auto dummy = decode_rows_parallel(60000, 60000, true, [](std::span<std::uint16_t>, std::size_t) {});
  ASSERT_TRUE(dummy);
  EXPECT_FALSE(dummy->initialized);
  EXPECT_TRUE(dummy->data.empty());
  EXPECT_FALSE(decode_rows_parallel(50001, 1, false, [](std::span<std::uint16_t>, std::size_t) {}));
  EXPECT_TRUE(decode_rows_parallel(50000, 1, false, [](std::span<std::uint16_t>, std::size_t) {}));
}

}  // namespace
}  // namespace ambrisa::raw

namespace ambrisa::raw {
namespace {

TEST(Deinterleave, FourPhasesBecomeFourPlanes) {
  PixelArrayU16 image{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 4, 4, true};
  auto planes = deinterleave2x2(image);
  ASSERT_TRUE(planes);
  // The planes follow one another: even rows with even columns, even rows with odd columns, then
  // the same two for the odd rows.
  EXPECT_EQ(planes->data, (std::vector<std::uint16_t>{0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15}));
  PixelArrayU16 odd{{0, 1, 2}, 3, 1, true};
  auto refused = deinterleave2x2(odd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "deinterleave2x2: input dimensions must be even");
}

TEST(CrxTileText, TwoLinesOfFields) {
  CrxTileHeader tile;
  tile.tile = 26, tile.size = 16, tile.tile_size = 0x1234ABCDull, tile.flags = 0, tile.counter = 1, tile.tail_sign = 2;
  tile.top = true;
  EXPECT_EQ(crx_tile_text(tile),
            "Tile 0x1a size: 0x10 tile_size: 0x1234abcd flags: 0x0 counter: 0x1 tail_sign: 0x2 extra: NONE\n"
            "   top: true, left: false, bottom: false, right: false");
  // Setting this replaces the word NONE with three more fields. Numbers are printed in hexadecimal
  // without padding, so 255 becomes 0xff.
  tile.quantisation = CrxQuantisation{255, 4, 0xFF01};
  tile.top = false, tile.right = true;
  EXPECT_EQ(crx_tile_text(tile),
            "Tile 0x1a size: 0x10 tile_size: 0x1234abcd flags: 0x0 counter: 0x1 tail_sign: 0x2 extra:  qp_data_size: 0xff "
            "extra_size: 0x4, terminator: 0xff01\n   top: false, left: false, bottom: false, right: true");
}

}  // namespace
}  // namespace ambrisa::raw

// Panasonic RW2 version 8 files written by the strip encoder below, and the
// older version 3/4 block layout written through the same bit window the
// decoder reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <random>

#include "decompress/panasonic.hpp"
#include "decompress/panasonic_v8.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

using namespace test;

// The version 4 file built near the end also names TEST-P8, so this record serves both the version
// 8 and the version 4 tests that go through the decoder.
constexpr std::string_view kCameras = R"(
[[cameras]]
make = "Panasonic"
model = "TEST-P8"
clean_make = "Panasonic"
clean_model = "Test P8"
color_pattern = "RGGB"
whitepoint = 16383
[[cameras.modes]]
mode = "4:3"
[[cameras.modes]]
mode = "3:2"
[[cameras.modes]]
mode = "16:9"
[[cameras.modes]]
mode = "1:1"
)";

const TestCameras cameras{kCameras};

// Stream bits in order, each byte filled from its least significant bit.
struct StreamWriter {
  ByteVec bytes;
  std::uint64_t bits = 0;
  // The value's highest bit goes out first, although bytes fill from their lowest bit: put(0b1110,
  // 4) on an empty stream gives the byte 0x07. `bits` counts exactly what was written, and the
  // files store strip sizes in bits, not bytes.
  void put(std::uint32_t value, unsigned n) {
    for (unsigned b = n; b-- > 0;) {
      if (bits / 8 >= bytes.size()) bytes.push_back(0);
      if ((value >> b) & 1) bytes[bits / 8] |= static_cast<std::uint8_t>(1u << (bits % 8));
      ++bits;
    }
  }
};

// Slot k is k ones and a zero (slot 15 and 16: sixteen bits).
std::pair<std::uint16_t, std::uint16_t> unary_code(unsigned k) {
  // The pair is the length and the code: slot 3 is {4, 0b1110} and slot 15 is {16, 0xFFFE}. Slot
  // 16 has no room for a closing zero within 16 bits and takes the remaining pattern, 0xFFFF, so
  // no code is the start of another.
  if (k == 16) return {16, 0xFFFF};
  return {static_cast<std::uint16_t>(k + 1), static_cast<std::uint16_t>(((1u << k) - 1) << 1)};
}

struct Strip {
  std::size_t column, row, width, height;
};

// Describes one file before it is written. `strips`, `data` and `data_bits` run in parallel, one
// entry for each strip, and tests change single fields to build a broken file.
struct V8File {
  std::size_t width = 0, height = 0;
  std::uint16_t strips_h = 1, strips_v = 1, clip = 16383;
  // Start predictions in the order top-left, top-right, bottom-left, bottom-right. This is not the
  // order in which the values are coded.
  std::array<std::uint16_t, 4> init{512, 1024, 1536, 2048};
  std::vector<std::pair<std::uint16_t, std::uint16_t>> huf;
  // One entry for each of the 17 slots. The decoder refuses a slot it uses when the entry asks for
  // a shift or is absent.
  std::vector<std::uint16_t> shift_down = std::vector<std::uint16_t>(17, 0);
  // Six points of 0x10000 with six zero slopes stand for no tone curve, so samples come out as
  // they were coded.
  std::vector<std::uint32_t> gamma_point = std::vector<std::uint32_t>(6, 0x10000);
  std::vector<std::uint32_t> gamma_slope = std::vector<std::uint32_t>(6, 0);
  std::vector<Strip> strips;
  std::vector<ByteVec> data;
  std::vector<std::uint32_t> data_bits;
  std::vector<std::uint16_t> omit;  // tags left out
  std::optional<std::uint32_t> offset_shift;  // moves the first strip's offset
};

V8File with_unary_codes(V8File f) {
  // The codes are appended, so the incoming file must have an empty table; more than 17 entries
  // are refused by the decoder.
  for (unsigned k = 0; k < 17; ++k) f.huf.push_back(unary_code(k));
  return f;
}

// Encodes `target` (the whole image) strip by strip with the unary codes: the
// decoder's own prediction, slot = bit length of the difference.
void encode_strips(V8File& f, const Samples& target) {
  for (const Strip& s : f.strips) {
    StreamWriter w;
    std::array<std::int32_t, 4> q{f.init[0], f.init[1], f.init[2], f.init[3]}, start = q;
    std::vector<std::int32_t> line(2 * s.width);
    for (std::size_t t = 0; t < s.height / 2; ++t) {
      const std::size_t y = s.row + 2 * t;
      for (std::size_t x = 0; x < s.width / 2; ++x) {
        // Two image rows are interleaved into quads stored as top-left, top-right, bottom-left,
        // bottom-right, the same order as `init`.
        line[4 * x] = target[y * f.width + s.column + 2 * x];
        line[4 * x + 1] = target[y * f.width + s.column + 2 * x + 1];
        line[4 * x + 2] = target[(y + 1) * f.width + s.column + 2 * x];
        line[4 * x + 3] = target[(y + 1) * f.width + s.column + 2 * x + 1];
      }
      // Each row pair starts from the first quad of the pair above, or from `init` in the first
      // pair, and not from the quad at the end of the previous line.
      q = start;
      // Maps coding order to storage order: the left column of the quad is coded before the right
      // one.
      static constexpr unsigned kPos[4] = {0, 2, 1, 3};
      for (std::size_t j = 0; j < 2 * s.width; ++j) {
        const std::size_t quad = j / 4;
        const unsigned z = kPos[j % 4];
        const std::int32_t d = line[4 * quad + z] - q[z];
        // The slot is the number of bits in the size of the difference: 0 for no difference, 3 for
        // 4 to 7 in either direction. A 14-bit image needs at most slot 14.
        const unsigned k = std::bit_width(static_cast<std::uint32_t>(std::abs(d)));
        const auto [len, code] = unary_code(k);
        w.put(code, len);
        // Negative differences are moved up by 2^k - 1 so that their top bit is 0: in slot 3, -4
        // becomes 3 (011), while +4 stays 100. Slot 0 has no value bits.
        if (k > 0) w.put(static_cast<std::uint32_t>(d > 0 ? d : d + (1 << k) - 1), k);
        // The prediction moves on only after the fourth value, so all four are predicted from the
        // same position in the previous quad. Updating it sooner would mix two quads.
        if (z == 3) {
          q = {line[4 * quad], line[4 * quad + 1], line[4 * quad + 2], line[4 * quad + 3]};
          if (quad == 0) start = q;
        }
      }
    }
    f.data_bits.push_back(static_cast<std::uint32_t>(w.bits));
    f.data.push_back(std::move(w.bytes));
  }
}

// A table is a 16-bit count and then the entries, all little-endian: {8, 8} becomes 02 00 08 00 08
// 00.
ByteVec u16_table(const std::vector<std::uint16_t>& v) {
  ByteVec out{static_cast<std::uint8_t>(v.size()), static_cast<std::uint8_t>(v.size() >> 8)};
  for (auto x : v) out.insert(out.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8)});
  return out;
}
ByteVec u32_table(const std::vector<std::uint32_t>& v) {
  // The entries are 32 bits wide, but the count keeps its 16 bits.
  ByteVec out{static_cast<std::uint8_t>(v.size()), static_cast<std::uint8_t>(v.size() >> 8)};
  for (auto x : v)
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(x >> (8 * b)));
  return out;
}
ByteVec pair_table(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& v) {
  std::vector<std::uint16_t> flat;
  for (auto [a, b] : v) flat.insert(flat.end(), {a, b});
  ByteVec out = u16_table(flat);
  // The count written by u16_table is that of the flattened numbers, twice the number of pairs. It
  // is replaced here: 17 codes give 34 numbers but a count of 17.
  out[0] = static_cast<std::uint8_t>(v.size());
  out[1] = static_cast<std::uint8_t>(v.size() >> 8);
  return out;
}

// The strip data goes in before the directory, so its offsets are known when the tables are built.
// Strips are reached through the offset table in tag 68, which is why tag 280 can stay 0.
ByteVec v8_file(const V8File& f) {
  TiffBuilder file(false);
  std::vector<std::uint32_t> offsets, sizes;
  for (std::size_t i = 0; i < f.data.size(); ++i) {
    offsets.push_back(static_cast<std::uint32_t>(file.append(f.data[i])));
    sizes.push_back(f.data_bits[i]);
  }
  // Only the stored offset moves; the strip's data stays where it is.
  if (f.offset_shift && !offsets.empty()) offsets[0] += *f.offset_shift;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> corners;
  std::vector<std::uint16_t> widths, heights;
  for (const Strip& s : f.strips) {
    corners.emplace_back(static_cast<std::uint16_t>(s.column), static_cast<std::uint16_t>(s.row));
    widths.push_back(static_cast<std::uint16_t>(s.width));
    heights.push_back(static_cast<std::uint16_t>(s.height));
  }
  std::vector<TiffBuilder::Tag> tags{
      file.ascii(271, "Panasonic"), file.ascii(272, "TEST-P8"),
      file.shorts(2, {static_cast<std::uint16_t>(f.width)}), file.shorts(3, {static_cast<std::uint16_t>(f.height)}),
      file.shorts(10, {14}), file.shorts(45, {8}), file.longs(280, {0}),
      file.longs(55, {static_cast<std::uint32_t>(f.strips.empty() ? 0 : f.strips[0].height)}),
      file.undefined(57, u32_table(f.gamma_point)), file.undefined(58, u32_table(f.gamma_slope)),
      file.shorts(59, {f.clip}), file.shorts(60, {f.init[0]}), file.shorts(61, {f.init[1]}),
      file.shorts(62, {f.init[2]}), file.shorts(63, {f.init[3]}), file.undefined(64, pair_table(f.huf)),
      file.undefined(65, u16_table(f.shift_down)), file.shorts(66, {f.strips_h}), file.shorts(67, {f.strips_v}),
      file.undefined(68, u32_table(offsets)), file.undefined(69, pair_table(corners)),
      file.undefined(70, u32_table(sizes)), file.undefined(71, u16_table(widths)),
      file.undefined(72, u16_table(heights)),
      file.longs(100, {static_cast<std::uint32_t>(f.strips.empty() ? 0 : f.strips[0].width)})};
  // Tags are dropped before the directory is written, so an omitted tag is truly absent and not
  // just empty. The sort then restores the ascending order that TIFF wants.
  std::erase_if(tags, [&](const TiffBuilder::Tag& t) { return std::ranges::find(f.omit, t.tag) != f.omit.end(); });
  std::ranges::sort(tags, {}, &TiffBuilder::Tag::tag);
  file.first_ifd(static_cast<std::uint32_t>(file.ifd(tags)));
  return file.out;
}

RawResult<RawImage> decode(const ByteVec& bytes) { return cameras.decode(bytes, RawFormatKind::Rw2); }

// A 2 x 2 grid of strips over a 24 x 16 image.
V8File grid_file() {
  V8File f = with_unary_codes({});
  f.width = 24;
  f.height = 16;
  f.strips_h = 2;
  f.strips_v = 2;
  // Each strip is column, row, width, height. The file has no data yet: callers encode an image
  // into it or supply the bytes themselves.
  f.strips = {{0, 0, 12, 8}, {12, 0, 12, 8}, {0, 8, 12, 8}, {12, 8, 12, 8}};
  return f;
}

Samples random_mosaic(std::size_t count, unsigned bits, unsigned seed) {
  std::mt19937 rng(seed);
  Samples s(count);
  for (auto& v : s) v = static_cast<std::uint16_t>(rng() & ((1u << bits) - 1));
  return s;
}

TEST(Rw2V8, CodeTableTakesTheFirstMatchingRow) {
  std::array<V8CodeRow, 17> rows{};
  // A row is a pattern, a mask and a length, and matches when the masked window equals the
  // pattern. The unused rows need a full mask, as an all-zero row would match each window.
  for (auto& r : rows) r = {0xFFFF, 0xFFFF, 16};  // matches only 0xFFFF
  rows[0] = {0x0000, 0xC000, 2};
  rows[3] = {0x8000, 0xF000, 4};
  rows[5] = {0x8000, 0xC000, 2};
  rows[16] = {0x1234, 0xFFFF, 16};
  const auto table = build_v8_code_table(rows);
  ASSERT_EQ(table.size(), 65536u);
  // 0x1234 fits both row 0 and row 16, and the lower row must win.
  for (std::uint32_t k : {0x0000u, 0x1234u, 0x3FFFu}) {
    EXPECT_EQ(table[k].valid, 1);
    EXPECT_EQ(table[k].length, 2);
    EXPECT_EQ(table[k].symbol, 0);
  }
  EXPECT_EQ(table[0x8123].symbol, 3);  // rows 3 and 5 both match
  // Row 3 compares the top four bits, and 0x9 is not 0x8; row 5 compares only the top two bits and
  // matches.
  EXPECT_EQ(table[0x9000].symbol, 5);
  // No row matches 0xC000, so the entry is marked invalid and its symbol is left at 16.
  EXPECT_EQ(table[0xC000].valid, 0);
  EXPECT_EQ(table[0xC000].symbol, 16);
  EXPECT_EQ(table[0xFFFF].symbol, 1);
}

TEST(Rw2V8, StripsDecodeToTheEncodersMosaic) {
  struct Case {
    const char* name;
    V8File file;
    Samples target;
  };
  V8File grid = grid_file();
  V8File single = with_unary_codes({});
  single.width = 32;
  single.height = 10;
  single.strips = {{0, 0, 32, 10}};
  V8File clipped = grid_file();
  clipped.clip = 4095;
  // The value 3000 lies below the clip value of 4095, so a lower clip must leave the image
  // unchanged. Apart from the first quad of a strip, its differences are all 0.
  Samples flat(24 * 16, 3000);
  Case cases[] = {
      {"a 2 x 2 grid, random 14-bit values", grid, random_mosaic(24 * 16, 14, 1)},
      {"one strip, random 12-bit values", single, random_mosaic(32 * 10, 12, 2)},
      {"a flat image under a lower clip value", clipped, flat},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    encode_strips(c.file, c.target);
    auto image = decode(v8_file(c.file));
    ASSERT_TRUE(image) << error_text(image);
    EXPECT_EQ(samples_of(*image), c.target);
  }
}

TEST(Rw2V8, DecodeOrderAndEmptySlots) {
  // One code only ("0", slot 0): a window starting with 1 takes the first
  // empty slot, 1, with length 0, and its value bit is that same 1.
  V8File f;
  f.width = 2;
  f.height = 2;
  f.huf = {{1, 0}};
  f.init = {100, 200, 300, 400};
  f.strips = {{0, 0, 2, 2}};
  StreamWriter w;
  // The first three zeros are slot 0 for top-left, bottom-left and top-right, which keep their
  // start values. The final 1 belongs to bottom-right and raises 400 to 401.
  w.put(0b0001, 4);
  f.data = {w.bytes};
  f.data_bits = {4};
  auto image = decode(v8_file(f));
  ASSERT_TRUE(image) << error_text(image);
  // Order inside a quad: top-left, bottom-left, top-right, bottom-right.
  EXPECT_EQ(samples_of(*image), (Samples{100, 200, 300, 401}));

  // Every window in slot 0: each 2 x 2 block is the four start values,
  // clamped to the clip value.
  V8File zeros = f;
  zeros.width = 8;
  zeros.height = 4;
  zeros.clip = 350;
  zeros.strips = {{0, 0, 8, 4}};
  // Each of the 32 samples takes a single zero bit, so four bytes hold the image exactly.
  zeros.data = {ByteVec(4, 0)};
  zeros.data_bits = {32};
  image = decode(v8_file(zeros));
  ASSERT_TRUE(image) << error_text(image);
  Samples expected;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) expected.push_back(y % 2 == 0 ? (x % 2 ? 200 : 100) : (x % 2 ? 350 : 300));
  EXPECT_EQ(samples_of(*image), expected);
}

TEST(Rw2V8, DifferencesOfSlotThree) {
  // Slot 3 with 011 is -4, with 100 is +4: one quad, the first value.
  for (auto [bits, expected] : {std::pair{0b011u, 96}, std::pair{0b100u, 104}}) {
    V8File f = with_unary_codes({});
    f.width = 2;
    f.height = 2;
    f.init = {100, 200, 300, 400};
    f.strips = {{0, 0, 2, 2}};
    StreamWriter w;
    // 1110 is the unary code of slot 3, followed by its three value bits. The three single zeros
    // after them are slot 0 for the rest of the quad, since a quad must be complete.
    w.put(0b1110, 4);
    w.put(bits, 3);
    for (int i = 0; i < 3; ++i) w.put(0, 1);
    f.data = {w.bytes};
    f.data_bits = {static_cast<std::uint32_t>(w.bits)};
    auto image = decode(v8_file(f));
    ASSERT_TRUE(image) << error_text(image);
    EXPECT_EQ(samples_of(*image)[0], expected);
  }
}

TEST(Rw2V8, ToneCurve) {
  Cf2Params p;
  p.gamma_clip_val = 4000;
  p.gamma_point = {0, 0x12, 15, 3, 31, 0};
  const std::uint32_t starts[6] = {0, 1000, 2000, 3000, 4000, 5000}, bases[6] = {0, 500, 600, 700, 800, 900};
  // The upper 16 bits hold a segment's base and the lower 16 the input value where it starts; the
  // entry of gamma_point with the same index is its mode.
  for (int k = 0; k < 6; ++k) p.gamma_slope.push_back(bases[k] << 16 | starts[k]);
  auto curve = cf2_tone_curve(p);
  ASSERT_TRUE(curve) << curve.error().text();
  ASSERT_EQ(curve->size(), 65536u);
  EXPECT_EQ((*curve)[10], 10);       // segment 0, mode 0: the base plus the offset
  EXPECT_EQ((*curve)[1001], 504);    // mode 0x12: the offset shifted left by 2
  EXPECT_EQ((*curve)[2500], 600);    // mode 15: the base alone
  EXPECT_EQ((*curve)[3010], 701);    // mode 3: (10 + 4) >> 3
  EXPECT_EQ((*curve)[4500], 900);    // mode 31: the next base under the clip
  EXPECT_EQ((*curve)[65535], 4000);  // clipped
  // Mode 31 takes the base of the next segment. The last segment, from 5000 on, has none and gives
  // the clip value instead.
  p.gamma_point.assign(6, 31);
  curve = cf2_tone_curve(p);
  EXPECT_EQ((*curve)[5000], 4000);
  EXPECT_EQ((*curve)[65535], 4000);

  p.gamma_point.assign(6, 0x10000);
  p.gamma_slope.assign(6, 0);
  EXPECT_TRUE(cf2_tone_curve(p)->empty());
  p.gamma_slope.assign(2, 7);
  EXPECT_NE(cf2_tone_curve(p).error().text().find("six"), std::string::npos);

  // Through a file: an offset-only curve adds 100.
  V8File f = grid_file();
  // With each segment starting at 0 in mode 0, an output is the base plus the input. The 12-bit
  // samples reach at most 4195, well under the clip value, so no sum is clipped.
  f.gamma_point.assign(6, 0);
  f.gamma_slope.assign(6, 100u << 16);
  const Samples target = random_mosaic(24 * 16, 12, 3);
  encode_strips(f, target);
  auto image = decode(v8_file(f));
  ASSERT_TRUE(image) << error_text(image);
  Samples expected = target;
  for (auto& v : expected) v = static_cast<std::uint16_t>(v + 100);
  EXPECT_EQ(samples_of(*image), expected);
}

TEST(Rw2V8, FaultsEndInErrors) {
  const Samples target = random_mosaic(24 * 16, 12, 4);
  auto encoded = [&](V8File f) {
    encode_strips(f, target);
    return f;
  };
  struct Case {
    const char* name;
    std::function<void(V8File&)> edit;
    const char* error;
  };
  // Each edit leaves the rest of the file consistent where it can, so the named fault is met
  // first. Strip widths of 11 and 13 still add up to 24, so only their oddness is wrong; column 14
  // plus 12 gives 26, past the width of 24; and 256 * 256 is 65536, one more than a 16-bit count
  // can hold.
  const Case cases[] = {
      {"a strip count past 16 bits (256 x 256)",
       [](V8File& f) { f.strips_h = 256, f.strips_v = 256; }, "more than the strip tables can hold"},
      {"the first tag missing", [](V8File& f) { f.omit = {55}; }, "Couldn't find tag PanasonicTag::CF2StripHeight"},
      {"the strip heights missing", [](V8File& f) { f.omit = {72}; }, "Couldn't find tag PanasonicTag::CF2StripHeights"},
      {"no rows of strips", [](V8File& f) { f.strips_v = 0; }, "CF2NumberOfStripsV is 0"},
      {"widths that do not give the image width", [](V8File& f) { f.strips_v = 1; }, "does not give the width"},
      {"strip tables shorter than the count", [](V8File& f) { f.strips_h = 3; }, "entries for 6 strips"},
      {"a strip past the end of the file", [](V8File& f) { f.offset_shift = 100000; }, "is behind EOF"},
      {"codes past the strip's data", [](V8File& f) { f.data_bits[1] /= 2; f.data[1].resize((f.data_bits[1] + 7) / 8); },
       "run past"},
      {"a strip outside the image", [](V8File& f) { f.strips[3].column = 14; }, "reaches outside"},
      {"two strips over each other", [](V8File& f) { f.strips[3] = {0, 0, 12, 8}; }, "lies over another strip"},
      {"an odd strip width", [](V8File& f) { f.strips[0].width = 11, f.strips[1].width = 13; }, "odd width"},
      {"18 codes", [](V8File& f) { f.huf.push_back({1, 0}); }, "at most 17"},
      {"a code of 20 bits", [](V8File& f) { f.huf[16] = {20, 0}; }, "at most 16"},
      {"a slot that asks for a shift", [](V8File& f) { f.shift_down.assign(17, 1); }, "CF2HufShiftDown samples required"},
      {"a slot past the shift-down table", [](V8File& f) { f.shift_down.clear(); }, "no CF2HufShiftDown entry"},
      {"a window no code matches", [](V8File& f) { f.huf[16] = {16, 0x1234}; std::ranges::fill(f.data[0], 0xFF); },
       "starts not with a valid huffman symbol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V8File f = encoded(grid_file());
    // The edit comes after encoding, so the strips still hold codes made for the intact file.
    c.edit(f);
    auto image = decode(v8_file(f));
    EXPECT_NE(error_text(image).find(c.error), std::string::npos) << error_text(image);
  }
}

TEST(Rw2V8, RandomStreamsNeverCrash) {
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    V8File f = grid_file();
    // The four rounds match the four strips of grid_file. A length of 0 can occur, and the bit
    // count always covers the bytes given, so errors come from the codes and not from a wrong
    // size.
    for (std::size_t i = 0; i < 4; ++i) {
      ByteVec bytes(rng() % 120);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      f.data_bits.push_back(static_cast<std::uint32_t>(bytes.size() * 8));
      f.data.push_back(std::move(bytes));
    }
    auto image = decode(v8_file(f));
    if (!image) {
      EXPECT_FALSE(error_text(image).empty());
    }
  }
}

// The version 3/4 window: every read of n bits lands at the word the decoder
// takes; the encoder sets the value's bits there and checks that no bit is
// asked to hold two values.
class V4Writer {
 public:
  // `owner` has one entry for each bit of the data: -1 while unset, otherwise the bit value it
  // holds. It is shared between writers, so clashes between row groups are noticed too. `start` is
  // the beginning of a 0x4000-byte block.
  V4Writer(ByteVec& data, std::vector<std::int8_t>& owner, std::size_t start, bool split)
      : data_(data), set_(owner), start_(start), split_(split) {}
  // Takes the next n bits of the window, moving on even when `write` is false. Returns false when
  // a bit already holds the opposite value; bits set before that point remain.
  bool put(unsigned n, std::uint32_t value, bool write = true) {
    if (v_ < n) {
      // A block has 0x20000 bits and v_ counts down through them. As v_ starts at 0, the first
      // call always enters a block, so h_ is at least 0x4000 when it is subtracted below.
      v_ += 0x20000;
      h_ += 0x4000;
    }
    v_ -= n;
    // Groups of 16 bytes go forwards while the bytes inside a group go backwards. The first 8-bit
    // read has v_ = 0x1FFF8, and 0x3FFF ^ 0x3FF0 = 0x000F; the next gives 0x000E.
    std::size_t index = (v_ >> 3) ^ 0x3FF0;
    // A split block is stored rotated by 8184 bytes, so index 0x000F becomes 0x2007.
    if (split_) index = (index + 8184) % 0x4000;
    const std::size_t at = start_ + h_ - 0x4000 + index;
    if (!write) return true;
    for (unsigned b = 0; b < n; ++b) {
      const std::size_t bit = (at * 8) + (v_ % 8) + b;
      const int want = (value >> b) & 1;
      if (set_[bit] >= 0 && set_[bit] != want) return false;
      set_[bit] = static_cast<std::int8_t>(want);
      if (want) data_[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    return true;
  }

 private:
  ByteVec& data_;
  std::vector<std::int8_t>& set_;
  std::size_t start_, h_ = 0;
  std::uint32_t v_ = 0;
  bool split_;
};

// Sample values that the sh = 0 branch reaches: first values of a group
// above 15, then steps of at most 127 from the previous value of the same
// parity (which stays at 128 or above).
std::optional<ByteVec> encode_v4(const Samples& s, std::size_t width, std::size_t height, bool split) {
  // A group of 14 samples takes 14 * 9 + 2 = 128 bits. For a width of 140 a row is 1260 + 20 =
  // 1280 bits, or 160 bytes.
  const std::uint64_t row_bits = 9 * std::uint64_t{width} + 2 * (width / 14);
  // The extra 0x8000 bytes give room for whole blocks, because a short chunk can land anywhere
  // inside its block.
  const std::size_t size = static_cast<std::size_t>(row_bits * height / 8) + 0x8000;
  ByteVec data(size, 0);
  std::vector<std::int8_t> owner(size * 8, -1);
  for (std::size_t first = 0; first < height; first += 5) {
    const std::uint64_t e = first * row_bits / 8;
    V4Writer w(data, owner, static_cast<std::size_t>(e / 0x4000 * 0x4000), split);
    // A row group may begin inside a block, but positions count from the block's start. The writer
    // therefore steps over the bytes before it: the group at row 5 of a 140-wide image starts at
    // byte 800.
    for (std::uint64_t k = e % 0x4000; k > 0; --k) w.put(8, 0, false);
    const std::size_t count = std::min<std::size_t>(5, height - first) * width;
    for (std::size_t g = 0; g < count / 14; ++g) {
      const std::uint16_t* v = s.data() + first * width + g * 14;
      for (unsigned i = 0; i < 14; ++i) {
        bool ok = true;
        if (i % 3 == 2) ok = w.put(2, 0);
        if (i < 2) {
          // The first two values take 12 bits, written as the upper 8 and then the lower 4.
          ok = ok && w.put(8, v[i] >> 4u) && w.put(4, v[i] & 15u);
        } else {
          // An unchanged value is written as 0. Steps from -127 to 127 give 1 to 255, so 0 cannot
          // be mistaken for a step; going from 1000 to 1010 gives 138.
          ok = ok && w.put(8, v[i] == v[i - 2] ? 0u : static_cast<std::uint32_t>(v[i] - v[i - 2] + 128));
        }
        if (!ok) return std::nullopt;
      }
    }
  }
  return data;
}

Samples v4_mosaic(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  Samples s(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 14 < 2) s[i] = static_cast<std::uint16_t>(1000 + rng() % 2000);
    else s[i] = static_cast<std::uint16_t>(s[i - 2] + static_cast<int>(rng() % 255) - 127);
  }
  return s;
}

TEST(Rw2V4, WindowPositions) {
  // A chunk on a block boundary reads its first 8 bits from the word at
  // index 0x000F, or 0x2007 when the block is split.
  for (auto [split, at] : {std::pair{false, 0x000F}, std::pair{true, 0x2007}}) {
    ByteVec data(0x4000 + 16, 0);
    data[at] = 0x12;  // z = 0x12, then a 4-bit read from the same word's next bits
    auto out = decode_panasonic_v4(data, 14, 1, split, false);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->data[0] >> 4, 0x12) << "split " << split;
  }
}

TEST(Rw2V4, BlocksDecodeToTheEncodersMosaic) {
  struct Case {
    const char* name;
    std::size_t width, height;
    bool split;
  };
  const Case cases[] = {
      {"several blocks", 140, 40, false},
      {"several blocks, split", 140, 40, true},
      {"a last row group of 2 rows", 140, 42, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Samples s = v4_mosaic(c.width * c.height, 7);
    auto data = encode_v4(s, c.width, c.height, c.split);
    // A clash here means the encoder's window is at fault, so the test stops before it blames the
    // decoder.
    ASSERT_TRUE(data) << "the encoder met a bit that two reads share";
    auto out = decode_panasonic_v4(*data, c.width, c.height, c.split, false);
    ASSERT_TRUE(out) << out.error().text();
    // Samples after the last whole group of 14 in a row group stay 0.
    for (std::size_t first = 0; first < c.height; first += 5) {
      // The last row group can be shorter than five rows: 42 rows leave 2, or 280 samples, which
      // are 20 whole groups.
      const std::size_t count = std::min<std::size_t>(5, c.height - first) * c.width;
      for (std::size_t i = count / 14 * 14; i < count; ++i) s[first * c.width + i] = 0;
    }
    EXPECT_EQ(out->data, s);
  }
  // Through the decoder: compression version 4 behind PanaOffsets.
  const Samples s = v4_mosaic(140 * 40, 8);
  auto data = encode_v4(s, 140, 40, false);
  ASSERT_TRUE(data);
  TiffBuilder file(false);
  file.first_ifd(static_cast<std::uint32_t>(
      file.ifd({file.shorts(2, {140}), file.shorts(3, {40}), file.shorts(10, {12}), file.shorts(45, {4}),
                file.ascii(271, "Panasonic"), file.ascii(272, "TEST-P8"), file.longs(280, {0})})));
  const std::size_t at = file.append(*data);
  test::patch_u32(file.out, test::value_position(file.out, 280, 0, 4), static_cast<std::uint32_t>(at));
  auto image = decode(file.out);
  ASSERT_TRUE(image) << error_text(image);
  EXPECT_EQ(samples_of(*image), s);
}

TEST(Rw2V4, DataPastTheEndFails) {
  // The image needs 40 rows of 160 bytes, far more than the 100 given.
  auto out = decode_panasonic_v4(ByteVec(100, 0), 140, 40, false, false);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("runs past"), std::string::npos) << out.error().text();
  EXPECT_TRUE(decode_panasonic_v4(ByteVec{}, 140, 40, false, true));  // dummy: the size only
}

}  // namespace
}  // namespace ambrisa::raw

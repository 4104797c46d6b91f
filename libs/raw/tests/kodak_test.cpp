// Kodak KDC and DCR files written by the shared encoders: the KDC 12-bit rows
// and the DC120 rotated rows, the DCR 65000 code blocks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "support.hpp"
#include "encoders.hpp"

namespace ambrisa::raw {
namespace {

using namespace test;

// make and model are matched against the strings the test files carry in tags 271 and 272, so both
// sides must change together. The white point of 255 fits the one-byte samples of TEST-120, and
// 4095 fits the 12-bit samples of the KDC files.
constexpr std::string_view kCameras = R"(
[[cameras]]
make = "EASTMAN KODAK COMPANY"
model = "TEST-K"
clean_make = "Kodak"
clean_model = "Test K"
color_pattern = "GRBG"
whitepoint = 4095

[[cameras]]
make = "EASTMAN KODAK COMPANY"
model = "TEST-EASY"
clean_make = "Kodak"
clean_model = "Test Easy"
color_pattern = "GRBG"
whitepoint = 4095
hints = ["easyshare_offset_hack"]

[[cameras]]
make = "EASTMAN KODAK COMPANY"
model = "TEST-120"
clean_make = "Kodak"
clean_model = "DC120"
color_pattern = "GRBG"
whitepoint = 255

[[cameras]]
make = "Kodak"
model = "TEST-DCR"
clean_make = "Kodak"
clean_model = "Test DCR"
color_pattern = "GRBG"
whitepoint = 4095
)";

const TestCameras cameras{kCameras};

// The row term makes neighbouring rows differ by more than their running index: at width 88,
// sample 88 is 88 * 29 + 17 = 2569. Results lie from low to low + modulo - 1, which has to fit in
// 16 bits because the cast drops the rest.
Samples mosaic(std::size_t w, std::size_t h, unsigned modulo, unsigned low = 0) {
  Samples s(w * h);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(low + (i * 29 + i / w * 17) % modulo);
  return s;
}

// The defaults describe a valid file, so a test changes only the field it is about. Resetting
// levels leaves tag 0xFA2A out of the maker note altogether.
struct KdcSpec {
  std::string model = "TEST-K";
  std::uint32_t kdc_width = 8, kdc_length = 2;
  std::uint32_t offset4 = 0, offset12 = 0;  // the data offset is their sum; 0 0 puts it after the directories
  std::optional<std::vector<std::uint16_t>> levels = std::vector<std::uint16_t>{3, 4, 5};
  std::optional<std::size_t> kodak_wb;  // a KodakWB record of this many bytes instead
};

// The maker note is written first because the root entry 37500 needs its offset and size. The
// samples are packed separately and placed last, either right after the directories or at the
// offset the spec asks for.
ByteVec kdc_file(const KdcSpec& spec, const Samples& samples) {
  TiffBuilder file(false);
  std::vector<TiffBuilder::Tag> note{file.shorts(0x0100, {1})};  // an entry of no interest
  if (spec.levels) note.push_back(file.shorts(0xFA2A, *spec.levels));
  if (spec.kodak_wb) {
    // The record is zero except for two big-endian words, 0x0200 at byte 148 and 0x0180 at byte
    // 150. As 512 / 256 and 384 / 256 they are the 2.0 and 1.5 the balance test expects. The
    // record must have at least 152 bytes for these writes.
    ByteVec wb(*spec.kodak_wb, 0);
    wb[148] = 0x02;
    wb[150] = 0x01;
    wb[151] = 0x80;
    note.push_back(file.undefined(0x0F00, wb));
  }
  const std::size_t note_at = file.ifd(note);
  // Measured before anything else is appended, so the size covers the note alone.
  const std::size_t note_size = file.out.size() - note_at;
  ByteVec data;
  // Two 12-bit samples share three bytes, high bits first: 0xABC and 0x123 become AB C1 23.
  // Samples must stay below 4096, or the top bits of b would run into the low bits of a. An odd
  // last sample would be left out.
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    const unsigned a = samples[i], b = samples[i + 1];
    data.insert(data.end(), {static_cast<std::uint8_t>(a >> 4), static_cast<std::uint8_t>((a & 15) << 4 | b >> 8),
                             static_cast<std::uint8_t>(b)});
  }
  // Thirteen entries are the fewest that make index 12 exist.
  std::vector<std::uint32_t> offsets(13, 0);
  offsets[4] = spec.offset4;
  offsets[12] = spec.offset12;
  const bool after = spec.offset4 + spec.offset12 == 0;
  const std::size_t root = file.ifd({file.ascii(271, "EASTMAN KODAK COMPANY"), file.ascii(272, spec.model),
                                     file.longs(0xFD00, {spec.kdc_width}), file.longs(0xFD01, {spec.kdc_length}),
                                     file.longs(0xFD04, offsets),
                                     file.placed(37500, 7, static_cast<std::uint32_t>(note_size), static_cast<std::uint32_t>(note_at))});
  file.first_ifd(static_cast<std::uint32_t>(root));
  if (after) {
    const std::size_t at = file.append(data);
    // The position of the data is known only once the directories are written, so entry 12 is
    // patched in place. Entry 4 stays 0, which makes the sum equal to the position.
    const std::size_t value_at = test::value_position(file.out, 0xFD04, 12, 4);
    test::patch_u32(file.out, value_at, static_cast<std::uint32_t>(at));
  } else {
    // Zeros fill the gap up to the requested offset. The sum must lie beyond the directories
    // already written, since resize would otherwise cut them off.
    file.out.resize(spec.offset4 + spec.offset12, 0);
    file.out.insert(file.out.end(), data.begin(), data.end());
  }
  return file.out;
}

TEST(Kdc, TwelveBitRowsWithTheirBalance) {
  const KdcSpec spec;
  const Samples expected = mosaic(88, 72, 4096);
  auto image = cameras.decode(kdc_file(spec, expected), RawFormatKind::Kdc);
  ASSERT_TRUE(image) << error_text(image);
  EXPECT_EQ(image->width, 88u);  // KdcWidth + 80
  EXPECT_EQ(image->height, 72u);  // KdcLength + 70
  EXPECT_EQ(samples_of(*image), expected);
  EXPECT_EQ(image->wb_coeffs[0], 3.0f);
  EXPECT_EQ(image->wb_coeffs[2], 5.0f);
  // The file gives three levels, so the fourth coefficient stays unknown.
  EXPECT_TRUE(std::isnan(image->wb_coeffs[3]));

  KdcSpec record = spec;
  // Without the levels tag the balance has to come from the KodakWB record.
  record.levels.reset();
  record.kodak_wb = 1502;
  auto kodak_wb = cameras.decode(kdc_file(record, expected), RawFormatKind::Kdc);
  ASSERT_TRUE(kodak_wb) << error_text(kodak_wb);
  EXPECT_EQ(kodak_wb->wb_coeffs[0], 2.0f);
  EXPECT_EQ(kodak_wb->wb_coeffs[1], 1.0f);
  EXPECT_EQ(kodak_wb->wb_coeffs[2], 1.5f);

  // The EasyShare correction moves an offset below 0x15000 to 0x15000.
  KdcSpec easy = spec;
  easy.model = "TEST-EASY";
  // 100 is 0x64, so the two entries add up to 0x14064, which is below the limit of 0x15000.
  easy.offset4 = 100;
  easy.offset12 = 0x14000;
  auto bytes = kdc_file(easy, expected);
  // This adds 3996 zero bytes while the tags still say 0x14064, so a decoder that skips the
  // correction would read those zeros as its first samples.
  bytes.insert(bytes.begin() + 0x14064, 0x15000 - 0x14064, 0);  // the data written at 0x14064 moves to 0x15000
  auto moved = cameras.decode(bytes, RawFormatKind::Kdc);
  ASSERT_TRUE(moved) << error_text(moved);
  EXPECT_EQ(samples_of(*moved), expected);
}

TEST(Kdc, FaultsEndInErrors) {
  const Samples expected = mosaic(88, 72, 4096);
  struct Case {
    const char* name;
    KdcSpec spec;
    std::size_t cut;  // bytes removed from the end
    const char* error;
  };
  KdcSpec three_levels;
  three_levels.levels = std::vector<std::uint16_t>{1, 2};
  KdcSpec bad_record;
  bad_record.levels.reset();
  bad_record.kodak_wb = 1000;
  KdcSpec no_wb;
  no_wb.levels.reset();
  const Case cases[] = {
      {"data cut short", KdcSpec{}, 10, "truncated"},
      {"two balance levels", three_levels, 0, "KDC: Levels count is off: 2"},
      {"a KodakWB of another size", bad_record, 0, "KDC: Levels count is off: 1000"},
      {"no balance at all", no_wb, 0, "Couldn't find tag TiffCommonTag::KodakWB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = kdc_file(c.spec, expected);
    // A cut of 0 leaves the file whole. The samples stand at the end of the file, so a cut of 10
    // bytes removes image data and leaves the directories intact.
    bytes.resize(bytes.size() - c.cut);
    auto image = cameras.decode(bytes, RawFormatKind::Kdc);
    EXPECT_NE(error_text(image).find(c.error), std::string::npos) << error_text(image);
  }
}

TEST(Kdc, Dc120RowsAreRotatedByTheirRowIndex) {
  const std::size_t w = 848, h = 976;
  Samples expected(w * h);
  ByteVec data(w * h);
  // Each of the four row phases has its own step and start. In row 1, column 0 is stored at 192 +
  // 636 = 828, and column 20 reaches 848 and wraps to the start of the row.
  const std::size_t mul[4] = {162, 192, 187, 92}, add[4] = {0, 636, 424, 212};
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t c = 0; c < w; ++c) {
      const std::uint8_t v = static_cast<std::uint8_t>((r * 3 + c * 7) % 251);
      expected[r * w + c] = v;
      data[r * w + (c + r * mul[r % 4] + add[r % 4]) % w] = v;
    }
  TiffBuilder file(false);
  // The strip offset in tag 273 is a placeholder until the data has been appended. The pattern
  // bytes 1 0 2 1 mean green, red, blue, green, as in the camera record.
  const std::size_t root = file.ifd({file.ascii(271, "EASTMAN KODAK COMPANY"), file.ascii(272, "TEST-120"),
                                     file.shorts(259, {1}), file.longs(273, {0}), file.undefined(33422, {1, 0, 2, 1})});
  file.first_ifd(static_cast<std::uint32_t>(root));
  const std::size_t at = file.append(data);
  test::patch_u32(file.out, test::value_position(file.out, 273, 0, 4), static_cast<std::uint32_t>(at));
  auto image = cameras.decode(file.out, RawFormatKind::Kdc);
  ASSERT_TRUE(image) << error_text(image);
  EXPECT_EQ(samples_of(*image), expected);
  EXPECT_EQ(image->white_level.levels, std::vector<std::uint32_t>{255});

  // Only the compression value changes in a file that has just decoded, so the refusal can have no
  // other cause.
  test::patch_u16(file.out, test::value_position(file.out, 259, 0, 2), 6);
  auto other = cameras.decode(file.out, RawFormatKind::Kdc);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is_unsupported());
  EXPECT_NE(error_text(other).find("KDC: DC120: Don't know how to handle compression type 6"), std::string::npos);
}


TEST(Dcr, CodeBlocksSumToTheToneCurve) {
  DcrSpec spec;
  std::vector<std::int64_t> sums(spec.w * spec.h);
  for (std::size_t i = 0; i < sums.size(); ++i) sums[i] = static_cast<std::int64_t>((i * 37 + (i / spec.w) * 101) % 3000);
  spec.data = encode_65000(sums, spec.w, spec.h);
  auto image = cameras.decode(dcr_file(spec), RawFormatKind::Dcr);
  ASSERT_TRUE(image) << error_text(image);
  // The identity curve's entries have lower bounds one below their values.
  Samples expected(sums.size());
  // Sum 37 comes out as 36. Sum 0 is treated apart because subtracting one would wrap to 65535.
  for (std::size_t i = 0; i < sums.size(); ++i) expected[i] = static_cast<std::uint16_t>(sums[i] == 0 ? 0 : sums[i] - 1);
  EXPECT_EQ(samples_of(*image), expected);
  EXPECT_EQ(image->wb_coeffs[0], 1.0f);
  EXPECT_EQ(image->wb_coeffs[1], 2.0f);
  EXPECT_EQ(image->wb_coeffs[2], 0.5f);
  EXPECT_TRUE(std::isnan(image->wb_coeffs[3]));
}

TEST(Dcr, FaultsEndInErrorsAndAZeroBalanceIsUnknown) {
  DcrSpec zero;
  zero.data = encode_65000(std::vector<std::int64_t>(zero.w * zero.h, 7), zero.w, zero.h);
  // One zero among the three values makes the whole balance unknown, not just its own channel, and
  // the image still decodes.
  zero.wb = {2048, 0, 2048};
  auto unknown = cameras.decode(dcr_file(zero), RawFormatKind::Dcr);
  ASSERT_TRUE(unknown) << error_text(unknown);
  for (float v : unknown->wb_coeffs) EXPECT_TRUE(std::isnan(v));

  // Sums past the 16-bit tone curve: three steps of 32767 in one parity.
  std::vector<std::int64_t> huge(260 * 3, 0);
  // 65534 still fits a 16-bit index; the third step to 98301 is the first one beyond the curve.
  huge[0] = 32767;
  huge[2] = 65534;
  huge[4] = 98301;
  struct Case {
    const char* name;
    ByteVec data;
    bool linearization;
    const char* error;
  };
  const ByteVec good = encode_65000(std::vector<std::int64_t>(260 * 3, 900), 260, 3);
  const Case cases[] = {
            // Cut codes read as zeros: a truncation or a negative sum, never an image.
      {"data cut short", ByteVec(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)), true,
       "Failed to decode image"},
      {"sum past the curve", encode_65000(huge, 260, 3), true, "lies past the tone curve"},
      {"no linearisation curve", good, false, "Couldn't find tag TiffCommonTag::DcrLinearization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The spec keeps its default size while the data above is encoded for 260 by 3 samples, so a
    // change of that default has to be matched there.
    DcrSpec spec;
    spec.data = c.data;
    spec.linearization = c.linearization;
    auto image = cameras.decode(dcr_file(spec), RawFormatKind::Dcr);
    EXPECT_NE(error_text(image).find(c.error), std::string::npos) << error_text(image);
  }
  // A negative difference at the start of a block.
  std::vector<std::int64_t> dip(260 * 3, 5);
  ByteVec dip_data = encode_65000(dip, 260, 3);
  // The mask keeps the high four bits, so the other code length in this byte is unchanged.
  dip_data[0] = 0x01 | (dip_data[0] & 0xF0);  // the first code is one bit long ...
  // A clear leading bit marks a negative difference: one bit reading 0 stands for 0 - (2 - 1) =
  // -1, which takes the first sum below zero.
  dip_data[129] = 0;                          // ... and reads a clear bit (the word's low byte is stored second): -1
  DcrSpec spec;
  spec.data = dip_data;
  auto dipped = cameras.decode(dcr_file(spec), RawFormatKind::Dcr);
  EXPECT_NE(error_text(dipped).find("Found a negative pixel!"), std::string::npos) << error_text(dipped);
}

}  // namespace
}  // namespace ambrisa::raw

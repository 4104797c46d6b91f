// Kodak DCS, Epson ERF, Mamiya MEF and Minolta MRW files written by the
// shared encoders and those below; the decoders must return the encoded samples and levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "ambrisa/raw/decoder.hpp"
#include "support.hpp"
#include "encoders.hpp"

namespace ambrisa::raw {
namespace {

using namespace test;

// Each camera the tests decode needs an entry here whose make and model equal the strings its
// encoder writes. The expected white levels (1023 for the DCS file, 4095 for the MEF one) and the
// GRBG pattern come from these entries. TEST-S differs from TEST-M in its hint, so one MRW layout
// can show both orders of balance levels. TEST-J carries its size here because the JPEG file built
// for it states no width or height.
constexpr std::string_view kCameras = R"(
[[cameras]]
make = "KODAK"
model = "TEST-DCS"
clean_make = "Kodak"
clean_model = "Test DCS"
color_pattern = "GRBG"
whitepoint = 1023

[[cameras]]
make = "SEIKO EPSON CORP."
model = "TEST-E"
clean_make = "Epson"
clean_model = "Test E"
color_pattern = "RGGB"
whitepoint = 4095

[[cameras]]
make = "Mamiya-OP Co.,Ltd."
model = "TEST-F"
clean_make = "Mamiya"
clean_model = "Test F"
color_pattern = "RGGB"
whitepoint = 4095

[[cameras]]
make = "MINOLTA"
model = "TEST-M"
clean_make = "Minolta"
clean_model = "Test M"
color_pattern = "RGGB"
whitepoint = 4095

[[cameras]]
make = "MINOLTA"
model = "TEST-S"
clean_make = "Minolta"
clean_model = "Test S"
color_pattern = "RGGB"
whitepoint = 4095
hints = ["swapped_wb"]

[[cameras]]
make = "Konica Minolta Photo Imaging, Inc."
model = "TEST-J"
clean_make = "Konica Minolta"
clean_model = "Test J"
color_pattern = "RGGB"
whitepoint = 4095
raw_width = 8
raw_height = 4
[cameras.params]
offset_corr = 2
)";

// Shared by all the tests below and const, so no test can change what another one sees.
const TestCameras cameras{kCameras};

// The row term i / w * 11 breaks the plain step of 37 at each row start, so a row read from the
// wrong offset does not match. The modulo keeps samples within the coded bit depth: with w = 30
// and modulo 4096, sample 119 is 4403 + 33 + 5 = 4441, stored as 345.
Samples mosaic(std::size_t w, std::size_t h, unsigned modulo) {
  Samples s(w * h);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>((i * 37 + i / w * 11 + 5) % modulo);
  return s;
}


// A root directory with the camera's names and the raw directory's entries,
// then the data to the end of the file.
ByteVec simple_tiff(std::string_view make, std::string_view model, std::size_t w, std::size_t h, const ByteVec& data,
                    std::optional<std::uint32_t> strip_offset = std::nullopt) {
  TiffBuilder file(false);
  // The strip offset (273) is first written as 0, since the data's position is known only after
  // the directory is laid out. No strip byte count is given, so a short file can be noticed only
  // by comparing the bytes left with the geometry.
  const std::size_t root = file.ifd({file.longs(256, {static_cast<std::uint32_t>(w)}),
                                     file.longs(257, {static_cast<std::uint32_t>(h)}), file.ascii(271, make),
                                     file.ascii(272, model), file.longs(273, {0}), file.shorts(33421, {2, 2}),
                                     file.undefined(33422, {0, 1, 1, 2})});
  file.first_ifd(static_cast<std::uint32_t>(root));
  const std::size_t at = file.append(data);
  // A directory is a two-byte count followed by 12-byte entries with the value in their last four
  // bytes, so the fifth entry's value lies at root + 2 + 48 + 8. Adding or moving an entry ahead
  // of 273 means changing the 4 here. A caller's strip_offset replaces the true position to build
  // a file that points elsewhere.
  test::patch_u32(file.out, root + 2 + 4 * 12 + 8, strip_offset.value_or(static_cast<std::uint32_t>(at)));  // the 5th entry
  return file.out;
}

TEST(Mef, PlainTwelveBitRowsAndTheirBounds) {
  const std::size_t w = 12, h = 6;
  const Samples expected = mosaic(w, h, 4096);
  ByteVec data;
  // Two 12-bit samples share three bytes, so the sample count must be even; 12 x 6 samples give
  // 108 bytes. Dropping three bytes further down therefore removes exactly the last pair.
  for (std::size_t i = 0; i < expected.size(); i += 2) put_12be_pair(data, expected[i], expected[i + 1]);
  auto image = cameras.decode(simple_tiff("Mamiya-OP Co.,Ltd.", "TEST-F", w, h, data), RawFormatKind::Mef);
  ASSERT_TRUE(image) << error_text(image);
  EXPECT_EQ(samples_of(*image), expected);
  // The file holds no balance levels, and NaN marks the coefficients as unknown instead of passing
  // off a neutral 1.0 as measured.
  EXPECT_TRUE(std::isnan(image->wb_coeffs[0]));
  EXPECT_EQ(image->white_level.levels, std::vector<std::uint32_t>{4095});

  // Data that ends inside the last row is a truncated file.
  ByteVec short_data(data.begin(), data.end() - 3);
  auto cut = cameras.decode(simple_tiff("Mamiya-OP Co.,Ltd.", "TEST-F", w, h, short_data), RawFormatKind::Mef);
  EXPECT_NE(error_text(cut).find("truncated"), std::string::npos) << error_text(cut);
  // An offset past the end of the file.
  auto past = cameras.decode(simple_tiff("Mamiya-OP Co.,Ltd.", "TEST-F", w, h, data, 1u << 24), RawFormatKind::Mef);
  EXPECT_NE(error_text(past).find("subview_until_eof(): Offset 16777216 is behind EOF"), std::string::npos) << error_text(past);
}


TEST(Erf, ControlByteRowsBlackLevelsAndBalance) {
  const std::size_t w = 30, h = 4;  // a row stride of 45 + 3 bytes
  const Samples expected = mosaic(w, h, 4096);
  auto image = cameras.decode(erf_file(expected, w, h, 256, true), RawFormatKind::Erf);
  ASSERT_TRUE(image) << error_text(image);
  EXPECT_EQ(samples_of(*image), expected);
  EXPECT_NEAR(image->wb_coeffs[0], 2.1392f, 1e-4);
  EXPECT_EQ(image->wb_coeffs[1], 1.0f);
  EXPECT_NEAR(image->wb_coeffs[2], 1.7503f, 1e-4);
  EXPECT_TRUE(std::isnan(image->wb_coeffs[3]));
  // ASSERT rather than EXPECT, because the next line indexes the vector and must not run on a
  // shorter one.
  ASSERT_EQ(image->black_level.levels.size(), 4u);
  EXPECT_EQ(image->black_level.levels[2], (Rational{258, 1}));

  // Without black levels in the file, the result is a single level of 0 rather than four entries
  // or an error.
  auto no_black = cameras.decode(erf_file(expected, w, h, 256, false), RawFormatKind::Erf);
  ASSERT_TRUE(no_black) << error_text(no_black);
  EXPECT_EQ(no_black->black_level.levels, (std::vector<Rational>{Rational{0, 1}}));

  // Same file with 255 in place of 256: a wrong count must be refused, not read as far as it goes.
  auto bad_count = cameras.decode(erf_file(expected, w, h, 255, true), RawFormatKind::Erf);
  EXPECT_NE(error_text(bad_count).find("ERF: Levels count is off"), std::string::npos) << error_text(bad_count);
}

// The directories first and the codes last, so that the data runs to the end
// of the file as the format has it.
ByteVec dcs_file(const ByteVec& codes, std::size_t w, std::size_t h, const std::vector<std::uint16_t>& curve) {
  TiffBuilder file(false);
  // The raw directory is written first because the root must store its offset in the SubIFDs entry
  // (330). Geometry and strip offset are found only in the raw directory, while the names and the
  // curve (291) are only in the root, so decoding needs both.
  const std::size_t raw = file.ifd({file.longs(254, {0}), file.longs(256, {static_cast<std::uint32_t>(w)}),
                                    file.longs(257, {static_cast<std::uint32_t>(h)}), file.longs(273, {0})});
  const std::size_t root = file.ifd({file.longs(254, {1}), file.ascii(271, "KODAK"), file.ascii(272, "TEST-DCS"),
                                     file.shorts(291, curve), file.longs(330, {static_cast<std::uint32_t>(raw)})});
  file.first_ifd(static_cast<std::uint32_t>(root));
  const std::size_t data_at = file.append(codes);
  // Same arithmetic as in simple_tiff, with three entries ahead: raw + 2 + 36 + 8.
  test::patch_u32(file.out, raw + 2 + 3 * 12 + 8, static_cast<std::uint32_t>(data_at));  // StripOffsets, the 4th entry
  return file.out;
}

TEST(Dcs, EightBitCodesThroughTheGrayResponseCurve) {
  const std::size_t w = 16, h = 4;
  ByteVec codes(w * h);
  // The last column gets 230, beyond the curve's end, and the other codes stay below 200. For
  // example, i = 20 gives 260 % 200 = 60, which the curve takes to 240.
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i % 16 == 15 ? 230 : (i * 13) % 200);
  // A curve of 200 elements: codes from 201 on map to 0.
  std::vector<std::uint16_t> curve(200);
  for (std::size_t i = 0; i < curve.size(); ++i) curve[i] = static_cast<std::uint16_t>(4 * i);
  auto image = cameras.decode(dcs_file(codes, w, h, curve), RawFormatKind::Dcs);
  ASSERT_TRUE(image) << error_text(image);
  const Samples& got = samples_of(*image);
  ASSERT_EQ(got.size(), codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(i);
    if (codes[i] > 200) {
      EXPECT_EQ(got[i], 0);
    } else {
      // Neighbouring curve entries are 4 apart, so a tolerance of 2 still tells one code from the
      // next. The int conversions keep the difference signed.
      EXPECT_LE(std::abs(int{got[i]} - 4 * int{codes[i]}), 2);  // the dither spreads a code over its neighbours
    }
  }
  // std::get throws if the photometric value holds another alternative, so this line also checks
  // that the image was reported as a CFA.
  EXPECT_EQ(std::get<PhotometricCfa>(image->photometric).config.cfa.name, "GRBG");
  EXPECT_EQ(image->white_level.levels, std::vector<std::uint32_t>{1023});

  auto truncated = cameras.decode(dcs_file(ByteVec(codes.begin(), codes.end() - 5), w, h, curve), RawFormatKind::Dcs);
  EXPECT_NE(error_text(truncated).find("truncated"), std::string::npos) << error_text(truncated);
}

// The MRW block header: PRD geometry and sample size, WBG levels, TTW TIFF.
ByteVec mrw_file(std::string_view model, std::size_t w, std::size_t h, unsigned sample_bits, const ByteVec& data,
                 std::array<std::uint16_t, 4> levels, std::optional<std::uint32_t> data_start = std::nullopt) {
  // MRW header fields are big-endian. The cast to one byte drops the higher bits, which lets be32
  // reuse this for both of its halves.
  auto be16 = [](ByteVec& v, unsigned x) { v.insert(v.end(), {static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x)}); };
  auto be32 = [&](ByteVec& v, std::uint32_t x) {
    be16(v, x >> 16);
    be16(v, x & 0xFFFF);
  };
  // Two size pairs follow the eight leading bytes, height before width in each; both pairs are
  // equal here. With the same w and h, sample_bits is the only byte of this block that differs
  // between packed and word files.
  ByteVec prd(8, '0');
  be16(prd, static_cast<unsigned>(h));
  be16(prd, static_cast<unsigned>(w));
  be16(prd, static_cast<unsigned>(h));
  be16(prd, static_cast<unsigned>(w));
  prd.insert(prd.end(), {static_cast<std::uint8_t>(sample_bits), 12, 0x52, 0, 0, 0, 0, 0});
  ByteVec wbg{0, 0, 0, 0};
  for (auto l : levels) be16(wbg, l);
  TiffBuilder ttw(true);
  ttw.first_ifd(static_cast<std::uint32_t>(ttw.ifd({ttw.ascii(271, "MINOLTA"), ttw.ascii(272, model)})));
  ByteVec blocks;
  // A block is its four-byte tag, the payload length in four bytes, then the payload. The length
  // leaves out the eight bytes of tag and length.
  auto block = [&](std::string_view tag, const ByteVec& payload) {
    blocks.insert(blocks.end(), tag.begin(), tag.end());
    be32(blocks, static_cast<std::uint32_t>(payload.size()));
    blocks.insert(blocks.end(), payload.begin(), payload.end());
  };
  // The tags begin with a zero byte, so the length 4 has to be passed: a string_view made from the
  // bare literal would stop at that byte and be empty.
  block(std::string_view("\0PRD", 4), prd);
  block(std::string_view("\0WBG", 4), wbg);
  block(std::string_view("\0TTW", 4), ttw.out);
  block(std::string_view("\0PAD", 4), ByteVec(16, 0));
  ByteVec file{0, 'M', 'R', 'M'};
  // The field counts from the end of this eight-byte header, so by default the samples start at 8
  // + blocks.size(). A given data_start overrides it to point past the end of the file.
  be32(file, data_start.value_or(static_cast<std::uint32_t>(blocks.size())));
  file.insert(file.end(), blocks.begin(), blocks.end());
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

TEST(Mrw, PackedAndWordSamplesWithTheirBalance) {
  const std::size_t w = 8, h = 4;
  const Samples expected = mosaic(w, h, 4096);
  ByteVec packed, words;
  for (std::size_t i = 0; i < expected.size(); i += 2) put_12be_pair(packed, expected[i], expected[i + 1]);
  // The four unused high bits are set on purpose: 0x123 is stored as F1 23. The comparison with
  // expected holds only if the decoder masks them off.
  for (auto v : expected) words.insert(words.end(), {static_cast<std::uint8_t>(0xF0 | v >> 8), static_cast<std::uint8_t>(v)});
  const std::array<std::uint16_t, 4> levels{512, 256, 256, 384};
  for (const auto& [name, bits, data] : {std::tuple{"packed", 12u, packed}, std::tuple{"words", 16u, words}}) {
    SCOPED_TRACE(name);
    auto image = cameras.decode(mrw_file("TEST-M", w, h, bits, data, levels), RawFormatKind::Mrw);
    ASSERT_TRUE(image) << error_text(image);
    EXPECT_EQ(samples_of(*image), expected);
    // Red is 512 / 256 and blue is 384 / 256, so blue comes from the fourth level, not the third.
    EXPECT_FLOAT_EQ(image->wb_coeffs[0], 2.0f);
    EXPECT_FLOAT_EQ(image->wb_coeffs[1], 1.0f);
    EXPECT_FLOAT_EQ(image->wb_coeffs[2], 1.5f);
    EXPECT_TRUE(std::isnan(image->wb_coeffs[3]));
  }
  auto swapped = cameras.decode(mrw_file("TEST-S", w, h, 12, packed, levels), RawFormatKind::Mrw);
  ASSERT_TRUE(swapped) << error_text(swapped);
  // The same four levels under the swapped_wb hint: the expected ratios fit 512 as the green
  // divisor, with 256 / 512 = 0.5 for both red and blue.
  EXPECT_FLOAT_EQ(swapped->wb_coeffs[0], 0.5f);
  EXPECT_FLOAT_EQ(swapped->wb_coeffs[1], 1.0f);
  EXPECT_FLOAT_EQ(swapped->wb_coeffs[2], 0.5f);

  // One missing byte out of 48 is enough to make the last pair incomplete.
  ByteVec cut(packed.begin(), packed.end() - 1);
  auto truncated = cameras.decode(mrw_file("TEST-M", w, h, 12, cut, levels), RawFormatKind::Mrw);
  EXPECT_NE(error_text(truncated).find("truncated"), std::string::npos) << error_text(truncated);
  auto past = cameras.decode(mrw_file("TEST-M", w, h, 12, {}, levels, 1u << 20), RawFormatKind::Mrw);
  EXPECT_NE(error_text(past).find("subview_until_eof(): Offset"), std::string::npos) << error_text(past);
}

TEST(Mrw, KonicaMinoltaJpegCarriesItsSamplesAfterTheExifSegment) {
  const std::size_t w = 8, h = 4;
  const Samples expected = mosaic(w, h, 4096);
  ByteVec note{'M', 'L', 'Y', 0};
  // The maker note holds red, blue and then the two greens, as the expected 300 / 256 and 400 /
  // 256 show. This order differs from the WBG block's.
  for (unsigned v : {300u, 400u, 256u, 256u}) note.insert(note.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  TiffBuilder exif(false);
  exif.first_ifd(static_cast<std::uint32_t>(
      exif.ifd({exif.ascii(271, "Konica Minolta Photo Imaging, Inc."), exif.ascii(272, "TEST-J"), exif.undefined(37500, note)})));
  ByteVec app1{'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), exif.out.begin(), exif.out.end());
  // A JPEG segment length is big-endian and counts its own two bytes but not the marker, hence
  // app1.size() + 2. A wrong length would shift the place from which the samples are located.
  ByteVec file{0xFF, 0xD8, 0xFF, 0xE1, static_cast<std::uint8_t>((app1.size() + 2) >> 8), static_cast<std::uint8_t>(app1.size() + 2)};
  file.insert(file.end(), app1.begin(), app1.end());
  // The end of the headers, then the samples two bytes further on (the
  // camera's offset correction).
  file.insert(file.end(), {0xFF, 0xD9});
  // Low byte first here, unlike the 16-bit words in the MRW test above.
  for (auto v : expected) file.insert(file.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  auto image = cameras.decode(file, RawFormatKind::Mrw);
  ASSERT_TRUE(image) << error_text(image);
  EXPECT_EQ(samples_of(*image), expected);
  EXPECT_FLOAT_EQ(image->wb_coeffs[0], 300.0f / 256);
  EXPECT_FLOAT_EQ(image->wb_coeffs[2], 400.0f / 256);
}

}  // namespace
}  // namespace ambrisa::raw

/*
 * Checks the DNG writer by writing files and reading them back several ways. DngWriter opens a
 * path and hands out frames; a frame takes its pixels, is finished, and only then is the writer
 * closed, which consumes it. The result is inspected as raw bytes and parsed tags, decoded by the
 * project's own reader, and passed to exiftool and tifffile as independent judges. The helpers at
 * the top build predictable images and run that write and read cycle. Other tests cover tile and
 * strip layout, level and matrix encoding, and images the writer must refuse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ambrisa/raw/decoder.hpp"
#include "ambrisa/raw/develop.hpp"
#include "ambrisa/raw/dng_writer.hpp"
#include "decompress/ljpeg.hpp"
#include "support.hpp"
#include "writer/dng_tags.hpp"
#include "writer_support.hpp"

namespace ambrisa::raw {
namespace {

using test::TempDir;

// Gives repeatable, scattered samples by multiplying the index by a large constant and keeping 16
// bits from bit 20 upwards. With seed 1 the first values are 0 and 2531, since 2654435761 / 2^20
// is about 2531.5.
std::vector<std::uint16_t> ramp(std::size_t n, unsigned seed = 1) {
  std::vector<std::uint16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint16_t>((i * 2654435761u * seed) >> 20);
  return s;
}

// A one-sample mosaic with a 2 x 2 black level of 512. The fourth white balance value is NaN
// because the pattern has three colours. Tests change single fields of it to reach the case they
// need.
RawImage cfa_image(std::size_t w, std::size_t h, const std::string& pattern = "RGGB") {
  RawImage image;
  image.width = w;
  image.height = h;
  image.cpp = 1;
  image.data = PixelArrayU16{ramp(w * h), w, h, true};
  image.bps = 16;
  image.wb_coeffs = {2.0f, 1.0f, 1.5f, NAN};
  image.black_level = BlackLevel{std::vector<Rational>(4, Rational{512, 1}), 2, 2, 1};
  image.white_level = WhiteLevel{{65535}};
  image.photometric = PhotometricCfa{CfaConfig{*parse_cfa_pattern(pattern), {0, 1, 2}}};
  return image;
}

// Writes one frame in IFD 0 (or its own directory) and closes the file.
std::vector<std::string> write_file(const std::filesystem::path& path, const RawImage& image, bool compress,
                                    std::uint8_t predictor, bool use_root = true) {
  auto writer = DngWriter::create(path, 1025);
  // Helpers that return a value have to use EXPECT, because the ASSERT macros work only in
  // functions returning void.
  EXPECT_TRUE(writer) << writer.error().text();
  auto frame = writer->frame(0, use_root);
  auto put = frame.put_raw_image(image, compress, predictor);
  EXPECT_TRUE(put) << put.error().text();
  EXPECT_TRUE(frame.finish());
  // Warnings must be fetched before close, which takes the writer by move.
  auto warnings = writer->warnings();
  EXPECT_TRUE(std::move(*writer).close());
  return warnings;
}

TiffFile parse(const std::filesystem::path& path) {
  const auto bytes = test::read_file(path.string());
  auto tiff = parse_tiff(bytes);
  EXPECT_TRUE(tiff) << tiff.error().text();
  // After a parse failure has been recorded, an empty file structure is returned in place of the
  // parsed one.
  return tiff ? *tiff : TiffFile{};
}

// exiftool -validate and tifffile accept the file without a warning; tifffile's
// samples of an uncompressed frame equal `expected` when it is given.
void expect_independent_readers_accept(const std::filesystem::path& path,
                                       const std::vector<std::uint16_t>* expected = nullptr) {
  const auto exif = test::run_program("exiftool", {"-validate", "-warning", "-error", "-a", path.string()});
  ASSERT_TRUE(exif.ok) << exif.output;
  // The Validate line must be present; otherwise output that says nothing at all would pass the
  // search for warnings below.
  EXPECT_NE(exif.output.find("Validate"), std::string::npos) << exif.output;
  EXPECT_NE(exif.output.find(": OK"), std::string::npos) << exif.output;
  EXPECT_EQ(exif.output.find("Warning"), std::string::npos) << exif.output;
  const auto out = path.string() + ".samples";
  // The checker writes the samples it decoded to the second path, next to the DNG and so inside
  // the test's temporary directory.
  const auto tiff = test::run_checker({"tiffcheck", path.string(), out});
  ASSERT_TRUE(tiff.ok) << tiff.output;
  // The search is case-sensitive: this checker's output is searched for "warning", that of
  // exiftool for "Warning".
  EXPECT_EQ(tiff.output.find("warning"), std::string::npos) << tiff.output;
  if (expected) {
    const auto bytes = test::read_file(out);
    std::vector<std::uint16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    EXPECT_EQ(samples, *expected);
  }
}

// The image our own reader decodes from the file.
RawImage read_back(const std::filesystem::path& path) {
  auto image = test::decode_raw_with(camera_database(), test::read_file(path.string()), RawFormatKind::Dng);
  EXPECT_TRUE(image) << image.error().text();
  return image ? *image : RawImage{};
}

// Same type and the same bytes in the file.
bool same(const TiffValue& a, const TiffValue& b) {
  const auto x = tiff_value_bytes(a), y = tiff_value_bytes(b);
  // The type is part of the comparison, so a SHORT 1 and a LONG 1 differ. If either value cannot
  // be turned into bytes, the answer is false.
  return a.type_code() == b.type_code() && x && y && *x == *y;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& f, std::size_t at) {
  // Reads little-endian. The top byte is widened to unsigned first, because shifting a promoted
  // int of 128 or more by 24 bits would not fit a signed int. The caller must make sure that four
  // bytes exist at the offset.
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (std::uint32_t{f[at + 3]} << 24);
}

TEST(DngWriter, ExportOfASmallPictureHasExactlyItsEntries) {
  TempDir dir;
  const auto path = dir.file("export.dng");
  const std::vector<std::uint16_t> samples = ramp(3 * 2 * 3);
  {
    auto writer = DngWriter::create(path, 1025);
    ASSERT_TRUE(writer);
    auto frame = writer->frame(0, true);
    ASSERT_TRUE(frame.write_dng(samples, 3, 2, false, 0));
    ASSERT_TRUE(frame.finish());
    ASSERT_TRUE(std::move(*writer).close());
  }
  const auto file = test::read_file(path.string());
  // 44 bytes are the 8-byte TIFF header plus 18 samples of two bytes each.
  ASSERT_GE(file.size(), 44u);
  // The bytes "II" mark little-endian order, and 42 is the TIFF magic number.
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + 4), (std::vector<std::uint8_t>{0x49, 0x49, 0x2A, 0}));
  // The samples follow the header directly, and the directory comes after them.
  EXPECT_EQ(std::memcmp(file.data() + 8, samples.data(), 36), 0);
  // IFD 0: tag, type and count of every entry, in tag order.
  const std::size_t ifd0 = u32_at(file, 4);
  ASSERT_EQ(ifd0 % 4, 0u);
  struct E {
    std::uint16_t tag, type;
    std::uint32_t count;
  };
  // The count of 22 for tag 50708 is the 21 characters of "Ambrisa linear export" plus the closing
  // NUL that TIFF includes in ASCII counts.
  const std::vector<E> expected{{254, 4, 1},   {256, 4, 1},   {257, 4, 1},   {258, 3, 3},   {259, 3, 1},
                                {262, 3, 1},   {273, 4, 1},   {277, 3, 1},   {278, 4, 1},   {279, 4, 1},
                                {284, 3, 1},   {339, 3, 3},   {34665, 4, 1}, {50706, 1, 4}, {50707, 1, 4},
                                {50708, 2, 22}, {50713, 3, 2}, {50714, 3, 3}, {50717, 3, 3}, {50718, 5, 2},
                                {50721, 10, 9}, {50728, 5, 3}, {50778, 3, 1}, {50780, 5, 1}, {50829, 3, 4}};
  const std::size_t n = file[ifd0] | (file[ifd0 + 1] << 8);
  ASSERT_EQ(n, expected.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A directory starts with a 2-byte entry count, followed by 12 bytes per entry: tag, type,
    // count and value. Entry 1 therefore starts at ifd0 + 14.
    const std::size_t at = ifd0 + 2 + 12 * i;
    EXPECT_EQ(file[at] | (file[at + 1] << 8), expected[i].tag) << i;
    EXPECT_EQ(file[at + 2] | (file[at + 3] << 8), expected[i].type) << expected[i].tag;
    EXPECT_EQ(u32_at(file, at + 4), expected[i].count) << expected[i].tag;
  }
  EXPECT_EQ(u32_at(file, ifd0 + 2 + 12 * n), 0u);  // no next IFD
  const TiffFile tiff = parse(path);
  const Ifd& root = tiff.ifds.front();
  EXPECT_EQ(root.get(273)->value.force_u32(0), 8u);
  EXPECT_EQ(root.get(279)->value.force_u32(0), 36u);
  EXPECT_EQ(root.get(278)->value.force_u32(0), 2u);
  // The active area is stored as top, left, bottom, right, so a picture 3 wide and 2 high gives 0,
  // 0, 2, 3.
  EXPECT_TRUE(same(root.get(50829)->value, TiffValue{std::vector<std::uint16_t>({0, 0, 2, 3})}));
  // This name is used when the caller passes no camera name, as the next test does.
  EXPECT_EQ(root.get(50708)->value.as_str(), "Ambrisa linear export");
  EXPECT_EQ(root.get(50778)->value.force_u16(0), 21);
  EXPECT_TRUE(same(root.get(50728)->value, TiffValue{std::vector<Rational>(3, Rational{100000, 100000})}));

  const RawImage back = read_back(path);
  EXPECT_EQ(back.width, 3u);
  EXPECT_EQ(back.cpp, 3u);
  ASSERT_TRUE(std::holds_alternative<PixelArrayU16>(back.data));
  EXPECT_EQ(std::get<PixelArrayU16>(back.data).data, samples);
  ASSERT_TRUE(back.camera.color_matrix.contains(Illuminant::D65));
  // Matrix terms are stored as rationals, so the value is compared within a small tolerance.
  EXPECT_NEAR(back.camera.color_matrix.at(Illuminant::D65)[0], 3.2404f, 1e-4);
  expect_independent_readers_accept(path, &samples);
}

TEST(DngWriter, ExportNamesTheSourceCameraAndWritesTiles) {
  TempDir dir;
  const auto path = dir.file("tiles.dng");
  // Neither side is a multiple of the 256-sample tile. Two tiles across and two down give the four
  // offsets expected below, and the reader has to drop the padding.
  const std::size_t w = 300, h = 270;
  const auto samples = ramp(w * h * 3, 3);
  {
    auto writer = DngWriter::create(path, 1025);
    ASSERT_TRUE(writer);
    auto frame = writer->frame(0, true);
    ASSERT_TRUE(frame.write_dng(samples, w, h, true, 1, std::string("Canon EOS 5D")));
    ASSERT_TRUE(frame.finish());
    ASSERT_TRUE(std::move(*writer).close());
  }
  const TiffFile tiff = parse(path);
  const Ifd& root = tiff.ifds.front();
  EXPECT_EQ(root.get(50708)->value.as_str(), "Canon EOS 5D");
  // Compression 7 is JPEG, used here in its lossless form, which is why the samples can be
  // compared exactly.
  EXPECT_EQ(root.get(259)->value.force_u16(0), 7);
  EXPECT_EQ(root.get(324)->value.count(), 4u);
  const RawImage back = read_back(path);
  ASSERT_TRUE(std::holds_alternative<PixelArrayU16>(back.data));
  EXPECT_EQ(std::get<PixelArrayU16>(back.data).data, samples);
  expect_independent_readers_accept(path);
}

TEST(DngWriter, CfaTilesRoundTripInBothLayouts) {
  for (std::uint8_t predictor : {1, 6}) {
    TempDir dir;
    const auto path = dir.file("cfa.dng");
    RawImage image = cfa_image(300, 200);
    image.masked_areas = {Rect{0, 0, 8, 200}};
    write_file(path, image, true, predictor);
    const TiffFile tiff = parse(path);
    const Ifd& root = tiff.ifds.front();
    ASSERT_EQ(root.get(324)->value.count(), 2u);
    // The tile's stream: 128 x 256 pairs with predictor 1, 256 x 128 with predictor 6.
    const auto file = test::read_file(path.string());
    const auto offset = root.get(324)->value.force_u32(0), size = root.get(325)->value.force_u32(0);
    auto stream = parse_ljpeg(std::span(file).subspan(offset, size));
    ASSERT_TRUE(stream);
    // Both layouts carry 65536 samples, one 256 x 256 tile. With predictor 6 a stream line holds
    // 512 samples, two tile rows' worth, so the line above it has the same mosaic colours at the
    // same positions.
    EXPECT_EQ(stream->sof.cps, 2u);
    EXPECT_EQ(stream->sof.width, predictor == 1 ? 128u : 256u);
    EXPECT_EQ(stream->sof.height, predictor == 1 ? 256u : 128u);
    const RawImage back = read_back(path);
    EXPECT_EQ(std::get<PixelArrayU16>(back.data).data, std::get<PixelArrayU16>(image.data).data) << int(predictor);
    // The masked Rect is left 0, top 0, width 8, height 200; the tag wants top, left, bottom,
    // right, hence 0, 0, 200, 8.
    EXPECT_TRUE(same(root.get(50830)->value, TiffValue{std::vector<std::uint16_t>({0, 0, 200, 8})}));
    // The neutral is the reciprocal of the white balance, truncated to 1/100000: 1 / 2.0 gives
    // 50000 and 1 / 1.5 gives 66666.
    EXPECT_TRUE(same(root.get(50728)->value, TiffValue{std::vector<Rational>({{50000, 100000}, {100000, 100000}, {66666, 100000}})}));
    expect_independent_readers_accept(path);
  }
}

TEST(DngWriter, TilesRepeatTheLastRowAndSampleBeyondTheImage) {
  const RawImage image = cfa_image(300, 200);
  const auto& pixels = std::get<PixelArrayU16>(image.data);
  // Takes the right-hand tile, which starts at image column 256. Only its first 44 columns and 200
  // rows lie inside the image; from tile column 44 on, column 299 repeats, and from row 200 on,
  // row 199 does.
  const auto tile = dng_tile_samples(pixels, 1, 1, 0);
  for (std::size_t r = 0; r < 256; ++r) {
    const std::size_t src = std::min<std::size_t>(r, 199);
    for (std::size_t c = 0; c < 256; ++c) {
      const std::size_t col = std::min<std::size_t>(256 + c, 299);
      ASSERT_EQ(tile[r * 256 + c], pixels.at(src, col)) << r << "," << c;
    }
  }
}

TEST(DngWriter, StripLayoutFollowsTheEnvironment) {
  struct Case {
    const char* threshold;
    const char* rows;
    std::size_t w, h, cpp;
    std::vector<std::uint32_t> counts;
    std::vector<std::string> warnings;
  };
  // Counts are bytes per strip. By default, 600 rows of 2 samples split into 256, 256 and 88 rows,
  // or 1024, 1024 and 352 bytes. The threshold counts rows, not bytes: 101 rows of 808 bytes stay
  // whole, while 300 rows of 600 bytes are split. A leading plus sign is accepted, but a space, a
  // minus sign, zero or an empty string brings a warning and the default of 256 rows.
  const std::vector<Case> cases{
      {nullptr, nullptr, 4, 100, 1, {800}, {}},
      {nullptr, nullptr, 4, 101, 1, {808}, {}},
      {nullptr, nullptr, 2, 600, 1, {1024, 1024, 352}, {}},
      {"10", "4", 5, 11, 3, {120, 120, 90}, {}},
      {"10", "+5", 5, 11, 3, {150, 150, 30}, {}},
      {"10", "abc", 1, 300, 1, {512, 88}, {"Invalid value for BRISEL_DNG_ROWS_PER_STRIP"}},
      {"10", "-1", 1, 300, 1, {512, 88}, {"Invalid value for BRISEL_DNG_ROWS_PER_STRIP"}},
      {"10", "", 1, 300, 1, {512, 88}, {"Invalid value for BRISEL_DNG_ROWS_PER_STRIP"}},
      {"10", " 5", 1, 300, 1, {512, 88}, {"Invalid value for BRISEL_DNG_ROWS_PER_STRIP"}},
      {"10", "0", 1, 300, 1, {512, 88}, {"Invalid value for BRISEL_DNG_ROWS_PER_STRIP"}},
      {"x", nullptr, 1, 300, 1, {512, 88}, {"Invalid value for BRISEL_DNG_MULTISTRIP_THRESHOLD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.threshold ? c.threshold : "-") + " / " + (c.rows ? c.rows : "-"));
    // A null entry has to unset the variable, or the value from the previous case would carry
    // over.
    if (c.threshold) setenv("BRISEL_DNG_MULTISTRIP_THRESHOLD", c.threshold, 1);
    else unsetenv("BRISEL_DNG_MULTISTRIP_THRESHOLD");
    if (c.rows) setenv("BRISEL_DNG_ROWS_PER_STRIP", c.rows, 1);
    else unsetenv("BRISEL_DNG_ROWS_PER_STRIP");
    RawImage image;
    image.width = c.w;
    image.height = c.h;
    image.cpp = c.cpp;
    // The array width counts samples per row, so it is three times the image width for a
    // three-sample picture.
    image.data = PixelArrayU16{ramp(c.w * c.h * c.cpp), c.w * c.cpp, c.h, true};
    image.wb_coeffs = {1, 1, 1, 1};
    image.black_level = BlackLevel{std::vector<Rational>(c.cpp, Rational{0, 1}), 1, 1, c.cpp};
    image.white_level = white_level_from_bits(16, c.cpp);
    if (c.cpp == 1) image.photometric = PhotometricBlackIsZero{};
    else image.photometric = PhotometricLinearRaw{};
    TempDir dir;
    const auto path = dir.file("s.dng");
    EXPECT_EQ(write_file(path, image, false, 0), c.warnings);
    const TiffFile tiff = parse(path);
    const Ifd& root = tiff.ifds.front();
    EXPECT_TRUE(same(root.get(279)->value, TiffValue{c.counts}));
    const auto& offsets = root.get(273)->value;
    // Strips start on 4-byte boundaries. A strip of 150 bytes therefore needs padding after it,
    // which the byte counts must not include.
    for (std::size_t i = 0; i < offsets.count(); ++i) EXPECT_EQ(offsets.force_u32(i) % 4, 0u);
    EXPECT_EQ(std::get<PixelArrayU16>(read_back(path).data).data, std::get<PixelArrayU16>(image.data).data);
    if (c.counts.size() == 3 && c.cpp == 3) {
      const auto& expected = std::get<PixelArrayU16>(image.data).data;
      expect_independent_readers_accept(path, &expected);
    }
  }
  // The environment belongs to the whole process, so both variables are cleared for the tests that
  // run afterwards.
  unsetenv("BRISEL_DNG_MULTISTRIP_THRESHOLD");
  unsetenv("BRISEL_DNG_ROWS_PER_STRIP");
}

TEST(DngWriter, LevelAndMatrixTags) {
  using namespace dng_tags;
  struct Case {
    std::string name;
    std::vector<std::uint32_t> white;
    std::vector<Rational> black;
    std::map<Illuminant, std::vector<float>> matrices;
    std::uint16_t white_type, black_type;
    std::vector<std::uint16_t> illuminants;
  };
  const std::vector<float> m1(9, 0.7637f), m2(9, -0.2199f);
  // The smallest fitting type is expected: 3 is SHORT, 4 LONG and 5 RATIONAL. White 65535 still
  // fits a SHORT but 65536 does not, black 70000 needs a LONG, and a single 5121/10 turns the
  // whole black level into rationals. Illuminant codes 17, 21 and 23 are A, D65 and D50.
  const std::vector<Case> cases{
      {"short levels, D65 only", {65535}, std::vector<Rational>(4, {512, 1}), {{Illuminant::D65, m1}}, 3, 3, {21}},
      {"long white, rational black, A and D65", {65536}, {{512, 1}, {5121, 10}, {512, 1}, {512, 1}},
       {{Illuminant::D65, m2}, {Illuminant::A, m1}}, 4, 5, {17, 21}},
      {"D50 and D65 without A", {4095}, std::vector<Rational>(4, {70000, 1}), {{Illuminant::D50, m2}, {Illuminant::D65, m1}},
       3, 4, {21, 23}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawImage image = cfa_image(16, 8);
    image.white_level.levels = c.white;
    image.black_level.levels = c.black;
    image.camera.color_matrix = c.matrices;
    TempDir dir;
    write_file(dir.file("l.dng"), image, false, 0);
    const TiffFile tiff = parse(dir.file("l.dng"));
    const Ifd& root = tiff.ifds.front();
    EXPECT_EQ(root.get(kWhiteLevel)->value.type_code(), c.white_type);
    EXPECT_EQ(root.get(kBlackLevel)->value.type_code(), c.black_type);
    EXPECT_EQ(root.get(kBlackLevel)->value.count(), 4u);
    EXPECT_EQ(root.get(kCalibrationIlluminant1)->value.force_u16(0), c.illuminants[0]);
    EXPECT_EQ(root.has(kCalibrationIlluminant2), c.illuminants.size() == 2);
    if (c.illuminants.size() == 2) {
      EXPECT_EQ(root.get(kCalibrationIlluminant2)->value.force_u16(0), c.illuminants[1]);
    }
    // The first matrix must belong to the first illuminant. In each case that is m1, so writing
    // the two matrices in swapped order would be noticed.
    const auto& first = c.matrices.at(*illuminant_from_code(c.illuminants[0]));
    EXPECT_TRUE(same(root.get(kColorMatrix1)->value, TiffValue{matrix_to_tiff_value(first, 10000)}));
    expect_independent_readers_accept(dir.file("l.dng"));
  }
  // NaN becomes zero, and infinities saturate at the limits of a signed 32-bit numerator. The
  // minimum is spelled as a subtraction because 2147483648 itself does not fit an int.
  EXPECT_EQ(matrix_to_tiff_value(std::vector<float>{0.7637f, -0.2199f, NAN, INFINITY, -INFINITY}, 10000),
            (std::vector<SRational>{{7637, 10000}, {-2199, 10000}, {0, 10000}, {2147483647, 10000}, {-2147483647 - 1, 10000}}));
}

// A neutral cannot be derived from a NaN or infinite gain, so the whole tag is left out even
// though the other coefficients are usable.
TEST(DngWriter, NonFiniteWhiteBalanceWritesNoAsShotNeutral) {
  for (float first : {NAN, INFINITY}) {
    RawImage image = cfa_image(8, 8);
    image.wb_coeffs = {first, 1.0f, 1.0f, 1.0f};
    TempDir dir;
    write_file(dir.file("n.dng"), image, false, 0);
    EXPECT_FALSE(parse(dir.file("n.dng")).ifds.front().has(dng_tags::kAsShotNeutral));
  }
  // Values are clamped to 0..1, scaled by 65535 and truncated, so 0.5 gives 32767 and not 32768.
  // NaN counts as 0.
  EXPECT_EQ(raw_data_to_u16(std::vector<float>{NAN, -1.0f, 0.5f, 2.0f, 1.0f}),
            (std::vector<std::uint16_t>{0, 0, 32767, 65535, 65535}));
}

TEST(DngWriter, FloatSamplesAsStripsAndAsTiles) {
  RawImage image;
  image.width = 20;
  image.height = 10;
  image.cpp = 1;
  std::vector<float> samples(200);
  // Dividing by 199, the last index, makes the samples run from 0 to exactly 1, matching the white
  // level of 1.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 199.0f;
  image.data = PixelArrayF32{samples, 20, 10, true};
  image.bps = 32;
  image.black_level = BlackLevel{{Rational{0, 1}}, 1, 1, 1};
  image.white_level = WhiteLevel{{1}};
  image.photometric = PhotometricBlackIsZero{};
  TempDir dir;
  write_file(dir.file("f.dng"), image, false, 0);
  const TiffFile strips = parse(dir.file("f.dng"));
  // Sample format 3 means IEEE floating point.
  EXPECT_EQ(strips.ifds.front().get(339)->value.force_u16(0), 3);
  EXPECT_EQ(strips.ifds.front().get(258)->value.force_u16(0), 32);
  EXPECT_EQ(strips.ifds.front().get(262)->value.force_u16(0), 1);
  // A monochrome frame reads back as such and develops to one float per pixel.
  const RawImage mono = read_back(dir.file("f.dng"));
  EXPECT_EQ(std::get<PixelArrayF32>(mono.data).data, samples);
  EXPECT_TRUE(std::holds_alternative<PhotometricBlackIsZero>(mono.photometric));
  auto developed = develop_raw(default_develop_params(), mono);
  ASSERT_TRUE(developed) << developed.error().text();
  ASSERT_TRUE(std::holds_alternative<PixelArrayF32>(developed->pixels));
  EXPECT_EQ(developed->width(), 20u);
  expect_independent_readers_accept(dir.file("f.dng"));
  write_file(dir.file("t.dng"), image, true, 1);
  const TiffFile tiles = parse(dir.file("t.dng"));
  // The compressed path stores integers: floats become 16-bit samples and the white level moves
  // from 1 to 65535 with them. Reading back therefore yields the converted values, not the
  // original floats.
  EXPECT_EQ(tiles.ifds.front().get(258)->value.force_u16(0), 16);
  EXPECT_EQ(tiles.ifds.front().get(50717)->value.force_u16(0), 65535);
  EXPECT_EQ(std::get<PixelArrayU16>(read_back(dir.file("t.dng")).data).data, raw_data_to_u16(samples));
  expect_independent_readers_accept(dir.file("t.dng"));
}

TEST(DngWriter, AFrameOfItsOwnIsASubIfd) {
  TempDir dir;
  const auto path = dir.file("sub.dng");
  const RawImage image = cfa_image(16, 8);
  // The raw frame in a directory of its own, a small linear preview in IFD 0.
  RawImage preview;
  preview.width = 4;
  preview.height = 2;
  preview.cpp = 3;
  // Each row holds 12 samples, 4 pixels of 3, and two rows make the 24 samples.
  preview.data = PixelArrayU16{ramp(24), 12, 2, true};
  preview.wb_coeffs = {1, 1, 1, 1};
  preview.black_level = BlackLevel{std::vector<Rational>(3, Rational{0, 1}), 1, 1, 3};
  preview.white_level = white_level_from_bits(16, 3);
  preview.photometric = PhotometricLinearRaw{};
  {
    auto writer = DngWriter::create(path, 1025);
    ASSERT_TRUE(writer);
    // The second argument decides whether the frame goes into IFD 0. With false it gets its own
    // directory, which IFD 0 must point to, so it is finished before the root frame.
    auto raw = writer->frame(0, false);
    ASSERT_TRUE(raw.put_raw_image(image, false, 0));
    ASSERT_TRUE(raw.finish());
    auto root = writer->frame(1, true);
    ASSERT_TRUE(root.put_raw_image(preview, false, 0));
    ASSERT_TRUE(root.finish());
    ASSERT_TRUE(std::move(*writer).close());
  }
  const auto file = test::read_file(path.string());
  const TiffFile tiff = parse(path);
  const Ifd& root = tiff.ifds.front();
  ASSERT_TRUE(root.has(dng_tags::kSubIfds));
  // The raw directory was written first, so its offset is lower than that of IFD 0, which the
  // header stores at byte 4.
  EXPECT_LT(root.get(dng_tags::kSubIfds)->value.force_u32(0), u32_at(file, 4));
  // Subfile type 1 marks a reduced image and 0 the full one; here the root holds the preview.
  EXPECT_EQ(root.get(254)->value.force_u32(0), 1u);
  ASSERT_EQ(root.sub_ifds.count(dng_tags::kSubIfds), 1u);
  const Ifd& frame = root.sub_ifds.at(dng_tags::kSubIfds).front();
  ASSERT_TRUE(frame.has(254));
  EXPECT_EQ(frame.get(254)->value.force_u32(0), 0u);
  EXPECT_EQ(frame.get(256)->value.force_u32(0), 16u);
  expect_independent_readers_accept(path);
  // The reader has to pass over the preview in IFD 0 and choose the mosaic in the sub-directory.
  EXPECT_EQ(std::get<PixelArrayU16>(read_back(path).data).data, std::get<PixelArrayU16>(image.data).data);
  // A document whose frames are all IFD 0 has none.
  write_file(dir.file("root.dng"), image, false, 0, true);
  EXPECT_FALSE(parse(dir.file("root.dng")).ifds.front().has(dng_tags::kSubIfds));
}

// A mosaic written, read back by our reader and developed: each colour's
// normalised level everywhere, with the camera's matrix and white balance kept.
TEST(DngWriter, AWrittenMosaicDevelopsAfterReadingBack) {
  RawImage image = cfa_image(32, 24);
  auto& samples = std::get<PixelArrayU16>(image.data).data;
  const CFA& cfa = std::get<PhotometricCfa>(image.photometric).config.cfa;
  for (std::size_t y = 0; y < 24; ++y) {
    // Colours 0, 1 and 2 get 16896, 33280 and 49664: equal steps above the black level of 512 and
    // still below the white level of 65535.
    for (std::size_t x = 0; x < 32; ++x) samples[y * 32 + x] = static_cast<std::uint16_t>(512 + 16384 * (1 + cfa.color_at(y, x)));
  }
  image.camera.color_matrix[Illuminant::D65] = {0.6722f, -0.0635f, -0.0963f, -0.4287f, 1.2460f,
                                                0.2028f, -0.0908f, 0.2162f, 0.5668f};
  TempDir dir;
  write_file(dir.file("m.dng"), image, true, 1);
  const RawImage back = read_back(dir.file("m.dng"));
  EXPECT_NEAR(back.wb_coeffs[0], 2.0f, 1e-4);
  ASSERT_TRUE(back.camera.color_matrix.contains(Illuminant::D65));
  // White balance and colour conversion are left out, so the output should show the normalised
  // sensor levels alone.
  DevelopParams params{{DevelopStep::NormalizeLevels, DevelopStep::Demosaic}, DemosaicMode::Quality};
  auto developed = develop_raw(params, back);
  ASSERT_TRUE(developed) << developed.error().text();
  // One step after normalisation: black is subtracted and the rest divided by white minus black,
  // 16384 / 65023 or about 0.252.
  const float unit = 16384.0f / (65535.0f - 512.0f);
  for (const auto& p : std::get<RgbArray>(developed->pixels).data) {
    // Exact equality works because each colour plane is flat, so interpolating between equal
    // neighbours must return the same value.
    EXPECT_EQ(p, (std::array<float, 3>{unit, 2 * unit, 3 * unit}));
  }
}

TEST(DngWriter, RefusesImagesItCannotDescribe) {
  struct Case {
    std::string name;
    RawImage image;
    bool compress;
    std::uint8_t predictor;
  };
  RawImage wide = cfa_image(8, 8);
  // Only the declared width changes and the array stays 8 x 8, so the refusal has to come from the
  // declared size.
  wide.width = 65536;
  RawImage huge = cfa_image(8, 8);
  // Each side is within 65535, but 50000 x 50000 samples of two bytes make 5,000,000,000 bytes,
  // more than 32-bit TIFF offsets can address.
  huge.width = 50000;
  huge.height = 50000;
  RawImage white = cfa_image(8, 8);
  // Two white levels do not fit an image with one sample per pixel.
  white.white_level.levels = {1, 2};
  RawImage pattern = cfa_image(8, 8);
  std::get<PhotometricCfa>(pattern.photometric).config.cfa = CFA{};
  // Lossless JPEG predictors run from 1 to 7, so 0 and 8 lie just outside. Predictor 0 is refused
  // only for tiles; uncompressed strips are written with it elsewhere in these tests.
  const std::vector<Case> cases{
      {"a side above 65535", wide, false, 0},
      {"more than 4 GiB of samples", huge, false, 0},
      {"white level count", white, false, 0},
      {"empty pattern", pattern, false, 0},
      {"predictor 0 for tiles", cfa_image(8, 8), true, 0},
      {"predictor 8 for tiles", cfa_image(8, 8), true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto writer = DngWriter::create(dir.file("x.dng"), 1025);
    ASSERT_TRUE(writer);
    auto frame = writer->frame(0, true);
    // The refusal must come from put_raw_image itself, so the frame is neither finished nor the
    // writer closed.
    EXPECT_FALSE(frame.put_raw_image(c.image, c.compress, c.predictor));
  }
}

}  // namespace
}  // namespace ambrisa::raw

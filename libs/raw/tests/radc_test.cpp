// RADC streams written by the shared encoder: raw-value codes for every
// column pair, and flat runs of pure prediction across two groups.
#include <gtest/gtest.h>

#include <random>

#include "../src/decompress/radc.hpp"
#include "ambrisa/raw/bits.hpp"
#include "support.hpp"
#include "encoders.hpp"

namespace ambrisa::raw {
namespace {

using namespace test;
using ByteVec = std::vector<std::uint8_t>;
using Samples = std::vector<std::uint16_t>;

// The encoder returns the bytes together with the samples they stand for, so a wrong column, row
// or raw-value width in the decoder shows up as a differing sample.
TEST(Radc, RawValueCodesGiveTheirSamples) {
  struct Case {
    std::size_t width, height;
    std::uint8_t cbpp;
  };
  // The odd width 769 is accepted because integer division makes its half 384, which is even. A
  // width of 10 has the odd half 5 and is refused in FaultsEndInErrors.
  for (const Case c : {Case{8, 4, 3}, Case{16, 6, 2}, Case{769, 9, 3}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const auto stream = raw_value_stream(c.width, c.height, c.cbpp, static_cast<unsigned>(c.width));
    auto out = decode_radc(padded(stream.bytes), c.width, c.height, c.cbpp, false);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->initialized);
    EXPECT_EQ(out->data, stream.expected);
  }
}


TEST(Radc, RunsOfPredictionAcrossGroups) {
  for (const std::size_t width : {8, 40, 68}) {
    SCOPED_TRACE(width);
    // The stream holds two groups while only 6 rows are asked for, so decoding must stop part way
    // through the second one. The QuickTake test below takes 8 rows from the same kind of stream.
    auto out = decode_radc(padded(flat_stream(width, 2)), width, 6, 3, false);
    ASSERT_TRUE(out) << out.error().message();
    // Prediction alone leaves each sample at 2048; the expected image is that flat value passed
    // through the same tone mapping, since the decoder returns samples after the curve.
    EXPECT_EQ(out->data, tone_mapped(Samples(width * 6, 2048), width));
  }
}

TEST(Radc, FaultsEndInErrors) {
  const auto good = padded(raw_value_stream(8, 8, 3, 1).bytes);
  ByteVec zero_gain = good;
  // The mask clears the top six bits of the first byte and keeps the low two, so the rest of the
  // stream is unchanged and the gain is the sole fault.
  zero_gain[0] &= 0x03;  // the first plane's gain becomes 0
  struct Case {
    const char* name;
    ByteVec bytes;
    std::size_t width;
    const char* error;
  };
  // Both width cases reuse the 8 x 8 stream and must fail on their shape, not on exhausted bits.
  // Half of 10 is 5, which is odd; half of 772 is 386, which is even, so that case is refused for
  // being too wide although the expected text is the same.
  const Case cases[] = {
      {"stream cut short", ByteVec(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), 8,
       "Can't refill bitpump, buffer exhausted"},
      {"empty stream", {}, 8, "Can't refill bitpump, buffer exhausted"},
      {"a gain of 0", zero_gain, 8, "gain of 0"},
      {"an odd half width", good, 10, "half the width must be even"},
      {"wider than the lines", good, 772, "half the width must be even"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decode_radc(c.bytes, c.width, 8, 3, false);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find(c.error), std::string::npos) << out.error().message();
  }
  // A width of 768 is valid by itself, so this error has to come from the size of the whole image.
  auto huge = decode_radc(good, 768, 60000, 3, false);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("surely there's no such thing"), std::string::npos);
}

TEST(Radc, DummyModeOnlyGivesTheShape) {
  // The same empty input fails as "empty stream" above when the last argument is false, so success
  // here shows that dummy mode reads no bits.
  auto out = decode_radc({}, 640, 480, 3, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 640u);
  EXPECT_EQ(out->height, 480u);
  EXPECT_FALSE(out->initialized);
  EXPECT_TRUE(out->data.empty());
}

TEST(Radc, ArbitraryBytesNeverCrash) {
  // The fixed seed repeats the same 200 inputs on each run. Lengths go from 0 to 399 bytes and the
  // raw-value width alternates between 2 and 3 bits; an error is an accepted result, but a success
  // must hold all 192 samples.
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    ByteVec bytes(random() % 400);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    auto out = decode_radc(bytes, 16, 12, static_cast<std::uint8_t>(2 + i % 2), false);
    if (out) {
      EXPECT_EQ(out->data.size(), 16u * 12u);
    }
  }
}

// The files from dc50_file carry no width or height tags, so raw_width and raw_height supply the
// 16 x 6 shape. They must match the size given to raw_value_stream in the DC50 test.
constexpr std::string_view kCameras = R"(
[[cameras]]
make = "EASTMAN KODAK COMPANY"
model = "KODAK DC50 ZOOM DIGITAL CAMERA"
clean_make = "Kodak"
clean_model = "DC50"
color_pattern = "GRBG"
whitepoint = 16383
raw_width = 16
raw_height = 6
)";

// A DC50 KDC file: the stream at the raw directory's first strip offset,
// with CompressedBitsPerPixel 243/100 marking 2-bit raw values.
ByteVec dc50_file(const ByteVec& stream, bool two_bits) {
  test::TiffBuilder file(false);
  // The strip offset (273) starts as 0 because the stream is appended after the directory; it is
  // patched below. The pattern bytes 1, 0, 2, 1 in 33422 spell GRBG, as in the camera record.
  std::vector<test::TiffBuilder::Tag> tags{file.ascii(271, "EASTMAN KODAK COMPANY"),
                                           file.ascii(272, "KODAK DC50 ZOOM DIGITAL CAMERA"), file.longs(273, {0}),
                                           file.undefined(33422, {1, 0, 2, 1})};
  if (two_bits) {
    // A TIFF rational is two 32-bit numbers, here little-endian 243 and 100. It goes into the file
    // before the directory so that its offset is known when the tag is made.
    const std::size_t at = file.append({243, 0, 0, 0, 100, 0, 0, 0});
    tags.push_back(file.placed(37122, 5, 1, static_cast<std::uint32_t>(at)));
  }
  const std::size_t root = file.ifd(tags);
  file.first_ifd(static_cast<std::uint32_t>(root));
  const std::size_t at = file.append(stream);
  test::patch_u32(file.out, test::value_position(file.out, 273, 0, 4), static_cast<std::uint32_t>(at));
  return file.out;
}

const test::TestCameras kodak_cameras{kCameras};

TEST(Radc, Dc50FilesDecodeWithTheirRawValueBits) {
  for (const bool two_bits : {false, true}) {
    SCOPED_TRACE(two_bits ? "2-bit raw values" : "3-bit raw values");
    const auto stream = raw_value_stream(16, 6, two_bits ? 2 : 3, 5);
    auto image = kodak_cameras.decode(dc50_file(stream.bytes, two_bits), RawFormatKind::Kdc);
    ASSERT_TRUE(image) << error_text(image);
    EXPECT_EQ(image->width, 16u);
    EXPECT_EQ(image->height, 6u);
    EXPECT_EQ(test::samples_of(*image), stream.expected);
    EXPECT_EQ(image->white_level.levels, std::vector<std::uint32_t>{16383});
  }
  const auto stream = raw_value_stream(16, 6, 3, 5);
  auto bytes = dc50_file(stream.bytes, false);
  // The stream is the last thing in the file, so shortening the file by half the stream's length
  // cuts only codes and leaves the directory whole.
  bytes.resize(bytes.size() - stream.bytes.size() / 2);
  auto cut = kodak_cameras.decode(bytes, RawFormatKind::Kdc);
  // Half the stream: the padding's zero bits run out or give a gain of 0.
  ASSERT_FALSE(cut);
  // The file is still recognised as a DC50, so the failure must be reported as a decoding error
  // and not as an unsupported format.
  EXPECT_FALSE(cut.error().is_unsupported()) << error_text(cut);
}

constexpr std::string_view kQuickTakeCameras = R"(
[[cameras]]
make = "Apple"
model = "QuickTake 150"
clean_make = "Apple"
clean_model = "QuickTake 150"
color_pattern = "RGGB"
whitepoint = 16383
[[cameras]]
make = "Apple"
model = "QuickTake 200"
clean_make = "Apple"
clean_model = "QuickTake 200"
color_pattern = "RGGB"
whitepoint = 16383
)";
const test::TestCameras quicktake_cameras{kQuickTakeCameras};

// "qktn" files: the header's size at 544, the RADC data from 736.
TEST(Radc, QuickTake150And200FilesDecodeTheirRadcData) {
  for (const std::uint8_t byte5 : {0, 1}) {
    ByteVec file(736, 0);
    file[0] = 'q', file[1] = 'k', file[2] = 't', file[3] = 'n', file[5] = byte5;
    // The sizes are 16-bit big-endian numbers with the height first, so setting the low bytes at
    // 545 and 547 gives 8 and 40.
    file[545] = 8;   // height
    file[547] = 40;  // width
    const ByteVec stream = flat_stream(40, 2);
    file.insert(file.end(), stream.begin(), stream.end());
    const RawSource source{file};
    auto decoder = select_raw_decoder(quicktake_cameras(), source);
    ASSERT_TRUE(decoder) << decoder.error().text();
    // Byte 5 alone tells the two models apart, and both need a record in kQuickTakeCameras.
    EXPECT_EQ((*decoder)->decode_metadata(source, {})->model, byte5 ? "QuickTake 200" : "QuickTake 150");
    auto image = (*decoder)->decode_raw_image(source, {}, false);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->width, 40u);
    EXPECT_EQ(image->height, 8u);
    EXPECT_EQ(test::samples_of(*image), tone_mapped(Samples(40 * 8, 2048), 40));
  }
}

}  // namespace
}  // namespace ambrisa::raw

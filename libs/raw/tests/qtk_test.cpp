// QuickTake files built by the shared encoder: the fixed header, then the QuickTake 100
// coder's bits.
#include <gtest/gtest.h>

#include <cmath>

#include "../src/decoders/decoders.hpp"
#include "../src/decompress/quicktake.hpp"
#include "support.hpp"
#include "encoders.hpp"

namespace ambrisa::raw {
namespace {

using namespace test;

constexpr std::string_view kCameras = R"(
[[cameras]]
make = "Apple"
model = "QuickTake 100"
clean_make = "Apple"
clean_model = "QuickTake 100"
color_pattern = "RGGB"
whitepoint = 1023
)";

const TestCameras cameras{kCameras};


RawResult<RawImage> decode(const ByteVec& file) {
  const RawSource source{file};
  auto decoder = select_raw_decoder(cameras(), source);
  if (!decoder) return std::unexpected(decoder.error());
  return (*decoder)->decode_raw_image(source, {}, false);
}

// Zero bits give every green the step -89 and every red and blue the first
// step of its row: from the border's 128 the first green is 39 and the red
// beside it 3 after sharpening (40 and 2 through the curve); everything
// after falls to 0, which the curve keeps at 0.
std::vector<std::uint16_t> zero_bits_image(std::size_t width, std::size_t height) {
  std::vector<std::uint16_t> image(width * height, 0);
  image[0] = 40;
  image[1] = 2;
  return image;
}

TEST(QuickTake, ZeroBitsGiveABlackImageInTheHeadersOrientation) {
  struct Case {
    Header header;
    std::size_t width, height;
    std::uint8_t orientation;
  };
  const Case cases[] = {
      {{640, 480, 0, 0}, 640, 480, 0},
      {{480, 640, 0, 0x01}, 640, 480, 5},     // turned a quarter clockwise
      {{480, 640, 30, 0x03}, 640, 480, 7},    // both low bits: the other way
      {{480, 640, 30, 0xFE}, 640, 480, 5},
      {{100, 20, 0, 0}, 100, 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.header.width) + " x " + std::to_string(c.header.height));
    const std::size_t bits = c.width * c.height / 2 * 4 + c.width * c.height / 2 * 2;
    auto image = decode(quicktake_100_file(c.header, ByteVec(bits / 8, 0)));
    ASSERT_TRUE(image) << test::error_text(image);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->orientation, std::optional<std::uint8_t>(c.orientation));
    EXPECT_EQ(test::samples_of(*image), zero_bits_image(c.width, c.height));
    EXPECT_TRUE(std::isnan(image->wb_coeffs[0]));
  }
}

TEST(QuickTake, AHintOf30MovesTheDataTwoBytesOn) {
  Header h{64, 16, 30, 0};
  ByteVec data(64 * 16 * 3 / 8, 0);
  auto file = quicktake_100_file(h, data);
  file[736] = file[737] = 0xFF;  // header bytes, not codes
  auto image = decode(file);
  ASSERT_TRUE(image) << test::error_text(image);
  EXPECT_EQ(test::samples_of(*image), zero_bits_image(64, 16));
  h.hint = 0;
  auto moved = quicktake_100_file(h, data);
  moved[736] = moved[737] = 0xFF;  // now the first codes: greens of +89
  auto other = decode(moved);
  ASSERT_TRUE(other) << test::error_text(other);
  EXPECT_NE(test::samples_of(*other), zero_bits_image(64, 16));
}

TEST(QuickTake, FaultsEndInErrors) {
  struct Case {
    const char* name;
    ByteVec file;
    const char* error;
  };
  const ByteVec data(640 * 480 * 3 / 8, 0);
  const Case cases[] = {
      {"square", quicktake_100_file({480, 480, 0, 0}, data), "must be wider than high"},
      {"too wide", quicktake_100_file({642, 400, 0, 0}, data), "at most 640 x 480"},
      {"no codes", quicktake_100_file({640, 480, 0, 0}, {}), "Can't refill bitpump, buffer exhausted"},
      {"half the codes", quicktake_100_file({640, 480, 0, 0}, ByteVec(data.size() / 2, 0)),
       "Can't refill bitpump, buffer exhausted"},
      {"short header", ByteVec{'q', 'k', 't', 'k', 0, 0}, "subview(): Offset 544+16 is behind EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode(c.file);
    ASSERT_FALSE(image);
    EXPECT_NE(test::error_text(image).find(c.error), std::string::npos) << test::error_text(image);
  }
  auto dummy = decode_quicktake_100({}, 640, 480, true);
  ASSERT_TRUE(dummy);
  EXPECT_FALSE(dummy->initialized);
}

TEST(QuickTake, SignaturesNameTheModel) {
  const ByteVec other{'q', 'k', 't', 'x', 0, 0};
  auto refused = new_qtk_decoder(RawSource{other}, cameras());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("Unable to use QTK decoder on file with signature: '[113, 107, 116, 120]'"),
            std::string::npos)
      << refused.error().text();
  // Without a record of the model the camera lookup answers.
  const ByteVec qktn{'q', 'k', 't', 'n', 0, 1};
  auto unknown = new_qtk_decoder(RawSource{qktn}, cameras());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find("QuickTake 200"), std::string::npos) << unknown.error().text();
  auto known = new_qtk_decoder(RawSource{quicktake_100_file({}, {})}, cameras());
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ((*known)->decode_metadata(RawSource{ByteVec{}}, {})->model, "QuickTake 100");
}

}  // namespace
}  // namespace ambrisa::raw

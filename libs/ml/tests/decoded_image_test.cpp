/*
 * Checks that image files and byte buffers decode to 8-bit RGB, using pictures that the vips
 * command line tool writes during the test. Each test builds a small picture step by step in vips'
 * own .v format, exports it and compares size and pixels with values known in advance. The last
 * test covers refusals: the memory limit, unknown or wrong extensions, cut data and absent files.
 * The vips steps depend on each other's output files, so their order must stay.
 */
#include "ambrisa/ml/decoded_image.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ambrisa::ml::decode_image_bytes;
using ambrisa::ml::decode_image_file;

// Owns one temporary folder per test, created in SetUp and removed with all its pictures in
// TearDown.
class DecodedImage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel processes out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("ambrisa-decode-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string p(const std::string& name) const { return (dir_ / name).string(); }

  // Runs the real vips command line tool with the given arguments.
  static void vips(const std::string& arguments) {
    const std::string line = "vips " + arguments + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  static std::vector<std::uint8_t> read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The two iterators select the vector's range constructor, so the braces copy the whole
    // stream. A file that cannot be opened gives an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

TEST_F(DecodedImage, FormatsDecodeToRgbWithTheirPixels) {
  // A 4x3 picture: black everywhere but the pixel (2,1), which is pure red.
  vips("black " + p("black.v") + " 4 3 --bands 3");
  // draw_rect changes black.v in place: colour 255 0 0, left 2, top 1, width 1, height 1. The copy
  // below then tags the result as sRGB.
  vips("draw_rect " + p("black.v") + " '255 0 0' 2 1 1 1 --fill");
  vips("copy " + p("black.v") + " " + p("dot.v") + " --interpretation srgb");
  struct Case {
    const char* file;
    const char* options;
    int tolerance;
  };
  // The lossless formats must match exactly. JPEG blurs a lone red pixel into its surroundings, so
  // 60 levels are allowed: red may fall to 195 and black may rise to 60.
  for (const Case& c : {Case{"dot.png", "", 0}, Case{"dot.webp", "[lossless]", 0},
                        Case{"dot.tif", "", 0}, Case{"dot.jpg", "[Q=100]", 60}}) {
    SCOPED_TRACE(c.file);
    // vips reads save options from brackets after the output name, as in dot.webp[lossless].
    vips("copy " + p("dot.v") + " " + p(c.file) + c.options);
    auto image = decode_image_file(dir_ / c.file);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, 4u);
    EXPECT_EQ(image->height, 3u);
    ASSERT_EQ(image->pixels.size(), 4u * 3u * 3u);
    EXPECT_NEAR(image->at(2, 1, 0), 255, c.tolerance);
    EXPECT_NEAR(image->at(2, 1, 1), 0, c.tolerance);
    EXPECT_NEAR(image->at(0, 0, 0), 0, c.tolerance);
    // The byte decoder gets no file name, so it must find the format from the content and still
    // reach the same pixels.
    auto from_bytes = decode_image_bytes(read(dir_ / c.file));
    ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error();
    EXPECT_EQ(from_bytes->pixels, image->pixels);
  }
}

TEST_F(DecodedImage, GreyAlphaAndSixteenBitBecomeEightBitRgb) {
  vips("black " + p("g0.v") + " 5 2");
  // Computes 0 * 1 + 128 for each pixel, a flat grey of 128. The single band must be repeated into
  // all three channels when decoded.
  vips("linear " + p("g0.v") + " " + p("g1.v") + " 1 128 --uchar");
  vips("copy " + p("g1.v") + " " + p("grey.png"));
  auto grey = decode_image_file(dir_ / "grey.png");
  ASSERT_TRUE(grey.has_value()) << grey.error();
  ASSERT_EQ(grey->pixels.size(), 5u * 2u * 3u);
  EXPECT_EQ(grey->at(4, 1, 0), 128);
  EXPECT_EQ(grey->at(4, 1, 2), 128);

  // Four bands go in and three must come out: 27 bytes for 3x3 pixels, where a kept alpha would
  // give 36.
  vips("black " + p("a0.v") + " 3 3 --bands 4");
  vips("copy " + p("a0.v") + " " + p("a1.v") + " --interpretation srgb");
  vips("copy " + p("a1.v") + " " + p("rgba.png"));
  auto rgba = decode_image_file(dir_ / "rgba.png");
  ASSERT_TRUE(rgba.has_value()) << rgba.error();
  EXPECT_EQ(rgba->pixels.size(), 3u * 3u * 3u);

  vips("black " + p("d0.v") + " 2 2 --bands 3");
  vips("linear " + p("d0.v") + " " + p("d1.v") + " 1 65535");
  // linear yields floating point, so the value 65535 is cast to 16 bits and tagged rgb16 before
  // export. Full scale at 16 bits must become full scale at 8 bits, 255.
  vips("cast " + p("d1.v") + " " + p("d2.v") + " ushort");
  vips("copy " + p("d2.v") + " " + p("d3.v") + " --interpretation rgb16");
  vips("copy " + p("d3.v") + " " + p("deep.png"));
  auto deep = decode_image_file(dir_ / "deep.png");
  ASSERT_TRUE(deep.has_value()) << deep.error();
  EXPECT_EQ(deep->at(1, 1, 1), 255);
}

TEST_F(DecodedImage, RefusalsCarryTheirCause) {
  vips("black " + p("b0.v") + " 100 100 --bands 3");
  vips("copy " + p("b0.v") + " " + p("big.png"));
  // The decoded picture needs 100 * 100 * 3 = 30000 bytes. A limit of 29999 refuses it and a limit
  // of exactly 30000 lets it through, so the limit is inclusive.
  auto limited = decode_image_file(dir_ / "big.png", 100 * 100 * 3 - 1);
  ASSERT_FALSE(limited.has_value());
  EXPECT_NE(limited.error().find("exceeds the decoding memory limit"), std::string::npos);
  EXPECT_TRUE(decode_image_file(dir_ / "big.png", 100 * 100 * 3).has_value());

  // The content is still a valid PNG, so this refusal shows that decode_image_file chooses the
  // decoder by extension.
  fs::copy_file(dir_ / "big.png", dir_ / "big.bin");
  auto unknown = decode_image_file(dir_ / "big.bin");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().find("could not be determined"), std::string::npos);

  // A PNG named .jpg goes to the JPEG decoder, which refuses it.
  fs::copy_file(dir_ / "big.png", dir_ / "big.jpg");
  EXPECT_FALSE(decode_image_file(dir_ / "big.jpg").has_value());

  // Half of a noisy picture's file: rows are missing, not just the trailer.
  vips("gaussnoise " + p("n0.v") + " 64 64");
  // gaussnoise produces floating point, which PNG cannot store, hence the cast to 8 bits.
  vips("cast " + p("n0.v") + " " + p("n1.v") + " uchar");
  vips("copy " + p("n1.v") + " " + p("noise.png"));
  auto truncated = read(dir_ / "noise.png");
  // The whole file decodes first, so the failure after the cut can only come from the absent half.
  ASSERT_TRUE(decode_image_bytes(truncated).has_value());
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(decode_image_bytes(truncated).has_value());
  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'g'};
  EXPECT_FALSE(decode_image_bytes(garbage).has_value());
  EXPECT_FALSE(decode_image_bytes({}).has_value());
  EXPECT_FALSE(decode_image_file(dir_ / "missing.png").has_value());
}

}  // namespace

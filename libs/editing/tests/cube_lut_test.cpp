/*
 * Checks the reader for .cube colour tables: what it accepts, the exact words of each refusal, and
 * the largest size. Keywords come first and the samples follow, with those of an optional
 * one-dimensional shaper before those of the cube. The sizes fix how many samples must follow.
 */
#include <gtest/gtest.h>

#include <string>

#include "ambrisa/editing/cube_lut.hpp"

namespace ambrisa::editing {
namespace {

// The eight corners of a cube of size 2, with the first channel changing fastest. Each line is six
// characters long.
const std::string lattice = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

TEST(CubeLut, ReadsTheLatticeWithItsKeywords) {
  // Combines a byte order mark, CRLF line ends, a comment, a blank line, an exponent, a plus sign
  // and a last line without an end.
  const std::string text =
      "\xEF\xBB\xBF# made by hand\r\nTITLE \"Warm look\"\r\n\r\nDOMAIN_MIN 0 0 0\r\n"
      "DOMAIN_MAX 1 1 1.5\r\nLUT_3D_SIZE 2\r\n"
      "0.00000000 0.00000000 0.00000000\r\n1 0 0\r\n0 1 0\r\n1 1 0\r\n0 0 1\r\n1 0 1\r\n0 1 1\r\n"
      "1e0 +1 0.99999994";
  const auto lut = parse_cube_lut(text);
  ASSERT_TRUE(lut) << lut.error().text();
  EXPECT_EQ(lut->title, "Warm look");
  EXPECT_EQ(lut->size, 2u);
  ASSERT_EQ(lut->table.size(), 8u);
  EXPECT_EQ(lut->table[1], (Float3{1, 0, 0}));
  // The closest float below 1, which must not be rounded up to 1 in reading.
  EXPECT_EQ(lut->table[7], (Float3{1, 1, 0.99999994f}));
  EXPECT_EQ(lut->domain_max, (Float3{1, 1, 1.5f}));
  EXPECT_TRUE(lut->shaper.empty());
}

TEST(CubeLut, ShaperSamplesComeFirst) {
  // Ten samples follow: the first two fill the shaper and the other eight the cube.
  const auto lut =
      parse_cube_lut("LUT_1D_SIZE 2\nLUT_3D_SIZE 2\nLUT_3D_INPUT_RANGE 0 4\n0 0 0\n0.5 0.5 0.5\n" + lattice);
  ASSERT_TRUE(lut) << lut.error().text();
  ASSERT_EQ(lut->shaper.size(), 2u);
  EXPECT_EQ(lut->shaper[1], (Float3{0.5f, 0.5f, 0.5f}));
  ASSERT_EQ(lut->table.size(), 8u);
  EXPECT_EQ(lut->table[0], (Float3{0, 0, 0}));
  EXPECT_EQ(lut->input_range, (Float2{0, 4}));
}

TEST(CubeLut, Refusals) {
  // Line numbers start at 1. Problems of the text as a whole, such as a missing size or a wrong
  // sample count, name no line. Cutting six characters removes the first sample, leaving 7 of 8.
  // 1e40 is a valid number but too large for a float. A line starting with "nan" is taken for a
  // keyword, not a sample.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the text has no LUT_3D_SIZE"},
      {"# only a comment\n", "the text has no LUT_3D_SIZE"},
      {"LUT_3D_SIZE 1\n0 0 0\n", "line 1: LUT_3D_SIZE must be an integer from 2 to 65"},
      {"LUT_3D_SIZE 66\n", "line 1: LUT_3D_SIZE must be an integer from 2 to 65"},
      {"LUT_3D_SIZE 2.0\n", "line 1: LUT_3D_SIZE must be an integer from 2 to 65"},
      {"LUT_1D_SIZE 65537\n", "line 1: LUT_1D_SIZE must be an integer from 2 to 65536"},
      {"LUT_3D_SIZE 2\n" + lattice.substr(6), "the table holds 7 samples where 8 are expected"},
      {"LUT_3D_SIZE 2\n" + lattice + "1 1 1\n", "the table holds more than the 8 samples its sizes give"},
      {"LUT_3D_SIZE 2\n0 0\n", "line 2: a sample needs three numbers"},
      {"LUT_3D_SIZE 2\n0 0 1e40\n", "line 2: '1e40' is not a finite number"},
      {"LUT_3D_SIZE 2\n0 x 0\n", "line 2: 'x' is not a finite number"},
      {"LUT_3D_SIZE 2\nnan 0 0\n", "line 2: unknown keyword nan"},
      {"0 0 0\nLUT_3D_SIZE 2\n", "line 1: samples come before LUT_3D_SIZE"},
      {"LUT_3D_SIZE 2\n0 0 0\nDOMAIN_MIN 0 0 0\n", "line 3: DOMAIN_MIN comes after the samples"},
      {"LUT_3D_SIZE 2\nLUT_3D_SIZE 2\n", "line 2: LUT_3D_SIZE is given twice"},
      {"DOMAIN_MIN 0 0\n", "line 1: DOMAIN_MIN needs 3 numbers"},
      {"DOMAIN_MIN 0 1 0\nDOMAIN_MAX 1 1 1\nLUT_3D_SIZE 2\n" + lattice,
       "DOMAIN_MIN must be below DOMAIN_MAX on every channel"},
      {"LUT_3D_INPUT_RANGE 1 0\n", "line 1: LUT_3D_INPUT_RANGE needs its minimum below its maximum"},
      {"LUT_3D_SIZE 2\nLUT_4D_SIZE 2\n", "line 2: unknown keyword LUT_4D_SIZE"},
  };
  for (const auto& [text, detail] : cases) {
    const auto lut = parse_cube_lut(text);
    ASSERT_FALSE(lut) << text;
    EXPECT_EQ(lut.error().text(), "invalid .cube LUT: " + detail) << text;
  }
}

TEST(CubeLut, TheLargestLatticeReads) {
  std::string text = "LUT_3D_SIZE 65\n";
  // 65 is the upper limit and still allowed, giving 65 * 65 * 65 = 274,625 samples.
  for (int i = 0; i < 65 * 65 * 65; ++i) text += "0.50000000 0.25000000 1.00000000\n";
  const auto lut = parse_cube_lut(text);
  ASSERT_TRUE(lut) << lut.error().text();
  EXPECT_EQ(lut->table.size(), 274'625u);
}

}  // namespace
}  // namespace ambrisa::editing

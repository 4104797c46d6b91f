/*
 * Checks the pseudo-inverse of a matrix with four XYZ rows, and the bounded 3x3 inverse. The
 * pseudo-inverse is judged by its algebra instead of stored numbers: its product with the
 * normalised rows must be the identity, and equal rows must get equal columns. Other cases pin the
 * inputs for which either function must return nothing.
 */
#include "ambrisa/render/four_channel_matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ambrisa::render {
namespace {

// Rows of XYZ coefficients: channels that see exactly the sRGB red, green
// and blue primaries (the rows of the XYZ-to-sRGB matrix), plus a fourth.
std::array<float, 12> rows(std::array<float, 3> fourth) {
  return {3.2404542f,  -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f, 0.0415560f,
          0.0556434f,  -0.2040259f, 1.0572252f,  fourth[0],   fourth[1],  fourth[2]};
}

TEST(FourChannelPseudoInverse, IsALeftInverseOfTheNormalisedRows) {
  const auto input = rows({0.5f, 0.6f, 0.4f});
  auto p = four_channel_pseudo_inverse(input);
  ASSERT_TRUE(p.has_value());
  // Rebuild the normalised rows and check P N = I.
  float n[4][3];
  for (int k = 0; k < 4; ++k) {
    const float x0 = input[k * 3], x1 = input[k * 3 + 1], x2 = input[k * 3 + 2];
    // Multiplies the row by the sRGB-to-XYZ matrix, which turns XYZ coefficients into linear sRGB
    // ones; row 0 becomes about (1, 0, 0). Dividing by the sum below makes each channel answer 1
    // to white.
    const float t[3] = {0.4124564f * x0 + 0.2126729f * x1 + 0.0193339f * x2,
                        0.3575761f * x0 + 0.7151522f * x1 + 0.119192f * x2,
                        0.1804375f * x0 + 0.072175f * x1 + 0.9503041f * x2};
    for (int j = 0; j < 3; ++j) n[k][j] = t[j] / (t[0] + t[1] + t[2]);
  }
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      float v = 0;
      // The result is three rows of four, stored row by row, hence the stride of 4.
      for (int k = 0; k < 4; ++k) v += (*p)[r * 4 + k] * n[k][c];
      EXPECT_NEAR(v, r == c ? 1.0f : 0.0f, 1e-4f) << r << "," << c;
    }
  }
}

TEST(FourChannelPseudoInverse, ACopiedFourthRowSharesTheFirstColumn) {
  auto p = four_channel_pseudo_inverse(rows({3.2404542f, -1.5371385f, -0.4985314f}));
  ASSERT_TRUE(p.has_value());
  for (int r = 0; r < 3; ++r) EXPECT_NEAR((*p)[r * 4], (*p)[r * 4 + 3], 1e-6f);
}

TEST(FourChannelPseudoInverse, UnusableMatricesGiveNothing) {
  std::array<float, 12> same{};
  for (int k = 0; k < 4; ++k) same[k * 3] = 1, same[k * 3 + 1] = 0.5f, same[k * 3 + 2] = 0.2f;
  // In turn: a fourth row whose sum is zero and cannot be normalised, four equal rows of rank 1,
  // and a NaN.
  const std::array<float, 12> cases[] = {rows({0, 0, 0}), same, rows({NAN, 0, 1})};
  for (const auto& c : cases) EXPECT_FALSE(four_channel_pseudo_inverse(c).has_value());
}

TEST(InvertMatrix3Bounded, RefusesNearSingularAndLargeInverses) {
  EXPECT_FALSE(invert_matrix3_bounded({1, 0, 0, 0, 1, 0, 0, 0, 0.00005f}).has_value());
  // The determinant, 0.02, is far larger than in the case above, so this one pins the limit on the
  // inverse's entries.
  EXPECT_FALSE(invert_matrix3_bounded({0.02f, 0, 0, 0, 1, 0, 0, 0, 1}).has_value());  // inverse entry 50
  auto ok = invert_matrix3_bounded({2, 0, 0, 0, 4, 0, 0, 0, 0.5f});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0], 0.5f);
  EXPECT_EQ((*ok)[4], 0.25f);
  EXPECT_EQ((*ok)[8], 2.0f);
}

}  // namespace
}  // namespace ambrisa::render

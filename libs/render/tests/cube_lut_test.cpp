#include "ambrisa/render/cube_lut.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ambrisa::render {
namespace {

float decode(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

// table(r, g, b) = scale * lattice position, in the encoded domain.
CubeLut scaled_identity(std::uint32_t size, float scale) {
  CubeLut lut;
  lut.size = size;
  const float n = static_cast<float>(size - 1);
  for (std::uint32_t b = 0; b < size; ++b)
    for (std::uint32_t g = 0; g < size; ++g)
      for (std::uint32_t r = 0; r < size; ++r) lut.table.push_back({scale * r / n, scale * g / n, scale * b / n});
  return lut;
}

TEST(CubeLutCpu, HeadroomCarriesValuesAboveOneThroughTheTable) {
  // (2, 1, 0.5) goes through the table as (1, 0.5, 0.25) and comes back times 2.
  std::vector<float> pixel = {2.0f, 1.0f, 0.5f, 0.75f};
  ASSERT_TRUE(apply_cube_lut_cpu(pixel, scaled_identity(2, 1.0f), 1.0f));
  EXPECT_NEAR(pixel[0], 2.0f, 1e-5f);
  EXPECT_NEAR(pixel[1], 1.0f, 1e-5f);
  EXPECT_NEAR(pixel[2], 0.5f, 1e-5f);
  EXPECT_EQ(pixel[3], 0.75f);

  // Halving the encoded value of the headroom-scaled 1.0: decode(0.5) * 2.
  pixel = {2.0f, 0.0f, 0.0f, 1.0f};
  ASSERT_TRUE(apply_cube_lut_cpu(pixel, scaled_identity(2, 0.5f), 1.0f));
  EXPECT_NEAR(pixel[0], decode(0.5f) * 2.0f, 1e-6f);
  EXPECT_NEAR(pixel[0], 0.428079f, 1e-5f);
  EXPECT_EQ(pixel[1], 0.0f);
}

TEST(CubeLutCpu, StrengthBlendsLinearly) {
  const std::vector<float> input = {0.6f, 0.3f, 0.1f, 1.0f};
  const CubeLut lut = scaled_identity(3, 0.5f);
  std::vector<float> full = input, half = input, none = input;
  ASSERT_TRUE(apply_cube_lut_cpu(full, lut, 1.0f));
  ASSERT_TRUE(apply_cube_lut_cpu(half, lut, 0.5f));
  ASSERT_TRUE(apply_cube_lut_cpu(none, lut, 0.0f));
  EXPECT_EQ(none, input);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(half[c], 0.5f * (input[c] + full[c]), 1e-6f);
}

TEST(CubeLutCpu, ValuesOutsideTheDomainTakeTheEdgeEntries) {
  CubeLut lut = scaled_identity(2, 1.0f);
  lut.domain_min = {0.25f, 0.25f, 0.25f};
  lut.domain_max = {0.75f, 0.75f, 0.75f};
  // Encoded 1.0 is above the domain: the top entry (1); encoded 0 below it: the bottom entry (0).
  const Rgb high = sample_cube_lut(lut, {1.0f, 0.0f, 0.5f});
  EXPECT_EQ(high.r, 1.0f);
  EXPECT_EQ(high.g, 0.0f);
  EXPECT_NEAR(high.b, 0.5f, 1e-6f);
}

TEST(CubeLutCpu, ExactlyOneUsesTheLastCellWithFractionOne) {
  const Rgb top = sample_cube_lut(scaled_identity(2, 1.0f), {1.0f, 1.0f, 1.0f});
  EXPECT_EQ(top.r, 1.0f);
  EXPECT_EQ(top.g, 1.0f);
  EXPECT_EQ(top.b, 1.0f);
}

TEST(CubeLutCpu, ATwoEntryShaperMapsAlongAStraightLine) {
  CubeLut lut = scaled_identity(2, 1.0f);
  lut.shaper = CubeLutShaper{{{0.2f, 0.0f, 1.0f}, {0.6f, 1.0f, 0.0f}}, {0, 0, 0}, {1, 1, 1}};
  const Rgb out = sample_cube_lut(lut, {0.5f, 0.25f, 0.75f});
  EXPECT_NEAR(out.r, 0.2f + 0.4f * 0.5f, 1e-6f);
  EXPECT_NEAR(out.g, 0.25f, 1e-6f);
  EXPECT_NEAR(out.b, 1.0f - 0.75f, 1e-6f);
}

TEST(CubeLutCpu, TablesThatCannotBeSampledChangeNothing) {
  CubeLut one = scaled_identity(2, 1.0f);
  one.size = 1;
  one.table.resize(1);
  CubeLut short_table = scaled_identity(3, 1.0f);
  short_table.table.pop_back();
  CubeLut short_shaper = scaled_identity(2, 1.0f);
  short_shaper.shaper = CubeLutShaper{{{0, 0, 0}}, {0, 0, 0}, {1, 1, 1}};
  for (const CubeLut& lut : {one, short_table, short_shaper}) {
    std::vector<float> pixel = {0.3f, 0.2f, 0.1f, 1.0f};
    EXPECT_FALSE(apply_cube_lut_cpu(pixel, lut, 1.0f));
    EXPECT_EQ(pixel, (std::vector<float>{0.3f, 0.2f, 0.1f, 1.0f}));
  }
}

}  // namespace
}  // namespace ambrisa::render

// The diffusion schedulers' arithmetic on hand-computed values: the
// multistep combinations, the Euler scalings, the leading timesteps and the
// half-precision conversions at their edges.
#include "ambrisa/ml/diffusion_scheduler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ambrisa::ml {
namespace {

using V = std::vector<float>;

TEST(DiffusionScheduler, MultistepCombinations) {
  EXPECT_EQ(multistep_average(V{1}, V{3}), V{2});
  EXPECT_EQ(multistep_order2(V{2}, V{4}), V{1});
  EXPECT_EQ(multistep_order2(V{1}, V{1}), V{1});
  EXPECT_EQ(multistep_order3(V{1}, V{1}, V{1}), V{1});
  EXPECT_EQ(multistep_order4(V{1}, V{1}, V{1}, V{1}), V{1}) << "the coefficients sum to 24";
  EXPECT_EQ(multistep_order3(V{2}, V{0}, V{0}), V{23.0F * 2 / 12});
  EXPECT_EQ(multistep_order4(V{0}, V{0}, V{0}, V{24}), V{-9});
  // The common length, and an empty input.
  EXPECT_EQ(multistep_order2(V{1, 1, 1, 1, 1}, V{1, 1, 1}).size(), 3U);
  EXPECT_TRUE(multistep_average(V{}, V{1}).empty());
  // A NaN stays at its own position.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const V out = multistep_order4(V{1, nan, 1}, V{1, 1, 1}, V{1, 1, 1}, V{1, 1, 1});
  EXPECT_EQ(out[0], 1.0F);
  EXPECT_TRUE(std::isnan(out[1]));
  EXPECT_EQ(out[2], 1.0F);
}

TEST(DiffusionScheduler, EulerScalingsAndTimesteps) {
  EXPECT_EQ(scale_model_input(V{3, -2}, 0.0F), (V{3, -2})) << "sigma 0 keeps the sample";
  EXPECT_EQ(scale_model_input(V{2}, 1.0F), V{2.0F / std::sqrt(2.0F)});
  EXPECT_EQ(add_scaled(V{1, 2, 9}, V{2, 4}, 0.5F), (V{2, 4}));
  EXPECT_EQ(scale_values(V{1, -3}, 0.18215F), (V{0.18215F, -3 * 0.18215F}));

  EXPECT_EQ(leading_timesteps(0, 4, 250, 1), (std::vector<std::uint64_t>{1, 251, 501, 751}));
  const auto hundred = leading_timesteps(0, 100, 10, 1);
  ASSERT_EQ(hundred.size(), 100U);
  EXPECT_EQ(hundred.front(), 1U);
  EXPECT_EQ(hundred.back(), 991U);
  EXPECT_EQ(leading_timesteps(0, 3, 500, 1), (std::vector<std::uint64_t>{1, 501, 999}));
  EXPECT_EQ(leading_timesteps(1, 2, UINT64_MAX, 1), (std::vector<std::uint64_t>{999})) << "past the range is past 999";
  EXPECT_TRUE(leading_timesteps(0, 0, 10, 1).empty());
}

TEST(DiffusionScheduler, HalfPrecisionRoundsToNearestEven) {
  const struct {
    float value;
    std::uint16_t bits;
  } cases[] = {
      {0.0F, 0x0000},
      {-0.0F, 0x8000},
      {1.0F, 0x3C00},
      {-2.0F, 0xC000},
      {65504.0F, 0x7BFF},                       // the largest half
      {65520.0F, 0x7C00},                       // halfway to the next: ties to even overflows
      {1e10F, 0x7C00},
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {1.0F + 1.0F / 2048, 0x3C00},             // a tie between 1 and its successor: even 1
      {1.0F + 3.0F / 2048, 0x3C02},             // a tie: up to the even one
      {1.0F + 1.0F / 2048 + 1.0F / 65536, 0x3C01},
      {std::ldexp(1.0F, -14), 0x0400},          // the smallest normal
      {std::ldexp(1.0F, -24), 0x0001},          // the smallest subnormal
      {std::ldexp(1.0F, -25), 0x0000},          // half of it: a tie to even zero
      {std::ldexp(1.5F, -25), 0x0001},
      {std::ldexp(3.0F, -25), 0x0002},          // 1.5 units: a tie to even 2
      {std::ldexp(1.0F, -30), 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_to_half(c.value), c.bits) << c.value;
    if (c.bits != 0x7C00 || std::isinf(c.value)) {
      const float back = half_to_float(c.bits);
      EXPECT_EQ(float_to_half(back), c.bits) << "round trip of " << c.bits;
    }
  }
  EXPECT_EQ(half_to_float(0x3C00), 1.0F);
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0F, -24));
  EXPECT_EQ(half_to_float(0x7BFF), 65504.0F);
  EXPECT_TRUE(std::isnan(half_to_float(float_to_half(std::numeric_limits<float>::quiet_NaN()))));
  EXPECT_EQ(halves_to_floats(floats_to_halves(V{0.5F, -0.25F, 1024.0F})), (V{0.5F, -0.25F, 1024.0F}));
}

}  // namespace
}  // namespace ambrisa::ml

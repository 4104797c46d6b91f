/*
 * Checks mask weights taken from a hue window or from colour samples, and how components are
 * merged into one mask. The sample weights compare chromaticity, so brightness drops out unless a
 * colour is too dark to have one. The merging test feeds each result into the next call, so the
 * order of its steps matters.
 */
#include "ambrisa/render/color_range.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ambrisa::render {
namespace {

// A fully saturated linear colour of the given hue (degrees).
std::array<float, 3> hue_pixel(float degrees) {
  const float h = degrees / 60.0f;
  // For 48 degrees, h is 0.8, x is 0.8 and the sextant is 0, which gives (1, 0.8, 0).
  const float x = 1.0f - std::abs(std::fmod(h, 2.0f) - 1.0f);
  const int sextant = static_cast<int>(h) % 6;
  const std::array<float, 3> table[6] = {{1, x, 0}, {x, 1, 0}, {0, 1, x}, {0, x, 1}, {x, 0, 1}, {1, 0, x}};
  return table[sextant];
}

TEST(ColorRangeHueWeight, WindowAndFeather) {
  struct Case {
    float hue, centre, width, feather, weight;
  };
  // The feather is a share of the full circle: 0.1 adds 36 degrees beyond the width. With width 30
  // the weight is 1 at 30, 0.5 at 48 and 0 at 66. Hue 350 counts as 10 degrees from centre 0
  // because the distance wraps round.
  const Case cases[] = {
      {350, 0, 30, 0, 1}, {31, 0, 30, 0, 0}, {48, 0, 30, 0.1f, 0.5f}, {30, 0, 30, 0.1f, 1}, {66, 0, 30, 0.1f, 0},
  };
  for (const Case& c : cases) {
    const auto p = hue_pixel(c.hue);
    EXPECT_NEAR(color_range_hue_weight(p.data(), c.centre, c.width, 0, 1, c.feather), c.weight, 1e-4f) << c.hue;
  }
  const float grey[3] = {0.5f, 0.5f, 0.5f};
  EXPECT_EQ(color_range_hue_weight(grey, 0, 30, 0.2f, 1, 0), 0.0f);  // saturation 0 is outside 0.2..1
  EXPECT_EQ(color_range_hue_weight(grey, 0, 30, 0, 1, 0), 1.0f);
}

TEST(ColorRangeSampleWeight, ChromaticityDistance) {
  const std::vector<std::array<float, 3>> grey_sample = {{0.5f, 0.5f, 0.5f}};
  const float grey[3] = {0.3f, 0.3f, 0.3f};
  EXPECT_EQ(color_range_sample_weight(grey, grey_sample, 0), 1.0f);
  const float black[3] = {0, 0, 0.0001f};
  // Too dark for a usable chromaticity, so the weight is 0 even at amount 1; a black sample
  // likewise matches nothing below.
  EXPECT_EQ(color_range_sample_weight(black, grey_sample, 1), 0.0f);
  const std::vector<std::array<float, 3>> black_sample = {{0, 0, 0}};
  EXPECT_EQ(color_range_sample_weight(grey, black_sample, 1), 0.0f);
  // Amount 0: G = 0.15, full up to 0.075, zero from 0.15. Chromaticity of
  // (1 + d, 1, 1) / Y moves by about d in red.
  auto at = [&](float red) {
    const float p[3] = {red, 1, 1};
    return color_range_sample_weight(p, grey_sample, 0);
  };
  EXPECT_EQ(at(1.05f), 1.0f);
  EXPECT_EQ(at(1.3f), 0.0f);
  EXPECT_GT(at(1.12f), 0.0f);
  EXPECT_LT(at(1.12f), 1.0f);
}

TEST(CombineMaskComponent, ModesAndInversion) {
  std::optional<std::vector<float>> mask;
  // Values are clamped before they are inverted: 1.5 counts as 1 and gives 0, -1 counts as 0 and
  // gives 1. With no mask yet, the component becomes the mask.
  EXPECT_EQ(combine_mask_component(mask, {0.2f, 1.5f, -1}, true, MaskCombineMode::Add),
            (std::vector<float>{0.8f, 0, 1}));
  EXPECT_EQ(*mask, (std::vector<float>{0.8f, 0, 1}));
  // Add keeps the larger value, so 0.8 and 0.5 give 0.8. The NaN adds nothing and leaves the 1 in
  // place.
  EXPECT_EQ(combine_mask_component(mask, {0.5f, 0.5f, NAN}, false, MaskCombineMode::Add),
            (std::vector<float>{0.8f, 0.5f, 1}));
  // The component has two values while the mask has three; the result takes the component's
  // length.
  EXPECT_EQ(combine_mask_component(mask, {0.5f, 0.5f}, false, MaskCombineMode::Intersect),
            (std::vector<float>{0.5f, 0.5f}));
  // Subtract is a plain difference, 0.5 - 0.5 = 0; scaling by 1 - 0.5 would leave 0.25.
  EXPECT_EQ(combine_mask_component(mask, *mask, false, MaskCombineMode::Subtract), (std::vector<float>{0, 0}));
  EXPECT_EQ(combine_mask_component(mask, {0.3f, 0.4f}, false, MaskCombineMode::Replace),
            (std::vector<float>{0.3f, 0.4f}));
}

}  // namespace
}  // namespace ambrisa::render

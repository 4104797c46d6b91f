/*
 * Checks the enhancement arithmetic on pixel buffers built in memory, without any files. Most
 * buffers are one flat colour, so the expected suggestion can be worked out by hand, and many
 * cases come in pairs just inside and just outside a threshold. They cover the full analysis, the
 * white balance estimate, the accepted ranges, the sampling grid and the two ways a mask selects
 * pixels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ambrisa/render/auto_enhance.hpp"

namespace ambrisa::render {
namespace {

// Interleaved RGBA, opaque unless told otherwise; the result holds count * 4 floats.
std::vector<float> flat(std::size_t count, float r, float g, float b, float a = 1) {
  std::vector<float> pixels;
  for (std::size_t i = 0; i < count; ++i) pixels.insert(pixels.end(), {r, g, b, a});
  return pixels;
}

TEST(AutoEnhance, EmptyTransparentAndMidGreyImages) {
  // Three floats are less than one RGBA pixel, so there is nothing to analyse. In the next line
  // the pixels exist but have alpha 0 and carry no weight.
  EXPECT_EQ(analyze_current_result(std::vector<float>{0.5f, 0.5f, 0.5f}), AutoEnhanceAnalysis{});
  EXPECT_EQ(analyze_current_result(flat(100, 0.5f, 0.5f, 0.5f, 0)), AutoEnhanceAnalysis{});

  const AutoEnhanceAnalysis grey = analyze_current_result(flat(1000, 0.5f, 0.5f, 0.5f));
  EXPECT_NEAR(grey.exposure_ev, 0.0f, 0.65f * 12.0f / 512);  // within half a histogram bin
  EXPECT_FLOAT_EQ(grey.contrast_percent, -55.0f);
  EXPECT_NEAR(grey.atmosphere_fog, 33.6f, 1e-4f);
  EXPECT_EQ(grey.atmosphere_depth, 0.0f);
  EXPECT_EQ(grey.temperature_delta_kelvin, 0.0f);
  EXPECT_EQ(grey.tint_delta, 0.0f);
  EXPECT_EQ(grey.confidence, 1.0f);
  EXPECT_TRUE(validate_auto_enhance_analysis(grey));
}

TEST(AutoEnhance, ConfidenceAndClippingCaps) {
  // Confidence grows with the number of opaque pixels and is full at 512, so 256 gives one half.
  EXPECT_FLOAT_EQ(analyze_current_result(flat(512, 0.2f, 0.2f, 0.2f)).confidence, 1.0f);
  EXPECT_FLOAT_EQ(analyze_current_result(flat(256, 0.2f, 0.2f, 0.2f)).confidence, 0.5f);

  // A dark image wants about +2 EV; clipped pixels cap it.
  struct Case {
    std::size_t clipped;  // of 1000 pixels
    float cap;
  };
  // Out of 1000 pixels, 5 clipped are 0.5% and already lower the cap to 0.65; 19 are 1.9% and keep
  // it there; 20 are 2% and lower it to 0.25.
  for (const Case& c : {Case{0, 2.0f}, Case{5, 0.65f}, Case{19, 0.65f}, Case{20, 0.25f}}) {
    std::vector<float> pixels = flat(1000 - c.clipped, 0.05f, 0.05f, 0.05f);
    const std::vector<float> bright = flat(c.clipped, 1.0f, 1.0f, 1.0f);
    pixels.insert(pixels.end(), bright.begin(), bright.end());
    const AutoEnhanceAnalysis a = analyze_current_result(pixels);
    EXPECT_LE(a.exposure_ev, c.cap) << c.clipped;
    // The lower bound shows that the result sits close under its cap, so a suggestion that is
    // simply too weak fails as well.
    EXPECT_GE(a.exposure_ev, c.cap - 0.2f) << c.clipped;
  }
}

TEST(AutoEnhance, WhiteBalanceNeedsAWeightOfEightAndReadsTheCast) {
  // Alpha 0.79 over ten pixels is a weight of 7.9: no shift; 0.8 gives 8.
  EXPECT_EQ(white_balance_from_samples(flat(10, 0.4f, 0.5f, 0.6f, 0.79f)), WhiteBalanceEstimate{});
  const WhiteBalanceEstimate blue = white_balance_from_samples(flat(10, 0.4f, 0.5f, 0.6f, 0.8f));
  // Blue exceeds red, 0.6 against 0.4, and the answer is a positive temperature shift. The green
  // sample below has equal red and blue, hence no shift.
  EXPECT_GT(blue.temperature_delta, 0.0f);
  EXPECT_NEAR(blue.weight, 8.0f / 512, 1e-6f);
  const WhiteBalanceEstimate green = white_balance_from_samples(flat(600, 0.4f, 0.6f, 0.4f));
  EXPECT_EQ(green.weight, 1.0f);
  EXPECT_NEAR(green.tint_delta, 100 * (0.4f - 0.6f) / (1.4f / 3), 1e-3f);  // -42.9: a magenta shift
  EXPECT_EQ(green.temperature_delta, 0.0f);
  // Saturated, too dark or too bright pixels are not neutral.
  EXPECT_EQ(white_balance_from_samples(flat(100, 0.9f, 0.3f, 0.3f)), WhiteBalanceEstimate{});
  EXPECT_EQ(white_balance_from_samples(flat(100, 0.03f, 0.03f, 0.05f)), WhiteBalanceEstimate{});
}

TEST(AutoEnhance, AcceptanceAndTheSamplingForms) {
  AutoEnhanceAnalysis a;
  a.atmosphere_fog = 100;
  a.tint_delta = -50;
  EXPECT_TRUE(validate_auto_enhance_analysis(a));
  a.exposure_ev = 2.01f;
  EXPECT_FALSE(validate_auto_enhance_analysis(a));
  // NaN needs its own case because comparisons with it are false, so a test written as "outside
  // the range" would let it through.
  a.exposure_ev = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(validate_auto_enhance_analysis(a));

  // The step is the smallest that brings the grid within 2 to the 20th samples: 6000 x 4000 is
  // about 22.9 times that, whose square root is 4.8, so 5.
  EXPECT_EQ(auto_enhance_grid_step(1024, 1024), 1u);
  EXPECT_EQ(auto_enhance_grid_step(1048577, 1), 2u);
  EXPECT_EQ(auto_enhance_grid_step(6000, 4000), 5u);

  // Masks: 0.5 selects in the grid form; fewer than 64 samples give no suggestion.
  const std::uint32_t w = 16, h = 8;
  const std::vector<float> pixels = flat(w * h, 0.3f, 0.3f, 0.3f);
  std::vector<float> mask(w * h, 0.5f);
  auto all = analyze_current_mask_result(pixels, w, h, mask);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, analyze_current_result(pixels));
  // Leaves the first 63 samples selected, one below the minimum.
  std::fill(mask.begin() + 63, mask.end(), 0.49f);
  EXPECT_EQ(*analyze_current_mask_result(pixels, w, h, mask), AutoEnhanceAnalysis{});
  mask[0] = 1.5f;
  EXPECT_EQ(analyze_current_mask_result(pixels, w, h, mask).error(), "current-result mask coverage is invalid");
  // 16 x 7 is 112 pixels against buffers made for 128. The mask still contains the 1.5, so this
  // also shows that the sizes are checked before the coverage.
  EXPECT_EQ(analyze_current_mask_result(pixels, w, h - 1, mask).error(),
            "current-result mask dimensions do not match the rendered pixels");

  std::vector<float> region_mask(w * h, 0.0f);
  // Here the threshold is 32/255, about 0.1255, and not 0.5. The pixel at 0.12 is left out, so a
  // single pixel of four floats remains.
  region_mask[5] = 32.0f / 255.0f;
  region_mask[9] = 0.12f;
  EXPECT_EQ(gather_masked_region(pixels, region_mask).size(), 4u);
}

}  // namespace
}  // namespace ambrisa::render

/*
 * Checks the tone equalizer's parameter rules and compares its CPU and GPU forms on generated RGBA
 * float images. The CPU form overwrites the pixels it is given, while the GPU form returns a new
 * vector or an error. The tests therefore keep the source image and use the CPU result as the
 * reference for the GPU one. Simple images with results that can be worked out by hand pin down
 * the values themselves, and the last test fixes which check wins when several apply.
 */
#include "ambrisa/render/tone_equalizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "gpu_context_test.hpp"
#include "test_images.hpp"

namespace ambrisa::render {
namespace {

using gpu::GpuErrorKind;
using ToneEqualizerGpu = testing::GpuContextTest;

// Bands left out of the list are 0: bands({1}) sets only the first, and bands({}) sets none.
// Fields not assigned here keep the defaults of ToneEqualizer.
ToneEqualizer bands(std::array<float, 9> values, std::uint32_t radius = 2) {
  ToneEqualizer p;
  p.bands = values;
  p.mask_blur_radius = radius;
  return p;
}

// Dark and bright blocks with a ramp through them, so the mask has edges and
// slopes, and values above 1.
std::vector<float> scene(std::uint32_t width, std::uint32_t height) {
  // The fixed seed gives the same pixels on every run, so a failing index can be reproduced.
  std::vector<float> pixels = testing::ramp_pixels(std::size_t(width) * height, 0.0f, 0.05f, 5);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Three vertical blocks, each growing brighter downwards by a factor that stays just below
      // 1.5. For width 53 the blocks begin at columns 0, 17 and 35.
      const float level = (x < width / 3 ? 0.01f : (x < 2 * width / 3 ? 0.2f : 3.0f)) * (1.0f + 0.5f * y / height);
      // The factors 1, 1.1 and 1.2 keep the colours from being grey. Alpha keeps its ramp value,
      // so an altered alpha would show up.
      for (int c = 0; c < 3; ++c) pixels[(std::size_t(y) * width + x) * 4 + c] += level * (1.0f + 0.1f * c);
    }
  }
  return pixels;
}

TEST(ToneEqualizer, ValidationAndIdentity) {
  struct Case {
    const char* name;
    std::function<void(ToneEqualizer&)> change;
    bool valid;
  };
  // Limits are tested from both sides where possible. 4.0000005f is the next float above 4, so the
  // band limit has no tolerance.
  const Case cases[] = {
      {"band 4", [](ToneEqualizer& p) { p.bands[3] = 4.0f; }, true},
      {"band -4", [](ToneEqualizer& p) { p.bands[3] = -4.0f; }, true},
      {"band 4.0000005", [](ToneEqualizer& p) { p.bands[3] = 4.0000005f; }, false},
      {"band NaN", [](ToneEqualizer& p) { p.bands[0] = NAN; }, false},
      {"highlight infinity",
       [](ToneEqualizer& p) { p.highlight_bands = {{0, std::numeric_limits<float>::infinity(), 0, 0}}; }, false},
      {"radius 0", [](ToneEqualizer& p) { p.mask_blur_radius = 0; }, false},
      {"radius 128", [](ToneEqualizer& p) { p.mask_blur_radius = 128; }, true},
      {"radius 129", [](ToneEqualizer& p) { p.mask_blur_radius = 129; }, false},
      {"mask contrast 2.5", [](ToneEqualizer& p) { p.mask_contrast = 2.5f; }, false},
      {"exposure compensation -4", [](ToneEqualizer& p) { p.exposure_compensation = -4; }, true},
  };
  for (const Case& c : cases) {
    // Every case starts from fresh valid parameters, so a refusal comes from its one change alone.
    ToneEqualizer p = bands({0, 0, 0, 0, 0, 0, 0, 0, 0.5f});
    c.change(p);
    EXPECT_EQ(validate_tone_equalizer(p), c.valid) << c.name;
  }
  // The identity test has a tolerance: a band of 1e-8 EV counts as no change.
  EXPECT_TRUE(tone_equalizer_is_identity(bands({0, 0, 0, 0, 0, 0, 0, 0, 1e-8f})));
  // All nine ordinary bands are 0 here, so the highlight bands have to be looked at separately.
  ToneEqualizer highlight = bands({});
  highlight.highlight_bands = {{0, 0, 0.5f, 0}};
  EXPECT_FALSE(tone_equalizer_is_identity(highlight));
}

TEST(ToneEqualizer, UniformGreyTakesTheBandsAtItsOwnExposure) {
  // Variance 0: the mask is the pixel's own log luminance; all bands +1 EV double it.
  std::vector<float> pixels(6 * 5 * 4, 0.18f);
  // The grey lies at log2(0.18), about -2.47 EV. Since all nine bands ask for +1 EV, the expected
  // factor is 2 wherever that falls among them.
  apply_tone_equalizer_cpu(pixels, 6, 5, bands({1, 1, 1, 1, 1, 1, 1, 1, 1}));
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    EXPECT_NEAR(pixels[i], i % 4 == 3 ? 0.18f : 0.36f, 1e-5f) << i;
  }
}

TEST_F(ToneEqualizerGpu, MatchesTheCpuFormIncludingTheBorders) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    ToneEqualizer params;
  };
  // Mixed signs in both sets of bands, together with contrast and compensation, let one case cover
  // all the parameters at once.
  ToneEqualizer highlights = bands({0.5f, -0.3f, 0.2f, 0, 0.4f, -0.6f, 0.8f, -0.2f, 0.3f}, 3);
  highlights.highlight_bands = {{-1.0f, 0.5f, -2.0f, 1.5f}};
  highlights.mask_contrast = 0.4f;
  highlights.exposure_compensation = 0.5f;
  ToneEqualizer contrast = bands({1, 1, 0.5f, 0, -0.5f, -1, -1.5f, 0.2f, 0}, 1);
  contrast.mask_contrast = -0.7f;
  contrast.exposure_compensation = -1.0f;
  // Radius 8 spans 2 * 8 + 1 = 17 pixels, more than the width of 11. Radius 64 spans 129, more
  // than both sides of a 70 x 9 image, so border handling affects every window there.
  const Case cases[] = {
      {"radius 1", 53, 41, bands({0.5f, 0.5f, 1, 1, 0.2f, -0.4f, -1, 0.3f, 0.1f}, 1)},
      {"radius 3 with highlight bands", 53, 41, highlights},
      {"radius 8, image narrower than the window", 11, 29, bands({2, 1.5f, 1, 0.5f, 0, -0.5f, -1, -1.5f, -2}, 8)},
      {"radius 64", 70, 9, bands({-1, 0, 1, 0, -1, 0, 1, 0, -1}, 64)},
      {"mask contrast and compensation", 37, 23, contrast},
  };
  for (const Case& c : cases) {
    const std::vector<float> source = scene(c.width, c.height);
    // The CPU form works in place, so it gets a copy and source stays intact for the GPU call and
    // the checks below.
    std::vector<float> cpu = source;
    apply_tone_equalizer_cpu(cpu, c.width, c.height, c.params);
    auto gpu_out = gpu_apply_tone_equalizer(*context_, source, c.width, c.height, c.params, nullptr);
    ASSERT_TRUE(gpu_out.has_value()) << c.name << ": " << gpu_out.error().message();
    double max_relative = 0;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < cpu.size(); ++i) {
      const double a = (*gpu_out)[i], b = cpu[i];
      // The added 1e-5 avoids a division by zero and keeps tiny differences in near-black values
      // from dominating.
      max_relative = std::max(max_relative, std::abs(a - b) / (1e-5 + std::abs(b)));
      // Absolute plus relative tolerance: a value of 3 may differ by 1e-5 + 0.0015.
      EXPECT_NEAR(a, b, 1e-5 + 5e-4 * std::abs(b)) << c.name << " value " << i;
      if (i % 4 != 3 && std::abs(b - source[i]) > 1e-4 * source[i]) ++changed;
      if (i % 4 == 3) {
        // Alpha must come through bit for bit, so there is no tolerance here.
        ASSERT_EQ(a, source[i]) << "alpha changed";
      }
    }
    // Without this, two forms that both returned the source unchanged would pass. Colours are
    // three quarters of the values, so one eighth of all values is a sixth of the colours.
    EXPECT_GT(changed, cpu.size() / 8) << c.name << ": the operation should change the image";
    std::printf("tone equalizer %-42s max relative difference %.3g\n", c.name, max_relative);
  }
}

TEST_F(ToneEqualizerGpu, HighlightBandsAloneLeaveTheShadowsAlone) {
  // Left half 0.05 (about -4.3 EV), right half 4 (+2 EV): with only highlight
  // bands +1 EV the right half doubles away from the edge, the left stays.
  const std::uint32_t width = 24, height = 6, radius = 1;
  std::vector<float> pixels(width * height * 4, 1.0f);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) pixels[(y * width + x) * 4 + c] = x < width / 2 ? 0.05f : 4.0f;
    }
  }
  // With the nine ordinary bands at 0, any change comes from the highlight bands.
  ToneEqualizer p = bands({}, radius);
  p.highlight_bands = {{1, 1, 1, 1}};
  auto out = gpu_apply_tone_equalizer(*context_, pixels, width, height, p, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  for (std::uint32_t y = 0; y < height; ++y) {
    // Columns 2 and 21 lie well away from the edge at column 12, where a window of radius 1 would
    // mix both halves.
    EXPECT_FLOAT_EQ((*out)[(y * width + 2) * 4], 0.05f);
    EXPECT_NEAR((*out)[(y * width + width - 3) * 4], 8.0f, 8.0f * 5e-4f);
  }
}

TEST_F(ToneEqualizerGpu, RefusalsSkipsAndTheirOrder) {
  const std::vector<float> pixels = scene(8, 4);
  // Cancelled before any work starts and never reset, so both calls that receive it see it set.
  CancelToken cancel;
  cancel.cancel();
  // Radius 0 is invalid, and the zero bands would also qualify for the identity skip, so this call
  // fixes the place of validation ahead of both other outcomes.
  ToneEqualizer invalid = bands({}, 0);
  auto refused = gpu_apply_tone_equalizer(*context_, pixels, 8, 4, invalid, &cancel);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, GpuErrorKind::InvalidInput);  // invalid before cancelled

  // Valid parameters that change nothing still report the cancellation, so the token is checked
  // before the identity skip.
  auto cancelled_identity = gpu_apply_tone_equalizer(*context_, pixels, 8, 4, bands({}), &cancel);
  ASSERT_FALSE(cancelled_identity.has_value());
  EXPECT_EQ(cancelled_identity.error().kind, GpuErrorKind::Cancelled);

  auto skipped = gpu_apply_tone_equalizer(*context_, pixels, 8, 4, bands({}), nullptr);
  ASSERT_TRUE(skipped.has_value());
  // Exact equality: the skip returns the source values without any rounding.
  EXPECT_EQ(*skipped, pixels);

  // The band of 1 keeps this from being an identity, so the radius is the reason for the refusal.
  // Radius 64 is accepted in the comparison test above, which puts the GPU limit exactly there.
  auto wide = gpu_apply_tone_equalizer(*context_, pixels, 8, 4, bands({1}, 65), nullptr);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().kind, GpuErrorKind::InvalidInput);  // the CPU form takes 65..128
}

}  // namespace
}  // namespace ambrisa::render

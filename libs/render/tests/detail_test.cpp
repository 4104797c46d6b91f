/*
 * Checks noise reduction, fallback sharpening and the black and white mix on small float images,
 * with expected values derived by hand. Each function edits an interleaved four-channel buffer in
 * place, so tests that need the input afterwards copy it first or compute it again. Alpha has to
 * survive, and images with nothing to smooth or sharpen have to come back as they were.
 */
#include "ambrisa/render/detail.hpp"

#include <gtest/gtest.h>

namespace ambrisa::render {
namespace {

std::vector<float> grey(std::uint32_t width, std::uint32_t height, float v) {
  std::vector<float> pixels;
  for (std::uint32_t i = 0; i < width * height; ++i) pixels.insert(pixels.end(), {v, v, v, 1});
  return pixels;
}

TEST(StrongNoiseReduction, FlatImagesAreUnchanged) {
  auto pixels = grey(5, 4, 0.4f);
  const auto input = pixels;
  apply_strong_noise_reduction(pixels, 5, 4, {100, 100, 50, 0, 50, 50});
  for (std::size_t i = 0; i < pixels.size(); ++i) EXPECT_NEAR(pixels[i], input[i], 1e-6f);
}

TEST(StrongNoiseReduction, PullsABrightCentreTowardItsNeighbours) {
  auto pixels = grey(3, 3, 0.5f);
  // The eight neighbours share one weight, 0.5 exp(-0.48) = 0.3094, so the mean is 0.5 + 0.02 / (1
  // + 8 * 0.3094) = 0.505755.
  for (int c = 0; c < 3; ++c) pixels[4 * 4 + c] = 0.52f;
  apply_strong_noise_reduction(pixels, 3, 3, {100, 0, 50, 0, 50, 50});
  // Weights: centre 1, neighbours 0.5 exp(-0.48); mean 0.505755; range 0.044;
  // amount (1 - 0.95 * 0.044) * 0.5 = 0.4791 -> 0.52 (1 - L) + 0.505755 L.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixels[4 * 4 + c], 0.513175f, 1e-4f);
  EXPECT_EQ(pixels[4 * 4 + 3], 1.0f);
}

TEST(StrongNoiseReduction, WrongSizesChangeNothing) {
  auto pixels = grey(3, 3, 0.5f);
  // One odd pixel makes the image uneven, so a filter that ran despite the wrong size would alter
  // it.
  pixels[0] = 0.9f;
  const auto input = pixels;
  apply_strong_noise_reduction(pixels, 3, 2, {100, 100, 50, 0, 50, 50});
  apply_strong_noise_reduction(pixels, 0, 3, {100, 100, 50, 0, 50, 50});
  EXPECT_EQ(pixels, input);
}

TEST(FallbackSharpening, HalfPixelRadiusBlendsTheCentreWithTheNearCross) {
  auto pixels = grey(3, 3, 0.0f);
  for (int c = 0; c < 3; ++c) pixels[4 * 4 + c] = 1.0f;
  apply_fallback_sharpening(pixels, 3, 3, {100, 0, 0.5f, 25});
  // blur = (1 + 0) / 2, gain 1.5: 1 + 0.5 * 1.5.
  EXPECT_NEAR(pixels[4 * 4], 1.75f, 1e-6f);
  // This pixel borders the bright centre, so its blur is above its own 0 and sharpening pushes it
  // below zero. The centre's 1.75 shows that there is no such limit at 1.
  EXPECT_EQ(pixels[1 * 4], 0.0f);  // negative results are stored as 0
}

TEST(FallbackSharpening, FlatImagesAndZeroAmountsAreUnchangedAndRadiusStopsAtThree) {
  auto flat = grey(4, 4, 0.3f);
  apply_fallback_sharpening(flat, 4, 4, {150, 0, 2, 50});
  // The value 1 is the alpha, which shares the buffer with the grey 0.3.
  for (float v : flat) EXPECT_TRUE(v == 0.3f || v == 1.0f);

  std::vector<float> a(7 * 7 * 4), b;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = (i * 37 % 11) / 10.0f;
  b = a;
  auto c = a;
  // Radius 5 must give the same bits as radius 3, the largest one used.
  apply_fallback_sharpening(a, 7, 7, {80, 30, 5, 40});
  apply_fallback_sharpening(b, 7, 7, {80, 30, 3, 40});
  EXPECT_EQ(a, b);
  apply_fallback_sharpening(c, 7, 7, {0, 30, 3, 40});
  EXPECT_NE(c, a);
  // Both a and b are sharpened by now, so the input is computed again from its formula.
  for (std::size_t i = 0; i < c.size(); ++i) ASSERT_EQ(c[i], (i * 37 % 11) / 10.0f);
}

TEST(BlackWhiteMix, ChannelsActOnTheirHues) {
  struct Case {
    std::vector<float> pixel;
    std::array<float, 8> channels;
    float grey;
  };
  const float lum_red = 0.2126f, lum_90 = 0.2126f * 0.5f + 0.7152f;
  const float lum_15 = 0.2126f * 1.0f + 0.7152f * 0.25f;  // (1, 0.25, 0): hue 15 degrees
  // The result is luminance plus 0.35 times the weighted channels / 100. Hue 90 takes a third of
  // each of channels 2 and 3, so 100 and -100 cancel out. Hue 15 takes two thirds of each of
  // channels 0 and 1: 0.35 * 0.9 * 2 / 3 = 0.21.
  const Case cases[] = {
      {{1, 0, 0, 0.5f}, {0, 0, 0, 0, 0, 0, 0, 0}, lum_red},
      {{1, 0, 0, 0.5f}, {100, 0, 0, 0, 0, 0, 0, 0}, lum_red + 0.35f},
      {{0.5f, 1, 0, 1}, {0, 0, 100, 0, 0, 0, 0, 0}, lum_90 + 0.35f / 3},
      {{0.5f, 1, 0, 1}, {0, 0, 100, -100, 0, 0, 0, 0}, lum_90},
      {{1, 0.25f, 0, 1}, {60, 30, 0, 0, 0, 0, 0, 0}, lum_15 + 0.35f * (0.6f + 0.3f) * 2 / 3},
      {{0.1f, 0.1f, 0.1f, 1}, {-100, -100, -100, -100, -100, -100, -100, -100}, 0.0f},  // hue 0: -0.35 -> 0
  };
  for (const Case& c : cases) {
    std::vector<float> pixel = c.pixel;
    apply_black_white_mix(pixel, c.channels);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(pixel[k], c.grey, 1e-5f);
    EXPECT_EQ(pixel[3], c.pixel[3]);
  }
}

}  // namespace
}  // namespace ambrisa::render

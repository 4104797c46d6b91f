/*
 * Checks the CPU form of colour calibration, which edits RGBA floats in place, and the matrix that
 * moves one white to another. The pixel tests start from neutral settings with adaptation switched
 * off and change a few fields, so the expected numbers can be worked out by hand. Negative colour
 * values in the inputs show whether the pass ran, because a neutral pass lifts them to 0.
 */
#include "ambrisa/render/color_calibration.hpp"

#include <gtest/gtest.h>

namespace ambrisa::render {
namespace {

ColorCalibration neutral() {
  ColorCalibration c;
  c.method = CatMethod::None;
  return c;
}

TEST(ColorCalibrationCpu, NeutralSettingsOnlyLiftNegativesToZero) {
  std::vector<float> pixels = {0.3f, -0.2f, 1.7f, 0.4f, -1, 0, 0.5f, -2};
  apply_color_calibration_cpu(pixels, neutral(), nullptr);
  // The fourth float of a pixel is alpha and is not lifted: -2 stays -2.
  EXPECT_EQ(pixels, (std::vector<float>{0.3f, 0, 1.7f, 0.4f, 0, 0, 0.5f, -2}));
}

TEST(ColorCalibrationCpu, MixBlendsWithTheUntouchedInput) {
  ColorCalibration c = neutral();
  c.brightness_ev = 1;
  c.mix = 0.5f;
  std::vector<float> pixels = {0.3f, -0.2f, 1.0f, 1.0f};
  apply_color_calibration_cpu(pixels, c, nullptr);
  // One EV doubles 0.3 to 0.6, and the half mix gives 0.45. The blend takes the input as it was
  // before lifting: -0.2 becomes 0 in the calibrated result, yet the output is -0.1.
  EXPECT_NEAR(pixels[0], (0.6f + 0.3f) / 2, 1e-6f);
  EXPECT_NEAR(pixels[1], (0.0f - 0.2f) / 2, 1e-6f);
  EXPECT_NEAR(pixels[2], (2.0f + 1.0f) / 2, 1e-6f);
}

TEST(ColorCalibrationCpu, MonochromeUsesTheLuminanceAfterTheChannelMatrix) {
  ColorCalibration c = neutral();
  c.monochrome = true;
  c.channel_matrix = {{{0, 1, 0}, {1, 0, 0}, {0, 0, 1}}};  // red and green swapped
  std::vector<float> pixels = {1, 0, 0, 0.25f};
  apply_color_calibration_cpu(pixels, c, nullptr);
  // Red (1, 0, 0) becomes (0, 1, 0) after the swap, so the grey is the green luminance weight
  // 0.7152. Taking luminance before the matrix would give red's 0.2126.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(pixels[k], 0.7152f, 1e-6f);
  EXPECT_EQ(pixels[3], 0.25f);
}

TEST(ColorCalibrationCpu, GrayBelowTheEffectThresholdDoesNothing) {
  // The two amounts lie on either side of the threshold. Below it the pixel must stay exactly as
  // it was, hence the comparison without a tolerance.
  for (auto [gray, changes] : {std::pair{1e-8f, false}, std::pair{1e-6f, true}}) {
    ColorCalibration c = neutral();
    c.gray = gray;
    std::vector<float> pixels = {1, 0, 0, 1};
    apply_color_calibration_cpu(pixels, c, nullptr);
    EXPECT_EQ(pixels[0] != 1.0f, changes) << gray;
  }
}

TEST(ColorCalibrationCpu, InvalidRecordsAndZeroMixChangeNothing) {
  const std::vector<float> input = {-0.5f, 0.5f, 2, 1};
  ColorCalibration bad_mix = neutral(), zero_mix = neutral(), bad_matrix = neutral(), cold = neutral();
  bad_mix.mix = 1.5f;
  zero_mix.mix = 0;
  bad_matrix.channel_matrix = {{{1, 0, 0}, {1, 0, 0}, {0, 0, 1}}};  // singular
  cold.target_temperature_kelvin = 1000;
  for (const ColorCalibration& c : {bad_mix, zero_mix, bad_matrix, cold}) {
    std::vector<float> pixels = input;
    apply_color_calibration_cpu(pixels, c, nullptr);
    // The -0.5 must survive as well, so a refused record skips the whole pass, including the lift
    // of negatives to 0.
    EXPECT_EQ(pixels, input);
  }
  CancelToken token;
  token.cancel();
  std::vector<float> pixels = input;
  apply_color_calibration_cpu(pixels, neutral(), &token);
  EXPECT_EQ(pixels, input);
}

TEST(ColorCalibrationMatrix, AdaptsTowardTheTargetWhite) {
  ColorCalibration c;
  c.method = CatMethod::Bradford;
  c.source_temperature_kelvin = 6504;
  c.target_temperature_kelvin = 6504;
  auto same = color_calibration_matrix(c);
  ASSERT_TRUE(same.has_value());
  // Equal source and target temperatures must give exact ones and zeros, not a matrix product that
  // only comes close.
  EXPECT_EQ((*same)[0][0], 1.0f);
  EXPECT_EQ((*same)[0][1], 0.0f);

  for (CatMethod method : {CatMethod::Bradford, CatMethod::Cat16}) {
    c.method = method;
    c.target_temperature_kelvin = 3000;  // warmer: white turns orange
    auto warm = color_calibration_matrix(c);
    ASSERT_TRUE(warm.has_value());
    float white[3];
    // A row sum is the output for the input (1, 1, 1), so these three values are the adapted
    // white.
    for (int r = 0; r < 3; ++r) white[r] = (*warm)[r][0] + (*warm)[r][1] + (*warm)[r][2];
    EXPECT_GT(white[0], white[1]);
    EXPECT_GT(white[1], white[2]);
  }
  c.strength = 2;
  // A strength of 2 is out of range and yields no matrix.
  EXPECT_FALSE(color_calibration_matrix(c).has_value());
}

}  // namespace
}  // namespace ambrisa::render

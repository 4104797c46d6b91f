/*
 * Checks the single steps that turn developed source pixels into the preview's input, each called
 * directly on a few values. The samples are small enough to work out by hand, and most tests pair
 * a normal result with the limits of the step: clamped amounts, changes too small to matter and
 * inputs that must be refused with a given sentence.
 */
#include "ambrisa/render/source_steps.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "test_images.hpp"

namespace ambrisa::render {
namespace {

TEST(CameraProfileMatrix, InterpolatesInInverseTemperature) {
  CameraProfileColor p;
  p.matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(camera_profile_matrix(p, 4000), p.matrix);
  p.alternate_matrix = Matrix3x3{3, 0, 0, 0, 3, 0, 0, 0, 3};
  p.primary_temperature_kelvin = 2856;
  p.alternate_temperature_kelvin = 6504;
  // At the alternate temperature its matrix applies in full. Beyond either end the nearer matrix
  // is held, not extrapolated.
  EXPECT_FLOAT_EQ(camera_profile_matrix(p, 6504)[0], 3.0f);
  EXPECT_FLOAT_EQ(camera_profile_matrix(p, 10000)[0], 3.0f);
  EXPECT_FLOAT_EQ(camera_profile_matrix(p, 2000)[0], 1.0f);
  // The weight is about 0.51, so the entry becomes 1 + 2 * 0.51 = 2.02. Weighting by plain
  // temperature would give 0.31 and 1.63 instead.
  const float w = (1 / 4000.0f - 1 / 2856.0f) / (1 / 6504.0f - 1 / 2856.0f);
  EXPECT_NEAR(w, 0.51f, 0.01f);
  EXPECT_NEAR(camera_profile_matrix(p, 4000)[0], 1 + 2 * w, 1e-5f);
}

TEST(ApplyCameraProfile, GainStrengthAndDimensions) {
  CameraProfileColor p;
  p.matrix = {0, 1, 0, 1, 0, 0, 0, 0, 1};  // red and green swapped
  // 256 is 2^8, so a bias of 9 is held at 8 stops; 2^9 would be 512.
  p.exposure_bias = 9;                     // gain exactly 256
  auto out = apply_camera_profile({0.001f, 0.002f, 0.003f, 0.5f}, 1, 1, p, 5000);
  ASSERT_TRUE(out.has_value());
  // Output red is input green times the gain: 0.002 * 256 = 0.512. Alpha isn't scaled.
  EXPECT_FLOAT_EQ((*out)[0], 0.512f);
  EXPECT_FLOAT_EQ((*out)[1], 0.256f);
  EXPECT_FLOAT_EQ((*out)[2], 0.768f);
  EXPECT_EQ((*out)[3], 0.5f);
  // At strength 0 neither the swap nor the bias shows, but the negative green is still raised to
  // 0.
  p.strength = 0;
  p.exposure_bias = -9;
  out = apply_camera_profile({0.3f, -0.2f, 0.1f, 1}, 1, 1, p, 5000);
  EXPECT_EQ(*out, (std::vector<float>{0.3f, 0.0f, 0.1f, 1}));
  // Four values make one pixel, while 2 x 1 needs eight.
  EXPECT_EQ(apply_camera_profile({0, 0, 0, 1}, 2, 1, p, 5000).error().message(),
            "rapid preview failed: camera profile pixel dimensions are invalid");
}

TEST(WhiteBalanceAndDenoiseBlend, ScaleBlendAndRefuse) {
  std::vector<float> pixels = {0.2f, 0.3f, 0.4f, 1};
  ASSERT_TRUE(apply_camera_white_balance(pixels, {2, 1, 1.5f, 1}));
  EXPECT_EQ(pixels, (std::vector<float>{0.4f, 0.3f, 0.4f * 1.5f, 1}));
  EXPECT_FALSE(apply_camera_white_balance(pixels, {2, -0.1f, 1, 1}));
  // Negative zero passes because it compares equal to zero, not below it.
  EXPECT_TRUE(apply_camera_white_balance(pixels, {-0.0f, 1, 1, 1}));
  std::vector<float> base = {0, 1, 2, 3};
  ASSERT_TRUE(blend_raw_denoise(base, std::vector<float>{4, 5, 6, 7}, 0.25f));
  // Each value moves a quarter of the way, 0 + (4 - 0) * 0.25 = 1, and the fourth is blended like
  // the rest.
  EXPECT_EQ(base, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(blend_raw_denoise(base, std::vector<float>{1, 2, 3}, 0.5f).error().message(),
            "rapid preview failed: RAW denoise blend inputs are invalid");
}

TEST(RawDenoiseProfileFit, ChannelValuesAndValidity) {
  EXPECT_EQ(resample_channel_values(std::vector<float>{0.02f}, 4), std::vector<float>(4, 0.02f));
  // Four values don't map onto three channels one to one, so each channel gets their mean, 0.25.
  // An empty list falls back to 0.0001.
  EXPECT_EQ(resample_channel_values(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, 3), std::vector<float>(3, 0.25f));
  EXPECT_EQ(resample_channel_values({}, 4), std::vector<float>(4, 0.0001f));
  RawDenoiseProfile p;
  p.profile_id = "cam";
  p.model_profile = "model";
  p.noise_a = {0.01f};
  p.noise_b = {0.02f, 0.04f};
  auto fitted = fit_raw_denoise_profile(p, CfaLayout::XTrans, 6, 6, 3);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(fitted->cfa_layout, CfaLayout::XTrans);
  EXPECT_EQ(fitted->noise_b, std::vector<float>(3, 0.03f));
  p.profile_id = "   ";
  EXPECT_EQ(fit_raw_denoise_profile(p, CfaLayout::Bayer, 2, 2, 4).error().message(),
            "rapid preview failed: RAW denoise profile is invalid for the detected CFA input");
}

TEST(CropRawDenoiseFrame, WholeFrameAndOnePixelTooMany) {
  const RgbaImage frame{3, 2, testing::ramp_pixels(6, 0, 1)};
  EXPECT_EQ(crop_raw_denoise_frame(frame, {0, 0, 3, 2})->pixels, frame.pixels);
  EXPECT_EQ(crop_raw_denoise_frame(frame, {0, 0, 4, 2}).error().message(),
            "rapid preview failed: RAW denoise crop lies outside the developed frame");
  auto right = crop_raw_denoise_frame(frame, {2, 1, 1, 1});
  ASSERT_TRUE(right.has_value());
  // Pixel (2, 1) of a frame 3 wide starts at (1 * 3 + 2) * 4 = 20.
  EXPECT_EQ(right->pixels, std::vector<float>(frame.pixels.begin() + 20, frame.pixels.begin() + 24));
}

TEST(LensDistortionAndRotation, AmountsAndAngles) {
  const RgbaImage image{6, 4, testing::ramp_pixels(24, 0, 1)};
  // Amounts above 100 act like 100, and tiny ones return the image unchanged.
  EXPECT_EQ(apply_lens_distortion(image, 150).pixels, apply_lens_distortion(image, 100).pixels);
  EXPECT_EQ(apply_lens_distortion(image, 1e-8f).pixels, image.pixels);
  EXPECT_EQ(rotate_image(image, 0.00009f).pixels, image.pixels);
  // A full turn isn't reduced to zero: it's resampled like other angles, so the pixels differ.
  EXPECT_NE(rotate_image(image, 360).pixels, image.pixels);
}

TEST(EncodeSrgbCopy, CurveClampAndNonFinite) {
  // Alpha is copied as it is, even 7, while colours are clamped to 0..1 and NaN becomes 0.
  const RgbaImage image{2, 1, {1, 0.5f, NAN, 0.25f, -1, 2, 0.0031308f, 7}};
  const RgbaImage out = encode_srgb_copy(image);
  EXPECT_EQ(out.pixels[0], 1.0f);
  EXPECT_NEAR(out.pixels[1], 0.735357f, 1e-5f);
  EXPECT_EQ(out.pixels[2], 0.0f);
  EXPECT_EQ(out.pixels[3], 0.25f);
  EXPECT_EQ(out.pixels[4], 0.0f);
  EXPECT_EQ(out.pixels[5], 1.0f);
  EXPECT_NEAR(out.pixels[6], 0.04045f, 1e-6f);
  EXPECT_EQ(out.pixels[7], 7.0f);
}

}  // namespace
}  // namespace ambrisa::render

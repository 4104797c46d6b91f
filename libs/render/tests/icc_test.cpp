/*
 * Checks the in-place conversion of RGBA float pixels from an embedded ICC profile to linear sRGB.
 * Little CMS builds the profiles in memory and saved() serialises them, so no profile files are
 * needed. The tests cover colour values, untouched alpha, buffers long enough to be split, and
 * failures, which must leave the pixels as they were.
 */
#include "ambrisa/render/icc.hpp"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <vector>

namespace ambrisa::render {
namespace {

// Takes ownership of the profile and closes it, so a caller must not use the handle again. The
// first save, without a buffer, only reports the size; the second fills the bytes. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<std::byte> saved(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  EXPECT_TRUE(cmsSaveProfileToMem(profile, nullptr, &size));
  std::vector<std::byte> bytes(size);
  EXPECT_TRUE(cmsSaveProfileToMem(profile, bytes.data(), &size));
  cmsCloseProfile(profile);
  return bytes;
}

std::vector<std::byte> grey_gamma1() {
  const cmsFloat64Number gamma = 1.0;
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 1, &gamma);
  auto bytes = saved(cmsCreateGrayProfile(cmsD50_xyY(), curve));
  // The profile keeps its own copy of the curve, so this one still has to be freed here.
  cmsFreeToneCurve(curve);
  return bytes;
}

TEST(IccToLinearSrgb, AnSrgbProfileIsLinearised) {
  std::vector<float> pixels = {0.5f, 1.0f, 0.0f, -3.0f, 0.2f, 0.8f, 0.04045f, 7.0f};
  ASSERT_TRUE(normalize_icc_to_linear_srgb(pixels, saved(cmsCreate_sRGBProfile())).has_value());
  const float expected[] = {0.214041f, 1.0f, 0.0f, -3.0f, 0.0331048f, 0.603827f, 0.00313080f, 7.0f};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(pixels[i], expected[i], 2e-3f) << i;
  EXPECT_EQ(pixels[3], -3.0f);  // alpha, even outside 0..1, is untouched
  EXPECT_EQ(pixels[7], 7.0f);
}

TEST(IccToLinearSrgb, AGreyProfileReadsOnlyRed) {
  // The 9s in green and blue would show in the output if they were read. With a gamma of 1, red's
  // 0.5 must come out in all three channels.
  std::vector<float> pixels = {0.5f, 9.0f, 9.0f, 0.25f};
  ASSERT_TRUE(normalize_icc_to_linear_srgb(pixels, grey_gamma1()).has_value());
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixels[c], 0.5f, 2e-3f) << c;
  EXPECT_EQ(pixels[3], 0.25f);
}

TEST(IccToLinearSrgb, LargeBuffersAreConvertedInChunks) {
  std::vector<float> pixels(4 * 10000);
  for (std::size_t i = 0; i < 10000; ++i) {
    pixels[i * 4] = pixels[i * 4 + 1] = pixels[i * 4 + 2] = 1.0f;
    // Alpha holds the pixel's index, so a chunk written at the wrong offset is noticed. Floats
    // hold whole numbers of this size exactly.
    pixels[i * 4 + 3] = static_cast<float>(i);
  }
  ASSERT_TRUE(normalize_icc_to_linear_srgb(pixels, saved(cmsCreate_sRGBProfile())).has_value());
  for (std::size_t i = 0; i < 10000; ++i) {
    ASSERT_NEAR(pixels[i * 4 + 2], 1.0f, 2e-3f) << i;
    ASSERT_EQ(pixels[i * 4 + 3], static_cast<float>(i));
  }
}

TEST(IccToLinearSrgb, FailuresChangeNothingAndSayWhy) {
  const std::vector<std::byte> garbage(200, std::byte{0x5A});
  const std::string creation =
      "Could not create the object.\nThe reason is not known, but it's usually caused by wrong input parameters.";
  struct Case {
    std::size_t floats;
    std::vector<std::byte> profile;
    std::string message;
  };
  // Each case has one fault: a length that is not a multiple of four, an empty profile, unreadable
  // bytes, and a valid profile in an unsupported colour space.
  const Case cases[] = {
      {6, saved(cmsCreate_sRGBProfile()), "decoded raster has an invalid RGBA buffer length"},
      {4, {}, "invalid embedded ICC profile: Requested data is empty or does not exist."},
      {4, garbage, "invalid embedded ICC profile: " + creation},
      {4, saved(cmsCreateLab4Profile(nullptr)), "embedded ICC color space LabData is not supported for raster editing"},
  };
  for (const Case& c : cases) {
    std::vector<float> pixels(c.floats, 0.5f);
    auto result = normalize_icc_to_linear_srgb(pixels, c.profile);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error(), c.message);
    // A refused call must not leave the buffer partly converted.
    EXPECT_EQ(pixels, std::vector<float>(c.floats, 0.5f));
  }
}

TEST(IccToLinearSrgb, AnEmptyBufferWithAValidProfileSucceeds) {
  std::vector<float> none;
  EXPECT_TRUE(normalize_icc_to_linear_srgb(none, saved(cmsCreate_sRGBProfile())).has_value());
}

}  // namespace
}  // namespace ambrisa::render

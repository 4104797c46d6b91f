#include "ambrisa/render/lens_kernels.hpp"

#include <gtest/gtest.h>

namespace ambrisa::render {
namespace {

// 10 x 10: red, green and blue hold the pixel centre's x, alpha its y, so a
// bilinear sample returns the position it was taken at.
RgbaImage coordinates() {
  RgbaImage image{10, 10, std::vector<float>(400)};
  for (std::uint32_t y = 0; y < 10; ++y) {
    for (std::uint32_t x = 0; x < 10; ++x) {
      float* p = &image.pixels[(y * 10 + x) * 4];
      p[0] = p[1] = p[2] = x + 0.5f;
      p[3] = y + 0.5f;
    }
  }
  return image;
}

const float* at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) { return &image.pixels[(y * 10 + x) * 4]; }

// Pixel (8, 5) lies at (u, v) = (0.7, 0.1) from the centre in half-side
// units (r^2 = 0.5), pixel (9, 5) at (0.9, 0.1) (r^2 = 0.82); a factor f
// moves its red to 5 + 5 u f.
TEST(LensKernels, LensfunDistortionModelsMoveByHandComputedFactors) {
  struct Case {
    const char* model;
    std::vector<float> k;
    std::uint32_t x;
    float expected;
  } cases[] = {
      {"poly3", {0.1f}, 9, 5 + 4.5f * 0.982f},                     // 1 - k1 + k1 r^2
      {"poly5", {0.1f, -0.05f}, 8, 5 + 3.5f * 1.0375f},            // 1 + k1 r^2 + k2 r^4
      {"ptlens", {0.01f, 0.02f, -0.03f}, 8, 5 + 3.5f * 0.9923223f},  // a r^3 + b r^2 + c r + 1 - a - b - c
      {"poly5", {0.1f, 0.2f, 0.3f}, 8, 8.5f},                       // wrong count: nothing
      {"cubic", {0.1f}, 8, 8.5f},                                   // unknown model: nothing
  };
  for (const auto& c : cases) {
    const RgbaImage out = apply_lensfun_distortion(coordinates(), {c.model, 24, c.k});
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(at(out, c.x, 5)[ch], c.expected, 1e-4f) << c.model;
  }
  // The vertical position moves by the same factor: alpha of (9, 5).
  const RgbaImage poly3 = apply_lensfun_distortion(coordinates(), {"poly3", 24, {0.1f}});
  EXPECT_NEAR(at(poly3, 9, 5)[3], 5 + 0.5f * 0.982f, 1e-4f);
}

TEST(LensKernels, LateralColourScalesRedAndBlueOnly) {
  const RgbaImage linear = apply_lensfun_tca(coordinates(), {"linear", 24, {1.01f, 0.99f}});
  EXPECT_NEAR(at(linear, 8, 5)[0], 5 + 3.5f * 1.01f, 1e-4f);
  EXPECT_NEAR(at(linear, 8, 5)[1], 8.5f, 1e-5f);
  EXPECT_NEAR(at(linear, 8, 5)[2], 5 + 3.5f * 0.99f, 1e-4f);
  EXPECT_NEAR(at(linear, 8, 5)[3], 5.5f, 1e-5f);
  // poly3: (vr, vb, cr, cb, br, bb); red 1 + 0.02 r + 0.01 r^2 at r = 0.70711.
  const RgbaImage poly3 = apply_lensfun_tca(coordinates(), {"poly3", 24, {1, 1, 0.02f, 0, 0.01f, 0}});
  EXPECT_NEAR(at(poly3, 8, 5)[0], 5 + 3.5f * (1 + 0.02f * 0.70711f + 0.01f * 0.5f), 1e-4f);
  EXPECT_NEAR(at(poly3, 8, 5)[2], 8.5f, 1e-5f);

  const RgbaImage aberration = apply_chromatic_aberration(coordinates(), 100);
  EXPECT_NEAR(at(aberration, 8, 5)[0], 5 + 3.5f * 1.003f, 1e-4f);
  EXPECT_NEAR(at(aberration, 8, 5)[1], 8.5f, 1e-5f);
  EXPECT_NEAR(at(aberration, 8, 5)[2], 5 + 3.5f * 0.997f, 1e-4f);
  EXPECT_EQ(apply_chromatic_aberration(coordinates(), 0).pixels, coordinates().pixels);
}

TEST(LensKernels, ProfileCoefficientsApplyBrownConradyTerms) {
  editing::ZevirLensProfile profile;
  profile.profile_id = "lens";
  EXPECT_EQ(apply_lens_profile(coordinates(), profile).pixels, coordinates().pixels);
  profile.coefficients = editing::ZevirLensDistortionCoefficients{{0.1f, 0, 0}, {0, 0}, {0, 0}};
  EXPECT_NEAR(at(apply_lens_profile(coordinates(), profile), 8, 5)[0], 5 + 3.5f * 1.05f, 1e-4f);
  // p1 = 0.01: x' = u + 2 p1 u v = 0.7014, y' = v + p1 (r^2 + 2 v^2) = 0.1052.
  profile.coefficients = editing::ZevirLensDistortionCoefficients{{0, 0, 0}, {0.01f, 0}, {0, 0}};
  const RgbaImage tangential = apply_lens_profile(coordinates(), profile);
  EXPECT_NEAR(at(tangential, 8, 5)[0], 5 + 5 * 0.7014f, 1e-4f);
  EXPECT_NEAR(at(tangential, 8, 5)[3], 5 + 5 * 0.1052f, 1e-4f);
  // A centre moved by a tenth of the half width: pixel (8, 5) is at u = 0.6.
  profile.coefficients = editing::ZevirLensDistortionCoefficients{{0.1f, 0, 0}, {0, 0}, {0.1f, 0}};
  EXPECT_NEAR(at(apply_lens_profile(coordinates(), profile), 8, 5)[0], 5.5f + 3 * (1 + 0.1f * 0.37f), 1e-4f);

  // The corrector applies the profile's Lensfun terms after its own.
  editing::ZevirLensProfile lensfun;
  lensfun.profile_id = "lens";
  lensfun.lensfun = editing::ZevirLensfunCorrection{};
  lensfun.lensfun->tca = editing::ZevirLensfunTca{"linear", 24, {1.01f, 0.99f}};
  RgbaImage image = coordinates();
  CpuLensCorrector corrector;
  ASSERT_TRUE(corrector.apply_profile(image, lensfun).has_value());
  EXPECT_NEAR(at(image, 8, 5)[0], 5 + 3.5f * 1.01f, 1e-4f);
}

TEST(LensKernels, DefringeGreysFringeColoursOnEdgesOnly) {
  // Columns 0-2 white, columns 3-5 purple (hue 288 degrees): column 3 sits
  // on the edge, column 5 in a flat purple area.
  RgbaImage image{6, 3, std::vector<float>(6 * 3 * 4, 1.0f)};
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 3; x < 6; ++x) {
      float* p = &image.pixels[(y * 6 + x) * 4];
      p[0] = 0.5f, p[1] = 0.1f, p[2] = 0.6f;
    }
  }
  const float grey = 0.2126f * 0.5f + 0.7152f * 0.1f + 0.0722f * 0.6f;
  editing::ZevirDefringeParams purple{100, 288, 60, 0, 120, 60};
  auto out = apply_defringe(image, purple, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error();
  const float* edge = &out->pixels[(1 * 6 + 3) * 4];
  const float* flat = &out->pixels[(1 * 6 + 5) * 4];
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(edge[c], grey, 1e-6f);
  EXPECT_EQ(flat[0], 0.5f);
  EXPECT_EQ(out->pixels[0], 1.0f);  // white has no hue to lose

  editing::ZevirDefringeParams green{0, 288, 60, 100, 120, 60};
  auto untouched = apply_defringe(image, green, nullptr);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(untouched->pixels, image.pixels);

  CancelToken token;
  token.cancel();
  auto cancelled = apply_defringe(image, purple, &token);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "defringe cancelled");
}

}  // namespace
}  // namespace ambrisa::render

/*
 * Checks the lens blur that widens with a pixel's distance from a focus depth. Each test builds a
 * Frame of RGBA pixels with one depth value per pixel, blurs it, and compares the result with
 * hand-worked values or the untouched input. Together they pin the rules that hold blur back (zero
 * radius, pixels in focus, depth edges), the weighting by alpha, and the processing in bands of
 * rows.
 */
#include "ambrisa/render/lens_blur.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "test_images.hpp"

namespace ambrisa::render {
namespace {

struct Frame {
  std::uint32_t width, height;
  std::vector<float> pixels, depth;
};

// Pixels start black with alpha 0. As colour is averaged by alpha, a test that wants visible
// colour must call opaque() or replace the pixels.
Frame frame(std::uint32_t width, std::uint32_t height, float depth_value) {
  return {width, height, std::vector<float>(std::size_t{width} * height * 4, 0.0f),
          std::vector<float>(std::size_t{width} * height, depth_value)};
}

void opaque(Frame& f) {
  for (std::size_t i = 3; i < f.pixels.size(); i += 4) f.pixels[i] = 1.0f;
}

TEST(DepthLensBlur, RefusesMismatchedSizes) {
  Frame f = frame(4, 4, 0.5f);
  f.depth.pop_back();
  // The numbers after the size are focus depth, radius, feather and bokeh, followed by the cancel
  // token.
  auto out = apply_depth_lens_blur(f.pixels, f.depth, 4, 4, 0, 1, 0, 0, nullptr);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "rapid preview failed: depth lens blur dimensions do not match the render frame");
}

TEST(DepthLensBlur, ZeroRadiusAndInFocusPixelsAreUnchanged) {
  Frame f = frame(20, 20, 1.0f);
  f.pixels = testing::ramp_pixels(400, 0, 1);
  auto copy = apply_depth_lens_blur(f.pixels, f.depth, 20, 20, 0.0f, 0.0f, 0, 0, nullptr);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, f.pixels);
  // Its neighbours stay at depth 1 and do blur, but a pixel with no distance from the focus must
  // be copied bit for bit.
  f.depth[7 * 20 + 7] = 0.3f;  // exactly at the focus depth
  auto blurred = apply_depth_lens_blur(f.pixels, f.depth, 20, 20, 0.3f, 1.0f, 0, 0, nullptr);
  ASSERT_TRUE(blurred.has_value());
  for (int c = 0; c < 4; ++c) EXPECT_EQ((*blurred)[(7 * 20 + 7) * 4 + c], f.pixels[(7 * 20 + 7) * 4 + c]);
}

TEST(DepthLensBlur, A100PixelImageAtFullRadiusBlurs3By3) {
  Frame f = frame(100, 100, 1.0f);
  opaque(f);
  f.pixels[(50 * 100 + 50) * 4] = 0.9f;  // one red pixel
  // The largest radius grows with the longer side: ceil(100 / 256) = 1 pixel, so each output
  // averages a 3x3 window.
  auto out = apply_depth_lens_blur(f.pixels, f.depth, 100, 100, 0.0f, 1.0f, 0, 0, nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_NEAR((*out)[(50 * 100 + 51) * 4], 0.1f, 1e-6f);  // 0.9 / 9
  EXPECT_NEAR((*out)[(49 * 100 + 49) * 4], 0.1f, 1e-6f);
  // Two columns away, the red pixel is outside the window, so nothing may reach here.
  EXPECT_EQ((*out)[(50 * 100 + 52) * 4], 0.0f);
  EXPECT_NEAR((*out)[(50 * 100 + 51) * 4 + 3], 1.0f, 1e-6f);
}

TEST(DepthLensBlur, DepthEdgesAreLeftAlone) {
  // Columns alternate between depth 0 and 0.5: every 3-wide window has a
  // depth spread above 0.2, so nothing is blurred.
  Frame f = frame(30, 10, 0.0f);
  f.pixels = testing::ramp_pixels(300, 0, 1, 3);
  // A window holding 0, 0.5, 0 has a standard deviation of 0.236, past the 0.2 at which blur is
  // fully off.
  for (std::uint32_t i = 0; i < 300; ++i) f.depth[i] = (i % 30) % 2 ? 0.5f : 0.0f;
  auto out = apply_depth_lens_blur(f.pixels, f.depth, 30, 10, 1.0f, 1.0f, 0, 0, nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, f.pixels);
}

TEST(DepthLensBlur, TransparentNeighbourhoodsPullColourToZero) {
  Frame f = frame(8, 8, 1.0f);
  for (std::size_t i = 0; i < 64; ++i) f.pixels[i * 4] = 0.8f;  // red, alpha 0
  auto out = apply_depth_lens_blur(f.pixels, f.depth, 8, 8, 0.0f, 1.0f, 0, 0, nullptr);
  ASSERT_TRUE(out.has_value());
  // The alpha sum is zero here, so the average cannot be divided by it; the colour must become 0
  // instead of NaN or the original red.
  EXPECT_EQ((*out)[(3 * 8 + 3) * 4], 0.0f);
  EXPECT_EQ((*out)[(3 * 8 + 3) * 4 + 3], 0.0f);
}

// Bands of 128 rows give the result of one table over the whole image:
// compared with window sums taken directly.
TEST(DepthLensBlur, BandsMatchDirectWindowSums) {
  const std::uint32_t width = 40, height = 300;
  Frame f = frame(width, height, 0.0f);
  f.pixels = testing::ramp_pixels(std::size_t{width} * height, 0, 1, 11);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) f.depth[y * width + x] = 0.3f + 0.0005f * y;  // smooth
  const float focus = 0.3f, radius = 1.0f, feather = 0.2f, bokeh = 1.0f;
  auto out = apply_depth_lens_blur(f.pixels, f.depth, width, height, focus, radius, feather, bokeh, nullptr);
  ASSERT_TRUE(out.has_value());
  const int t = 2;  // ceil(300 / 256)
  // Rows on both sides of the band borders at 128 and 256, plus the first and last rows, where
  // windows are cut by the image edge.
  for (std::uint32_t y : {0u, 127u, 128u, 129u, 255u, 256u, 299u}) {
    for (std::uint32_t x : {0u, 17u, 39u}) {
      const std::size_t i = std::size_t{y} * width + x;
      // Distance from focus, relative to the feather and capped at 1, scales the largest radius.
      // Row 255 gives 0.1275 / 0.2 * 2 = 1.275, which rounds to 1.
      const long w = std::lround(std::min(std::abs(f.depth[i] - focus) / feather, 1.0f) * t);
      if (w == 0) continue;
      // Bokeh scales the radius by 0.75 to 1.25; at 1, a radius of 1 becomes 1.25 and rounds back
      // to 1.
      long h = std::lround(w * (0.75 + 0.5 * bokeh));
      if (h < 2) h = 1;
      double sum[6] = {0, 0, 0, 0, 0, 0};
      int area = 0;
      // The window is clipped to the image and area counts what is left, so at pixel (39, 299) the
      // sums are divided by 4, not 9.
      for (long yy = std::max<long>(y - h, 0); yy < std::min<long>(y + h + 1, height); ++yy) {
        for (long xx = std::max<long>(x - h, 0); xx < std::min<long>(x + h + 1, width); ++xx) {
          const std::size_t j = yy * width + xx;
          const double a = f.pixels[j * 4 + 3], d = f.depth[j];
          for (int c = 0; c < 3; ++c) sum[c] += f.pixels[j * 4 + c] * a;
          sum[3] += a, sum[4] += d, sum[5] += d * d;
          ++area;
        }
      }
      const double alpha = sum[3] / area, mean_d = sum[4] / area;
      // Rounding can push the variance of nearly equal depths just below zero, which would make
      // the square root NaN.
      const double sigma = std::sqrt(std::max(sum[5] / area - mean_d * mean_d, 0.0));
      double u = std::clamp((sigma - 0.035) / 0.165, 0.0, 1.0);
      // A smoothstep of the depth spread: full blur up to 0.035, none from 0.2 on.
      const double k = 1 - u * u * (3 - 2 * u);
      for (int c = 0; c < 3; ++c) {
        const double p = f.pixels[i * 4 + c];
        // Dividing by the mean alpha undoes the alpha weighting of the colour sums; k then blends
        // from the original to the blurred colour.
        EXPECT_NEAR((*out)[i * 4 + c], p + (sum[c] / area / alpha - p) * k, 2e-4) << x << "," << y;
      }
    }
  }
}

TEST(DepthLensBlur, ACancelledTokenEndsTheStage) {
  Frame f = frame(16, 16, 1.0f);
  CancelToken token;
  token.cancel();
  // These settings would blur the whole frame, so the early end comes from the token and not from
  // a shortcut for unblurred images.
  auto out = apply_depth_lens_blur(f.pixels, f.depth, 16, 16, 0.0f, 1.0f, 0, 0, &token);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "rapid operation was cancelled");
}

}  // namespace
}  // namespace ambrisa::render

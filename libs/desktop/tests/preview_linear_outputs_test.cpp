// The linear-light outputs of a preview: half floats, the HDR histogram and
// the luminance sampling copy of the frame.
#include "ambrisa/desktop/preview_linear_outputs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ambrisa::desktop {
namespace {

// Values chosen at the edges of the half format, so one wrong rounding step or a lost sign shows
// up as a different bit pattern.
TEST(PreviewLinearOutputs, HalfFloatsRoundToNearestEven) {
  struct Case {
    float value;
    std::uint16_t half;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 65504 is the largest finite half and the next step would be 65536; 65520 lies halfway, and the
  // tie goes to infinity, while 65519 still rounds down. At the small end 2^-24 is the last
  // subnormal: 2^-25 is a tie and goes to even zero, 1.5 x 2^-25 is past the tie and rounds up to
  // 1.
  const Case cases[] = {
      {1.0f, 0x3c00},        {-2.0f, 0xc000},       {0.0f, 0x0000},        {-0.0f, 0x8000},
      {65504.0f, 0x7bff},    {65519.0f, 0x7bff},    {65520.0f, 0x7c00},    {-1e9f, 0xfc00},
      {0x1p-14f, 0x0400},    {0x1p-24f, 0x0001},    {0x1p-25f, 0x0000},    {0x1.8p-25f, 0x0001},
      {1.0f + 0x1p-11f, 0x3c00},                     // halfway, even stays
      {1.0f + 0x3p-11f, 0x3c02},                     // halfway, odd rounds up
      {std::numeric_limits<float>::infinity(), 0x7c00},
  };
  for (const Case& c : cases) EXPECT_EQ(float_to_half(c.value), c.half) << c.value;
  EXPECT_EQ(float_to_half(nan) & 0x7c00, 0x7c00);
  // A zero mantissa under a full exponent would read as infinity, so some mantissa bit has to stay
  // set; which one is left open.
  EXPECT_NE(float_to_half(nan) & 0x03ff, 0);
  EXPECT_EQ(float_to_half(-nan) & 0x8000, 0x8000);
  const float pair[] = {1.0f, -2.0f};
  // Halves go out low byte first: 0x3c00 and 0xc000 become the bytes 00 3c 00 c0.
  EXPECT_EQ(encode_rgba16f_base64(pair), "ADwAwA==");
}

TEST(PreviewLinearOutputs, HdrHistogramCountsOpaqueFinitePixels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Three of the five pixels count, hence the thirds below. Bins spread 24 stops from 2^-16 over
  // 64: Y = 1 gives 16 / 24 x 64 = 42.67, bin 42, and 2^-20 lies under the range and lands in bin
  // 0.
  const std::vector<float> pixels{
      1, 1, 1, 1,                      // Y = 1: bin 42, not above white
      0x1p-20f, 0x1p-20f, 0x1p-20f, 1,  // near black, bin 0
      8, 8, 8, 1,                      // above white
      1, 1, 1, 0,                      // alpha 0: not counted
      nan, 1, 1, 1,                    // not counted
  };
  auto histogram = compute_hdr_histogram(pixels);
  ASSERT_TRUE(histogram);
  EXPECT_EQ(histogram->bins[42], 1u);
  EXPECT_EQ(histogram->bins[0], 1u);
  EXPECT_EQ(histogram->bins[50], 1u);  // log2(8) = 3: floor(19 / 24 x 64)
  EXPECT_FLOAT_EQ(histogram->near_black_fraction, 1.0f / 3);
  EXPECT_FLOAT_EQ(histogram->above_sdr_white_fraction, 1.0f / 3);
  auto empty = compute_hdr_histogram({});
  ASSERT_TRUE(empty);
  for (auto bin : empty->bins) EXPECT_EQ(bin, 0u);
  EXPECT_EQ(empty->near_black_fraction, 0);
  // Five floats do not divide into RGBA pixels, which is an error, unlike the empty buffer above.
  EXPECT_EQ(compute_hdr_histogram(std::vector<float>(5)).error(), "HDR histogram received an invalid RGBA pixel buffer");
}

TEST(PreviewLinearOutputs, LuminanceProxySizes) {
  struct Case {
    std::uint32_t width, height, proxy_width, proxy_height;
  };
  // The longer side is cut to 768 and the other follows: 3000 x 768 / 4000 = 576. A frame that
  // fits keeps its size, and 1 x 768 / 3000 is held at one row rather than zero.
  for (const Case c : {Case{4000, 3000, 768, 576}, Case{500, 300, 500, 300}, Case{3000, 1, 768, 1}}) {
    const std::vector<float> frame(std::size_t{c.width} * c.height * 4, 0.5f);
    auto proxy = luminance_sampling_proxy(frame, c.width, c.height);
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_EQ(proxy->width, c.proxy_width);
    EXPECT_EQ(proxy->height, c.proxy_height);
    // Four halves make 8 bytes a pixel, and base64 turns each started group of 3 bytes into 4
    // characters.
    EXPECT_EQ(proxy->rgba16f_base64.size(), (std::size_t{c.proxy_width} * c.proxy_height * 8 + 2) / 3 * 4);
  }
  EXPECT_EQ(luminance_sampling_proxy(std::vector<float>(3), 1, 1).error(),
            "linear luminance sampling frame dimensions are invalid");
  EXPECT_FALSE(luminance_sampling_proxy({}, 0, 1));
}

TEST(PreviewLinearOutputs, TransparentPixelsAddNoColourButCountInTheAlpha) {
  // Two pixels into one: a red opaque one and a blue transparent one.
  const std::vector<float> frame{1, 0, 0, 1, 0, 0, 1, 0};
  const auto out = downsample_linear_rgba(frame, 2, 1, 1, 1);
  ASSERT_EQ(out.size(), 4u);
  // Colour is weighted by alpha, so red is 1 x 1 / 1 and not 0.5; alpha itself is the plain mean
  // of 1 and 0.
  EXPECT_FLOAT_EQ(out[0], 1);
  EXPECT_FLOAT_EQ(out[2], 0);
  EXPECT_FLOAT_EQ(out[3], 0.5f);
  // Boxes of a 3 -> 2 reduction overlap in the middle column.
  const std::vector<float> row{0, 0, 0, 1, 3, 0, 0, 1, 6, 0, 0, 1};
  const auto two = downsample_linear_rgba(row, 3, 1, 2, 1);
  // The middle column counts in full for both boxes: (0 + 3) / 2 and (3 + 6) / 2. Weighting it by
  // the covered area would give 1 and 5 instead.
  EXPECT_FLOAT_EQ(two[0], 1.5f);
  EXPECT_FLOAT_EQ(two[4], 4.5f);
}

}  // namespace
}  // namespace ambrisa::desktop

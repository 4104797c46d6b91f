/*
 * Checks the conversion of linear pixels to 8-bit sRGB, in the buffer encoder that runs on the CPU
 * and in the function that packs one pixel into a 32-bit word. Fixed values cover clamping and
 * non-finite input, and a dense sweep compares the encoder with the exact curve.
 */
#include "ambrisa/render/srgb_encode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ambrisa::render {
namespace {

TEST(CpuDisplayEncode, KnownValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // R, G, B, A per pixel.
  const std::vector<float> values = {
      0.0031308f, 1.0f,  1.7f,  0.5f,   // linear segment: 12.92 * 0.0031308 * 255 = 10.3
      -0.5f,      nan,   0.5f,  inf,    // negative and NaN give 0; 0.5 gives 188; infinite alpha 0
      0.0f,       0.18f, inf,   -inf,   // 0.18 -> 118; +inf colour clamps to 1
  };
  auto bytes = encode_linear_preview(values, 3, nullptr);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // Alpha skips the curve: 0.5 * 255 = 127.5 gives 128, while a colour of 0.5 gives 188.
  const std::vector<std::uint8_t> expected = {10, 255, 255, 128, 0, 0, 188, 0, 0, 118, 255, 0};
  EXPECT_EQ(*bytes, expected);
}

TEST(CpuDisplayEncode, AgreesWithTheExactCurveEverywhere) {
  std::vector<float> values;
  for (int i = 0; i <= 4000; ++i) values.insert(values.end(), {i / 4000.0f, i / 4000.0f, i / 4000.0f, 1.0f});
  // 4001 pixels don't fill whole rows of 7, so the last row is shorter and is still encoded.
  auto bytes = encode_linear_preview(values, 7, nullptr);
  ASSERT_TRUE(bytes.has_value());
  for (std::size_t i = 0; i < values.size(); i += 4) {
    const double v = values[i];
    const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    // Half a step is the most that rounding to the nearest byte can add; the rest allows for float
    // error.
    EXPECT_LE(std::abs((*bytes)[i] - s * 255.0), 0.5 + 1e-3) << v;
  }
}

TEST(CpuDisplayEncode, RefusesPartialPixelsAndAZeroWidth) {
  // Ten values end in the middle of a pixel; eight are two whole pixels, so there only the width
  // is wrong.
  for (auto [count, width] : {std::pair{10u, 1u}, std::pair{8u, 0u}}) {
    auto bytes = encode_linear_preview(std::vector<float>(count, 0.5f), width, nullptr);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message(), "rapid preview failed: linear preview buffer dimensions are invalid");
  }
}

TEST(CpuDisplayEncode, ACancelledTokenGivesCancelled) {
  CancelToken token;
  token.cancel();
  auto bytes = encode_linear_preview(std::vector<float>(4 * 1000, 0.5f), 10, &token);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().message(), "rapid operation was cancelled");
}

TEST(GpuEncodeCpuForm, RoundsHalvesToEven) {
  // Alpha 0.5 -> 127.5 -> 128; 1.5/255 -> 2; 2.5/255 -> 2.
  EXPECT_EQ(encode_srgb_rgba8_word(0, 0, 0, 0.5f) >> 24, 128u);
  EXPECT_EQ(encode_srgb_rgba8_word(0, 0, 0, 1.5f / 255.0f) >> 24, 2u);
  EXPECT_EQ(encode_srgb_rgba8_word(0, 0, 0, 2.5f / 255.0f) >> 24, 2u);
  // Red sits in the lowest byte and alpha in the highest. Colours are clamped first, so 1.5 gives
  // 255 and -0.2 gives 0.
  EXPECT_EQ(encode_srgb_rgba8_word(0.5f, 1.5f, -0.2f, 1.0f), 188u | 255u << 8 | 0u << 16 | 255u << 24);
}

}  // namespace
}  // namespace ambrisa::render

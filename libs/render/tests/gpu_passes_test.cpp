/*
 * Checks the sRGB encode and cube LUT compute passes against their CPU counterparts, which serve
 * as the reference. Most tests run on the fixture's context, whose teardown also fails on
 * validation messages; the storage-range test creates its own context because it needs a capped
 * device. Beyond pixel values, the tests pin which inputs are skipped, refused or cancelled, and
 * how uploaded LUT tables are cached by key.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ambrisa/render/cube_lut.hpp"
#include "ambrisa/render/gpu_passes.hpp"
#include "ambrisa/render/srgb_encode.hpp"
#include "gpu_context_test.hpp"
#include "test_images.hpp"

namespace ambrisa::render {
namespace {

using gpu::GpuErrorKind;

// A LUT that swaps red and blue and darkens green, with an S-shaped shaper.
CubeLut swap_lut(std::uint32_t size, bool with_shaper) {
  // Red varies fastest in the table, then green, then blue, so the loops must stay nested in this
  // order. The size must be at least 2, since the coordinates are divided by size - 1.
  CubeLut lut;
  lut.size = size;
  for (std::uint32_t b = 0; b < size; ++b) {
    for (std::uint32_t g = 0; g < size; ++g) {
      for (std::uint32_t r = 0; r < size; ++r) {
        const float n = static_cast<float>(size - 1);
        lut.table.push_back({b / n, 0.8f * g / n, r / n});
      }
    }
  }
  if (with_shaper) {
    CubeLutShaper shaper;
    // Nine evenly spaced points give each channel a different curve (square, square root,
    // identity), so mixing up the shaper's channels would change the result.
    for (int i = 0; i < 9; ++i) {
      const float x = i / 8.0f;
      shaper.entries.push_back({x * x, std::sqrt(x), x});
    }
    lut.shaper = shaper;
  }
  return lut;
}

using RenderGpuTest = testing::GpuContextTest;

TEST_F(RenderGpuTest, EncodeMatchesItsCpuFormWithinOneCodeValue) {
  const std::uint32_t width = 67, height = 31;  // not a multiple of the workgroup
  std::vector<float> pixels = testing::ramp_pixels(width * height, -0.3f, 1.4f);
  auto gpu_words = gpu_encode_srgb_rgba8(*context_, pixels, width, height);
  ASSERT_TRUE(gpu_words.has_value()) << gpu_words.error().message();
  const std::vector<std::uint32_t> cpu_words = encode_srgb_rgba8_cpu(pixels);
  ASSERT_EQ(gpu_words->size(), cpu_words.size());
  for (std::size_t i = 0; i < cpu_words.size(); ++i) {
    // Compares byte by byte because a tolerance on whole words would mean nothing: one step in
    // alpha changes the word by 2^24.
    for (int shift = 0; shift < 32; shift += 8) {
      const int a = static_cast<int>(((*gpu_words)[i] >> shift) & 0xFF);
      const int b = static_cast<int>((cpu_words[i] >> shift) & 0xFF);
      ASSERT_LE(std::abs(a - b), 1) << "pixel " << i << " byte " << shift / 8;
    }
  }
}

TEST_F(RenderGpuTest, EncodeGivesTheKnownBytes) {
  // linear 0.5 -> 188; 1.5 and -0.2 -> 255 and 0; alpha 0.5 -> 127.5 -> 128 (even).
  const std::vector<float> pixels = {0.5f, 1.5f, -0.2f, 0.5f, 1, 0, 0.0031308f, 1};
  auto words = gpu_encode_srgb_rgba8(*context_, pixels, 2, 1);
  ASSERT_TRUE(words.has_value()) << words.error().message();
  EXPECT_EQ((*words)[0], 188u | 255u << 8 | 0u << 16 | 128u << 24);
  // Red is the lowest byte and alpha the highest. Blue 0.0031308 lies on the linear part of the
  // curve: 0.0031308 * 12.92 * 255 = 10.3, which rounds to 10.
  EXPECT_EQ((*words)[1], 255u | 0u << 8 | 10u << 16 | 255u << 24);
  EXPECT_EQ(encode_srgb_rgba8_cpu(pixels), *words);
}

TEST_F(RenderGpuTest, CubeLutMatchesItsCpuFormWithin1e5) {
  struct Case {
    std::uint32_t size;
    bool shaper;
    float strength;
  };
  const Case cases[] = {{2, false, 1.0f}, {17, false, 1.0f}, {5, true, 1.0f}, {9, true, 0.5f}, {33, false, 0.25f}};
  const std::uint32_t width = 65, height = 3;
  const std::vector<float> pixels = testing::ramp_pixels(width * height, -0.2f, 2.5f, 7);
  for (const Case& c : cases) {
    const CubeLut lut = swap_lut(c.size, c.shaper);
    // Tables are cached by key, so every distinct table here needs its own; a shared key would
    // reuse the table uploaded first. Strength is passed with each call and stays out of the key.
    const std::string key = "lut-" + std::to_string(c.size) + (c.shaper ? "-shaper" : "");
    auto on_gpu = gpu_apply_cube_lut(*context_, pixels, width, height, key, lut, c.strength, nullptr);
    ASSERT_TRUE(on_gpu.has_value()) << on_gpu.error().message();
    // The CPU form works in place, so it gets a copy and the input stays intact for the next case.
    std::vector<float> on_cpu = pixels;
    ASSERT_TRUE(apply_cube_lut_cpu(on_cpu, lut, c.strength));
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      // The tolerance is absolute up to magnitude 1 and relative above it: a value of 2 may differ
      // by 2e-5.
      ASSERT_NEAR((*on_gpu)[i], on_cpu[i], 1e-5f * std::max(1.0f, std::abs(on_cpu[i])))
          << "size " << c.size << " value " << i;
    }
  }
}

TEST_F(RenderGpuTest, CubeLutStrengthRules) {
  const CubeLut lut = swap_lut(3, false);
  const std::vector<float> pixels = {0.2f, 0.4f, 0.6f, 0.5f};
  struct Case {
    float strength;
    std::optional<GpuErrorKind> error;
  };
  // Zero and everything below it, even minus infinity, skips the pass and succeeds. NaN and
  // anything above 1 is an error; 1.0000001f is the first float after 1, so the upper bound has no
  // slack.
  const Case cases[] = {{0.0f, std::nullopt},
                        {-1.0f, std::nullopt},
                        {-INFINITY, std::nullopt},
                        {NAN, GpuErrorKind::InvalidInput},
                        {1.0000001f, GpuErrorKind::InvalidInput},
                        {INFINITY, GpuErrorKind::InvalidInput}};
  for (const Case& c : cases) {
    auto out = gpu_apply_cube_lut(*context_, pixels, 1, 1, "k", lut, c.strength, nullptr);
    if (c.error) {
      ASSERT_FALSE(out.has_value()) << c.strength;
      EXPECT_EQ(out.error().kind, *c.error);
    } else {
      ASSERT_TRUE(out.has_value()) << c.strength;
      EXPECT_EQ(*out, pixels) << "skipped passes keep their input exactly";
    }
  }
  // Holds only while no case above has a strength that really runs the pass, as that would upload
  // a table under "k".
  EXPECT_EQ(context_->lut_tables().size(), 0u) << "a skipped or refused pass uploads no table";
}

TEST_F(RenderGpuTest, CancelledCubeLutPassFails) {
  CancelToken token;
  token.cancel();
  const std::vector<float> pixels = {0.2f, 0.4f, 0.6f, 1};
  // The LUT is valid and the strength is 1, so the pass is neither skipped nor refused for its
  // input, and the token alone decides the outcome.
  auto out = gpu_apply_cube_lut(*context_, pixels, 1, 1, "k", swap_lut(2, false), 1.0f, &token);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, GpuErrorKind::Cancelled);
}

TEST_F(RenderGpuTest, CubeLutTablesAreUploadedOncePerKeyAndRefusedWhenOutOfBounds) {
  const std::vector<float> pixels = {0.2f, 0.4f, 0.6f, 1};
  ASSERT_TRUE(gpu_apply_cube_lut(*context_, pixels, 1, 1, "a", swap_lut(4, false), 1.0f, nullptr));
  auto first = context_->lut_tables().get("a");
  ASSERT_TRUE(first.has_value());
  // Four points a side make 64 entries. Each takes 16 bytes on the device, four floats' worth,
  // although the LUT holds three values per entry.
  EXPECT_EQ(context_->lut_tables().bytes(), 64u * 16);
  ASSERT_TRUE(gpu_apply_cube_lut(*context_, pixels, 1, 1, "a", swap_lut(4, false), 1.0f, nullptr));
  EXPECT_EQ(context_->lut_tables().get("a"), first) << "the second render reuses the table";

  // 129^3 samples of 16 bytes exceed 32 MiB: refused, not cached.
  CubeLut huge;
  // The smallest size over the limit: 128^3 entries of 16 bytes are exactly 32 MiB, while 129^3
  // take 34,347,024 bytes.
  huge.size = 129;
  huge.table.resize(129u * 129u * 129u);
  auto refused = gpu_apply_cube_lut(*context_, pixels, 1, 1, "huge", huge, 1.0f, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, GpuErrorKind::InvalidBufferSize);
  EXPECT_FALSE(context_->lut_tables().contains("huge"));

  CubeLut one_point;
  // The table length agrees with the size, so the refusal is for the size itself: a single point
  // leaves no interval to interpolate over.
  one_point.size = 1;
  one_point.table = {{1, 1, 1}};
  auto malformed = gpu_apply_cube_lut(*context_, pixels, 1, 1, "one", one_point, 1.0f, nullptr);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind, GpuErrorKind::InvalidInput);
}

// A device whose storage-buffer range is smaller than the image refuses the
// passes with InvalidBufferSize, and the encode falls back to the CPU form.
TEST(RenderGpuStorageRange, PassesRefuseBuffersBeyondTheRangeAndTheEncodeFallsBack) {
  gpu::DeviceOptions options = gpu::testing::test_device_options();
  // The cap is fixed when the device is created, so this test cannot share the fixture's context.
  options.storage_buffer_range_cap = 4096;  // 256 pixels of four floats
  auto context = RapidGpuContext::create(options);
  ASSERT_TRUE(context.has_value()) << context.error().message();
  const std::uint32_t width = 16;
  // At 16 rows the image takes exactly 4096 bytes and must still be accepted; at 17 it takes 4352
  // and must be refused. Together they pin the limit as inclusive.
  for (std::uint32_t height : {16u, 17u}) {
    const std::vector<float> pixels = testing::ramp_pixels(width * height, 0.0f, 1.0f);
    auto words = gpu_encode_srgb_rgba8(**context, pixels, width, height);
    auto lut = gpu_apply_cube_lut(**context, pixels, width, height, "k", swap_lut(2, false), 1.0f, nullptr);
    if (height == 16) {
      EXPECT_TRUE(words.has_value());
      EXPECT_TRUE(lut.has_value());
    } else {
      ASSERT_FALSE(words.has_value());
      EXPECT_EQ(words.error().kind, GpuErrorKind::InvalidBufferSize);
      ASSERT_FALSE(lut.has_value());
      EXPECT_EQ(lut.error().kind, GpuErrorKind::InvalidBufferSize);
    }
    // The wrapper must succeed at both heights: where the direct GPU call above reports an error,
    // the caller still gets the CPU words.
    EXPECT_EQ(encode_srgb_rgba8(context->get(), pixels, width, height), encode_srgb_rgba8_cpu(pixels));
  }
  // Checked by hand because this test does not use the fixture, whose teardown does it elsewhere.
  EXPECT_EQ((*context)->device().validation_message_count(), 0u);
}

}  // namespace
}  // namespace ambrisa::render

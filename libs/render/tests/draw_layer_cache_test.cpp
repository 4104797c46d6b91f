/*
 * Checks what the draw layer cache uploads, keeps and evicts, by looking at its byte counts, its
 * buffer handles and the contents read back from the device. A layer is found by its key; the
 * raster passed in is compared with what is held, and the entry reports how many bytes had to be
 * written. Layers with strokes also keep a CPU copy, which allows partial uploads at twice the
 * memory. Tests on the shared context use its own cache, while the budget test makes small ones so
 * that a few 8 x 8 rasters fill them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "ambrisa/render/draw_layer_cache.hpp"
#include "gpu_context_test.hpp"
#include "test_images.hpp"

namespace ambrisa::render {
namespace {

using DrawLayerCacheTest = testing::GpuContextTest;

// Device buffers are read through a readback buffer of the same size. The mapped bytes are used as
// soon as run returns, so this relies on run waiting for the copy.
std::vector<float> device_bytes(const gpu::Device& device, const gpu::BufferHandle& buffer) {
  auto readback = device.create_buffer("test readback", gpu::BufferKind::Readback, buffer->size());
  EXPECT_TRUE(readback.has_value());
  gpu::CommandRecorder recorder = device.begin("test copy");
  recorder.copy_buffer(buffer, *readback, buffer->size());
  EXPECT_TRUE(device.run(std::move(recorder)).has_value());
  std::vector<float> values(buffer->size() / 4);
  std::memcpy(values.data(), (*readback)->mapped().data(), buffer->size());
  return values;
}

// Writes all four channels, alpha included, so each painted pixel differs in all of its 16 bytes.
// The block must lie inside the raster, as nothing is clipped.
void paint_block(std::vector<float>& raster, std::uint32_t width, std::uint32_t x0, std::uint32_t y0,
                 std::uint32_t w, std::uint32_t h, float value) {
  for (std::uint32_t y = y0; y < y0 + h; ++y)
    for (std::uint32_t x = x0; x < x0 + w; ++x)
      for (int k = 0; k < 4; ++k) raster[(std::size_t{y} * width + x) * 4 + k] = value;
}

TEST_F(DrawLayerCacheTest, AChangedBlockOfALayerWithStrokesUploadsOnlyItsRows) {
  const std::uint32_t n = 1000;
  const gpu::Device& device = context_->device();
  DrawLayerCache& cache = context_->draw_layers();
  std::vector<float> raster = testing::ramp_pixels(std::size_t{n} * n, 0, 1);
  auto first = cache.source(device, "layer", raster, n, n, true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // 1000 x 1000 pixels of 16 bytes each.
  EXPECT_EQ(first->bytes_written, 16'000'000u);
  EXPECT_EQ(cache.bytes(), 32'000'000u);  // the raster and its CPU copy

  auto again = cache.source(device, "layer", raster, n, n, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes_written, 0u);
  // An unchanged raster costs no upload and keeps its buffer, so handles taken earlier stay
  // current.
  EXPECT_EQ(again->buffer, first->buffer);

  struct Case {
    const char* name;
    std::function<void(std::vector<float>&)> change;
    std::uint64_t written;
  };
  // The changes add up from case to case, and each is compared with the raster of the case before.
  // The first writes 10 rows of 10 * 16 = 160 bytes. Half the raster would be 8,000,000 bytes but
  // is sent whole, and two opposite corners span the full raster although just two pixels differ.
  const Case cases[] = {
      {"10x10 block", [&](auto& r) { paint_block(r, n, 300, 400, 10, 10, 2.0f); }, 10 * 160},
      {"a NaN pixel", [&](auto& r) { paint_block(r, n, 7, 9, 1, 1, NAN); }, 16},
      {"half the raster", [&](auto& r) { paint_block(r, n, 0, 0, 500, 1000, 3.0f); }, 16'000'000},
      {"two opposite corners", [&](auto& r) {
         paint_block(r, n, 0, 0, 1, 1, 4.0f);
         paint_block(r, n, n - 1, n - 1, 1, 1, 4.0f);
       }, 16'000'000},
  };
  for (const Case& c : cases) {
    c.change(raster);
    auto updated = cache.source(device, "layer", raster, n, n, true);
    ASSERT_TRUE(updated.has_value()) << c.name;
    EXPECT_EQ(updated->bytes_written, c.written) << c.name;
    EXPECT_EQ(updated->buffer, first->buffer) << c.name;
    const std::vector<float> held = device_bytes(device, updated->buffer);
    // Compared as bytes because a NaN is unequal to itself, so comparing floats would fail on the
    // NaN case even with a correct upload.
    EXPECT_EQ(std::memcmp(held.data(), raster.data(), raster.size() * 4), 0) << c.name;
  }
}

TEST_F(DrawLayerCacheTest, WithoutStrokesAChangeUploadsTheWholeRasterAndANewSizeReplacesTheEntry) {
  const gpu::Device& device = context_->device();
  DrawLayerCache& cache = context_->draw_layers();
  std::vector<float> raster = testing::ramp_pixels(64 * 64, 0, 1);
  ASSERT_TRUE(cache.source(device, "plain", raster, 64, 64, false).has_value());
  // Without strokes there is no CPU copy: 64 * 64 * 16 = 65,536 bytes, counted once. The 2 x 2
  // change below therefore sends all of it.
  EXPECT_EQ(cache.bytes(), 64u * 64 * 16);
  paint_block(raster, 64, 1, 1, 2, 2, 5.0f);
  auto changed = cache.source(device, "plain", raster, 64, 64, false);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->bytes_written, 64u * 64 * 16);

  // 128 x 32 has as many pixels as 64 x 64, so the byte size is equal and the new shape alone must
  // replace the buffer.
  const std::vector<float> wider = testing::ramp_pixels(128 * 32, 0, 1);
  auto resized = cache.source(device, "plain", wider, 128, 32, false);
  ASSERT_TRUE(resized.has_value());
  EXPECT_NE(resized->buffer, changed->buffer);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(device_bytes(device, resized->buffer), wider);
}

TEST_F(DrawLayerCacheTest, TheBudgetEvictsTheLeastRecentlyUsedAndPaintedRastersCount) {
  const gpu::Device& device = context_->device();
  const std::uint64_t b = 8 * 8 * 16;
  // Room for exactly three 8 x 8 rasters of 1,024 bytes.
  DrawLayerCache cache(3 * b);
  const std::vector<float> raster = testing::ramp_pixels(64, 0, 1);
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(cache.source(device, key, raster, 8, 8, false).has_value());
  EXPECT_EQ(cache.bytes(), 3 * b);
  ASSERT_TRUE(cache.source(device, "a", raster, 8, 8, false).has_value());  // a hit moves "a" to the back
  // After the hit on "a" the order from oldest is b, c, a, so "d" pushes out "b".
  ASSERT_TRUE(cache.source(device, "d", raster, 8, 8, false).has_value());
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("a") && cache.contains("c") && cache.contains("d"));
  EXPECT_EQ(cache.bytes(), 3 * b);

  // The budget is full: the painted raster serves this render only.
  auto transient = cache.painted_raster(device, "a", 8, 8);
  ASSERT_TRUE(transient.has_value());
  EXPECT_EQ((*transient)->label(), "Ambrisa transient GPU brush raster");

  DrawLayerCache roomy(4 * b);
  ASSERT_TRUE(roomy.source(device, "a", raster, 8, 8, false).has_value());
  auto painted = roomy.painted_raster(device, "a", 8, 8);
  ASSERT_TRUE(painted.has_value());
  EXPECT_EQ((*painted)->label(), "Ambrisa cached GPU brush raster");
  // A second request returns the same buffer, and it is counted once: one raster plus one painted
  // raster makes 2 b.
  EXPECT_EQ(*roomy.painted_raster(device, "a", 8, 8), *painted);
  EXPECT_EQ(roomy.bytes(), 2 * b);

  // A raster larger than the whole budget, without strokes, is used but not kept.
  const std::vector<float> big = testing::ramp_pixels(20 * 20, 0, 1);
  auto once = roomy.source(device, "big", big, 20, 20, false);
  ASSERT_TRUE(once.has_value());
  EXPECT_FALSE(roomy.contains("big"));
  EXPECT_EQ(device_bytes(device, once->buffer), big);
}

}  // namespace
}  // namespace ambrisa::render

/*
 * Checks how uploaded source pixels and preview buffers are found again in the GPU context. A
 * source is keyed by a fingerprint, its width and height and its byte size; the fingerprint comes
 * from the pixels unless a hint was set just before the upload. The fixture supplies the context,
 * and the tests compare handles, cache counts and trace lines.
 */
#include "ambrisa/render/resident_caches.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "gpu_context_test.hpp"
#include "test_images.hpp"

namespace ambrisa::render {
namespace {

std::string hex(const Fingerprint& f) {
  std::string out;
  // Two digits and the terminating zero that snprintf writes.
  char two[3];
  for (std::uint8_t b : f) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Nine bytes make two chunks, which change the first two lanes. The last 32 digits therefore equal
// those of the empty input below.
TEST(ContentFingerprint, FourLanesOverEightByteChunks) {
  std::vector<std::byte> bytes;
  for (int i = 1; i <= 9; ++i) bytes.push_back(std::byte(i));  // one whole chunk, one padded
  EXPECT_EQ(hex(content_fingerprint(bytes)), "904658cf5d6c8eb273ef7a7d02fb8553d0319f29223809a4896c4eec98fa2e08");
  // No bytes: the starting lanes.
  EXPECT_EQ(hex(content_fingerprint({})), "d308a385886a3f24447370032e8a1913d0319f29223809a4896c4eec98fa2e08");
}

using ResidentCachesTest = testing::GpuContextTest;

TEST_F(ResidentCachesTest, SameBytesOfAnotherSizeAreAnotherEntryAndARepeatIsAHit) {
  const auto pixels = testing::ramp_pixels(12, 0, 1);
  auto wide = upload_source_pixels(*context_, pixels, 4, 3);
  auto tall = upload_source_pixels(*context_, pixels, 3, 4);
  auto again = upload_source_pixels(*context_, pixels, 4, 3);
  ASSERT_TRUE(wide && tall && again);
  EXPECT_NE(*wide, *tall);
  EXPECT_EQ(*wide, *again);
  EXPECT_EQ(context_->source_cache().size(), 2u);
  // Two entries of 12 pixels, each pixel four floats or 16 bytes. The repeated upload adds
  // nothing.
  EXPECT_EQ(context_->source_cache().bytes(), 2u * 12 * 16);
}

TEST_F(ResidentCachesTest, AHintNamesTheSourceOnceAndTheGuardClearsIt) {
  const auto pixels = testing::ramp_pixels(4, 0, 1);
  Fingerprint hint{};
  hint[0] = 7;
  {
    // The guard needs a name: an unnamed one would be destroyed at the end of the statement, and
    // the hint would be gone before the upload.
    auto guard = set_source_cache_hint(*context_, hint);
    ASSERT_TRUE(upload_source_pixels(*context_, pixels, 2, 2));
    EXPECT_FALSE(context_->hint_cell()->has_value()) << "the upload took the hint";
    EXPECT_TRUE(context_->source_cache().contains(SourceCacheKey{hint, 2, 2, 64}));
  }
  {
    auto unused = set_source_cache_hint(*context_, hint);
  }
  EXPECT_FALSE(context_->hint_cell()->has_value()) << "the guard cleared the hint";
  ASSERT_TRUE(upload_source_pixels(*context_, pixels, 2, 2));
  // With no hint left, the key falls back to the fingerprint of the pixel bytes. 64 is 2 x 2
  // pixels at 16 bytes each.
  EXPECT_TRUE(context_->source_cache().contains(
      SourceCacheKey{content_fingerprint(std::as_bytes(std::span(pixels))), 2, 2, 64}));
}

TEST_F(ResidentCachesTest, TheTraceSwitchIsOnWhenPresentEvenEmpty) {
  setenv("AMBRISA_GPU_TRACE", "", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(upload_source_pixels(*context_, testing::ramp_pixels(4, 0, 1), 2, 2));
  const std::string trace = ::testing::internal::GetCapturedStderr();
  unsetenv("AMBRISA_GPU_TRACE");
  EXPECT_NE(trace.find("ambrisa-gpu source_hash_ms="), std::string::npos) << trace;
  EXPECT_NE(trace.find("ambrisa-gpu source_upload_ms="), std::string::npos) << trace;
  EXPECT_NE(trace.find(" bytes=64\n"), std::string::npos) << trace;
}

// The encoding flag is part of what a slot must match: at the same size, switching it gives other
// output and readback buffers. Without encoding there is no encoded buffer.
TEST_F(ResidentCachesTest, PreviewSlotIsReusedUntilASizeOrTheEncodingChanges) {
  auto first = preview_buffers(*context_, 1600, 400, true);
  auto same = preview_buffers(*context_, 1600, 400, true);
  auto plain = preview_buffers(*context_, 1600, 400, false);
  ASSERT_TRUE(first && same && plain);
  EXPECT_EQ(first->output, same->output);
  EXPECT_EQ(first->encoded, same->encoded);
  EXPECT_NE(first->output, plain->output);
  EXPECT_NE(first->readback, plain->readback);
  EXPECT_EQ(plain->encoded, nullptr);
}

}  // namespace
}  // namespace ambrisa::render

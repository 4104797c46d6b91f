/*
 * Checks how StoredMaskCaches turns mask and depth files on disk into float values, using small
 * PGM images generated by the tests. A test writes a file, describes it by path, digest and size,
 * and asks the cache for it at some output size, region or viewport. All calls within one test go
 * to the same cache object, so later calls see what earlier ones left there and the hashed and
 * decoded counters keep adding up. The order of calls in a test is therefore part of what it
 * checks.
 */
#include "ambrisa/render/stored_masks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so caches_ starts without entries from
// another test.
class StoredMasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test processes that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("render-stored-masks-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // Also runs after a failed ASSERT, which only returns from the test body.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a grey PGM whose pixel (x, y) is value(x, y) and returns its SHA-256.
  template <class Value>
  std::string write_pgm(const fs::path& path, std::uint32_t w, std::uint32_t h, Value value) {
    // The header is part of the digested bytes, so equal pixels under other dimensions give
    // another digest.
    std::string bytes = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (std::uint32_t y = 0; y < h; ++y) {
      // One byte per pixel, row by row. The value must lie in 0..255, since the cast keeps only
      // the low eight bits.
      for (std::uint32_t x = 0; x < w; ++x) bytes.push_back(static_cast<char>(value(x, y)));
    }
    // The unnamed stream is destroyed at the end of this statement, which closes the file before a
    // test reads it or changes its times.
    std::ofstream(path, std::ios::binary) << bytes;
    return platform::sha256_hex(bytes);
  }

  // Builds a reference that agrees with its file in digest, path and size. Tests that need a bad
  // reference copy this one and alter a single field.
  template <class Value>
  editing::ZevirMaskRef mask_ref(const std::string& name, std::uint32_t w, std::uint32_t h, Value value) {
    editing::ZevirMaskRef ref;
    fs::path path = dir_ / name;
    ref.mask_blob = write_pgm(path, w, h, value);
    ref.mask_path = editing::RecordedPath{path.string()};
    ref.width = w, ref.height = h;
    // Two rows of an affine map, here the identity. The third value is the shift in x, in mask
    // pixels.
    ref.transform = {1, 0, 0, 0, 1, 0};
    return ref;
  }

  // w and h are the output size, which may differ from the mask size held in ref.
  std::expected<std::vector<float>, RapidError> resolve(const editing::ZevirMaskRef& ref, std::uint32_t w,
                                                        std::uint32_t h, const MaskFrame& frame = {},
                                                        const RgbaImage* working = nullptr) {
    return caches_.resolve_mask_ref(ref, w, h, frame, working, roots_, nullptr);
  }

  fs::path dir_;
  std::vector<fs::path> roots_{fs::temp_directory_path()};
  StoredMaskCaches caches_;
};

auto left_half = [](std::uint32_t x, std::uint32_t) { return x < 4 ? 255 : 0; };

TEST_F(StoredMasksTest, RefusesMissingChangedAndMismatchedContent) {
  auto ref = mask_ref("m.pgm", 8, 4, left_half);
  auto no_path = ref;
  no_path.mask_path.reset();
  auto changed = ref;
  // Still 64 hexadecimal digits, so the digest is well formed and merely does not match the file.
  changed.mask_blob = std::string(64, 'a');
  auto other_size = ref;
  // The digest still matches here; only the recorded width 9 disagrees with the 8 in the PGM
  // header.
  other_size.width = 9;
  struct Case {
    const char* name;
    editing::ZevirMaskRef ref;
    std::string message;
  } cases[] = {
      {"no path", no_path, "rapid preview failed: mask content path is unavailable for this local preview"},
      {"changed", changed, "rapid preview failed: mask content changed since the edit document was saved"},
      {"other size", other_size, "rapid mask is invalid"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(c.ref, 8, 4);
    ASSERT_FALSE(resolved.has_value()) << c.name;
    EXPECT_EQ(resolved.error().message(), c.message) << c.name;
  }
  EXPECT_EQ(caches_.decoded_bytes(), 0u);  // failures store nothing
  // The intact reference names the same file as the refused ones, so this also shows that a
  // refusal does not block later use.
  auto resolved = resolve(ref, 8, 4);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  ASSERT_EQ(resolved->size(), 32u);
  EXPECT_FLOAT_EQ((*resolved)[0], 1);
  EXPECT_FLOAT_EQ((*resolved)[7], 0);
}

TEST_F(StoredMasksTest, UnchangedFilesAreNeitherHashedNorDecodedAgain) {
  auto ref = mask_ref("m.pgm", 8, 4, left_half);
  RgbaImage working{8, 4, std::vector<float>(8 * 4 * 4, 0.5f)};
  ASSERT_TRUE(resolve(ref, 8, 4).has_value());
  ASSERT_TRUE(resolve(ref, 8, 4).has_value());           // the finished result
  // A new output size and a working image rule out the finished 8 x 4 result, yet the counters
  // below stay at 1 because the decoded pixels are reused.
  ASSERT_TRUE(resolve(ref, 4, 2, {}, &working).has_value());  // the decoded file
  EXPECT_EQ(caches_.counters().hashed, 1u);
  EXPECT_EQ(caches_.counters().decoded, 1u);

  // Touched, same bytes: hashed, found equal, decoded again.
  const fs::path path = ref.mask_path->text;
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
  // Same arguments as the last call before the touch, so the file's new time is the only reason
  // for more work.
  auto touched = resolve(ref, 4, 2, {}, &working);
  ASSERT_TRUE(touched.has_value()) << touched.error().message();
  EXPECT_EQ(caches_.counters().hashed, 2u);
  EXPECT_EQ(caches_.counters().decoded, 2u);

  // Other bytes of the same length under the old modification time: the
  // change time gives the rewrite away.
  const auto stamp = fs::last_write_time(path);
  ::usleep(20'000);
  // The inverted mask has the same header and pixel count, so the file length cannot reveal the
  // change.
  write_pgm(path, 8, 4, [](std::uint32_t x, std::uint32_t) { return x < 4 ? 0 : 255; });
  fs::last_write_time(path, stamp);
  auto rewritten = resolve(ref, 4, 2, {}, &working);
  // ref still carries the digest of the first bytes, so hashing the rewritten file must end in a
  // refusal.
  ASSERT_FALSE(rewritten.has_value());
  // text holds the bare reason; message() puts "rapid preview failed: " in front of it, as the
  // first test expects.
  EXPECT_EQ(rewritten.error().text, "mask content changed since the edit document was saved");
}

TEST_F(StoredMasksTest, SmallPreviewsReduceLargeMasksAndKeepTheirTransform) {
  // A step at x = 1024 of 2048, moved 512 saved-mask pixels to the right:
  // the step lands at three quarters of the width whether or not the mask
  // is first reduced to 1024 pixels.
  auto ref = mask_ref("wide.pgm", 2048, 8, [](std::uint32_t x, std::uint32_t) { return x < 1024 ? 255 : 0; });
  ref.transform = {1, 0, 512, 0, 1, 0};
  for (std::uint32_t width : {256u, 800u}) {
    auto resolved = resolve(ref, width, 2);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    // (1024 + 512) / 2048 = 0.75, so the step falls at column 192 of 256 and at column 600 of 800.
    const std::uint32_t step = width * 3 / 4;
    // Three columns of distance on either side leave room for the step to be softened by
    // resampling.
    EXPECT_GT((*resolved)[step - 3], 0.99f) << width;
    EXPECT_LT((*resolved)[step + 3], 0.01f) << width;
    // A shift to the left would put the step at a quarter of the width and make the middle 0.
    EXPECT_GT((*resolved)[width / 2], 0.99f) << width;  // moved right, not left
  }
}

TEST_F(StoredMasksTest, RegionsCropAndARegionPastTheMaskIsRefused) {
  auto ref = mask_ref("m.pgm", 8, 4, left_half);
  MaskFrame frame;
  // Columns 4 to 7 of the 8-pixel mask, exactly the black half.
  frame.region = PreviewRoi{4, 0, 4, 4};
  auto right = resolve(ref, 4, 4, frame);
  ASSERT_TRUE(right.has_value()) << right.error().message();
  for (float v : *right) EXPECT_FLOAT_EQ(v, 0);
  frame.region = PreviewRoi{0, 0, 4, 4};
  auto left = resolve(ref, 4, 4, frame);  // another frame: not the cached right half
  ASSERT_TRUE(left.has_value());
  for (float v : *left) EXPECT_FLOAT_EQ(v, 1);

  // A region of a frame twice the mask's size is scaled onto the mask.
  frame.region = PreviewRoi{8, 0, 8, 8};
  // Frame column 8 maps to mask column 8 * 8 / 16 = 4, so the region covers the black half again.
  // Read without scaling, it would start past the mask's last column.
  frame.frame_width = 16, frame.frame_height = 8;
  auto scaled = resolve(ref, 4, 4, frame);
  ASSERT_TRUE(scaled.has_value()) << scaled.error().message();
  for (float v : *scaled) EXPECT_FLOAT_EQ(v, 0);
  frame.frame_width = frame.frame_height = 0;

  // A quarter turn makes the frame 4 x 8: x + width = 6 passes 4.
  FrameGeometry turned;
  turned.rotation_degrees = 90;
  // Only the address is stored, so turned has to outlive the resolve call below.
  frame.geometry = &turned;
  // Without the turn this region would fit the 8 x 4 frame, so the refusal shows that the bounds
  // follow the rotation.
  frame.region = PreviewRoi{2, 0, 4, 4};
  auto past = resolve(ref, 4, 4, frame);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "rapid preview request is invalid");
}

TEST_F(StoredMasksTest, DepthMapsDecodeOnceAndFollowTheViewport) {
  const fs::path path = dir_ / "depth.pgm";
  // x * 17 spreads 16 columns over 0 to 255, so column x decodes to x / 15.
  const std::string blob = write_pgm(path, 16, 2, [](std::uint32_t x, std::uint32_t) { return x * 17; });
  const editing::RecordedPath recorded{path.string()};
  auto whole = caches_.load_local_depth_content(recorded, blob, 16, 2, nullptr, std::nullopt, roots_);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_NEAR((*whole)[0], 0, 1e-6);
  EXPECT_NEAR((*whole)[15], 1, 1e-6);
  // The right half of a 32-pixel-wide full image, at 8 output pixels.
  DepthViewport right{{16, 0, 16, 4}, 32, 4};
  // Each map column covers two image columns, so image columns 16 to 31 are map columns 8 to 15,
  // one for each output pixel.
  auto part = caches_.load_local_depth_content(recorded, blob, 8, 2, nullptr, right, roots_);
  ASSERT_TRUE(part.has_value()) << part.error().message();
  // The first value is 8 * 17 / 255 = 0.533 and the last is 15 * 17 / 255 = 1.
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_NEAR((*part)[i], (8 + i) * 17 / 255.0f, 1e-5) << i;
  DepthViewport left{{0, 0, 16, 4}, 32, 4};
  auto other = caches_.load_local_depth_content(recorded, blob, 8, 2, nullptr, left, roots_);
  ASSERT_TRUE(other.has_value());
  EXPECT_NEAR((*other)[0], 0, 1e-6);  // not the right half's cached result
  // Three calls with different sizes or viewports have shared one decoded file.
  EXPECT_EQ(caches_.counters().decoded, 1u);

  // 20 + 16 = 36 runs past the image width of 32.
  DepthViewport past{{20, 0, 16, 4}, 32, 4};
  auto refused = caches_.load_local_depth_content(recorded, blob, 8, 2, nullptr, past, roots_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RapidErrorKind::InvalidPreviewRequest);
  // The digest belongs to a map that is already decoded, but without a path the request is still
  // refused.
  auto missing = caches_.load_local_depth_content(std::nullopt, blob, 8, 2, nullptr, std::nullopt, roots_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "depth content path is unavailable for this local preview");
}

}  // namespace
}  // namespace ambrisa::render

#include "ambrisa/render/restoration_protection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/rapid_renderer.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;
namespace ops = editing::operations;

class RestorationProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests running at the same time from sharing or
    // deleting each other's files.
    dir_ = fs::temp_directory_path() / ("render-protection-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A grey PGM mask whose pixel (x, y) is value(x, y), as a mask reference.
  template <class Value>
  editing::ZevirMaskRef mask_ref(const std::string& name, std::uint32_t w, std::uint32_t h, Value value) {
    std::string bytes = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) bytes.push_back(static_cast<char>(value(x, y)));
    }
    const fs::path path = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a reader opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    editing::ZevirMaskRef ref;
    // The hash covers the header as well as the pixels, exactly as written, so a later change to
    // the file no longer agrees with the reference.
    ref.mask_blob = platform::sha256_hex(bytes);
    ref.mask_path = editing::RecordedPath{path.string()};
    ref.width = w, ref.height = h;
    ref.transform = {1, 0, 0, 0, 1, 0};
    return ref;
  }
  static ops::RestorationProtection protection(editing::ZevirMaskRef mask, float strength, bool invert = false,
                                               editing::ZevirMaskCombineMode combine =
                                                   editing::ZevirMaskCombineMode::replace) {
    return ops::RestorationProtection{std::move(mask), strength, invert, combine};
  }
  std::expected<std::optional<std::vector<float>>, RapidError> mask(
      const std::vector<editing::ZevirOperation>& operations, std::uint32_t w, std::uint32_t h,
      const editing::ZevirGeneratedCanvas* canvas = nullptr) {
    return restoration_protection_mask(caches_, operations, w, h, nullptr, canvas, roots_, nullptr);
  }

  fs::path dir_;
  // The parent of dir_, so masks written by mask_ref lie below an allowed root.
  std::vector<fs::path> roots_{fs::temp_directory_path()};
  StoredMaskCaches caches_;
};

auto left_half = [](std::uint32_t x, std::uint32_t) { return x < 4 ? 255 : 0; };
auto top_half = [](std::uint32_t, std::uint32_t y) { return y < 2 ? 255 : 0; };

TEST_F(RestorationProtectionTest, MasksAreWeightedInvertedAndFoldedInOrder) {
  const auto left = mask_ref("left.pgm", 8, 4, left_half);
  const auto top = mask_ref("top.pgm", 8, 4, top_half);
  using C = editing::ZevirMaskCombineMode;
  struct Case {
    const char* name;
    std::vector<editing::ZevirOperation> operations;
    // Expected at (0, 0), (5, 0), (0, 3), (5, 3).
    std::array<float, 4> expected;
  };
  // Each row folds from the first operation to the last. Inversion comes before strength: at (5,
  // 0) a 0 becomes 1, then 0.5. Results stay in 0..1: adding 0.5 to 1 gives 1 at (0, 0), and
  // subtracting 1 from 0 gives 0 at (5, 0). With the default mode the later mask discards the
  // earlier one.
  const Case cases[] = {
      {"one", {protection(left, 1)}, {1, 0, 1, 0}},
      {"weighted", {protection(left, 0.25f)}, {0.25f, 0, 0.25f, 0}},
      {"inverted", {protection(left, 0.5f, true)}, {0, 0.5f, 0, 0.5f}},
      {"added", {protection(left, 1), protection(top, 0.5f, false, C::add)}, {1, 0.5f, 1, 0}},
      {"intersected", {protection(left, 1), protection(top, 1, false, C::intersect)}, {1, 0, 0, 0}},
      {"subtracted", {protection(left, 1), protection(top, 1, false, C::subtract)}, {0, 0, 1, 0}},
      {"replaced", {protection(left, 1), protection(top, 1)}, {1, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    auto m = mask(c.operations, 8, 4);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    ASSERT_TRUE(m->has_value()) << c.name;
    const auto& v = **m;
    ASSERT_EQ(v.size(), 32u);
    // Rows are 8 wide, so (0, 3) is index 3 * 8 = 24 and (5, 3) is 29.
    const float got[4] = {v[0], v[5], v[24], v[29]};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6f) << c.name << " " << i;
  }
  // Without a protection operation the call succeeds with an empty optional, which a caller can
  // tell from an all-zero mask and from an error.
  auto none = mask({ops::Global{}}, 8, 4);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(RestorationProtectionTest, CanvasSurroundIsUnprotectedAndMaskFailuresEndIt) {
  // The 8 x 4 source sits at (4, 2) of a 16 x 8 canvas; the mask is asked at
  // half that size, so the source covers x 2..5, y 1..2.
  editing::ZevirGeneratedCanvas canvas{8, 4, 16, 8, {4, 2}};
  auto m = mask({protection(mask_ref("all.pgm", 8, 4, [](std::uint32_t, std::uint32_t) { return 255; }), 1)}, 8, 4,
                &canvas);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->has_value());
  std::vector<float> expected(32, 0.0f);
  for (std::size_t y = 1; y <= 2; ++y) {
    for (std::size_t x = 2; x <= 5; ++x) expected[y * 8 + x] = 1;
  }
  EXPECT_EQ(**m, expected);

  auto changed = mask_ref("changed.pgm", 8, 4, left_half);
  // Header and length stay the same, so the file is still a readable 8 x 4 mask and differs from
  // the reference just in its content hash.
  std::ofstream(dir_ / "changed.pgm", std::ios::binary) << "P5\n8 4\n255\n" << std::string(32, char(9));
  auto refused = mask({protection(changed, 1)}, 8, 4);
  EXPECT_FALSE(refused);
}

// A model that answers every pixel with one value.
class FlatModel final : public SuperResolutionSession {
 public:
  bool takes_display_referred() const override { return false; }
  std::expected<RgbaImage, std::string> upscale(const RgbaImage& image, std::uint32_t factor,
                                                const CancelToken*) override {
    RgbaImage out{image.width * factor, image.height * factor, {}};
    // Widening to size_t before multiplying keeps the count from wrapping at 32 bits. Alpha gets
    // the same 0.5 as the colours.
    out.pixels.assign(std::size_t{out.width} * out.height * 4, 0.5f);
    return out;
  }
};

TEST_F(RestorationProtectionTest, SuperResolutionKeepsProtectedPixelsConventional) {
  const fs::path source = dir_ / "photo.ppm";
  std::string bytes = "P6\n8 4\n255\n" + std::string(8 * 4 * 3, char(120));
  std::ofstream(source, std::ios::binary) << bytes;
  editing::ZevirEditDocument d;
  d.version = 1;
  d.rapid_build = "test";
  d.revision = 1;
  d.source.path.text = source.string();
  d.source.source_blob = platform::sha256_hex(bytes);
  d.source.width = 8, d.source.height = 4;
  d.source.input_stage = editing::PixelStage::display_rgb;
  ops::Detail detail;
  detail.super_resolution = 40;  // factor 2
  detail.super_resolution_strength = 1;
  auto left = mask_ref("left.pgm", 8, 4, left_half);
  // Ties the mask to this photo and the pixel stage it was drawn on, using the document's own
  // values.
  left.source_blob = d.source.source_blob;
  left.input_stage = d.source.input_stage;
  d.operations = {detail, protection(left, 1)};
  RapidPreviewOptions o;
  o.request_id = platform::Uuid::random_v4();
  o.revision = 1;
  // Twice the source on each side, matching the model's factor, so mask column 4 falls on output
  // column 8.
  o.width = 16, o.height = 8;
  o.quality = ZevirPreviewQuality::Full;
  RapidEngineRenderer renderer(nullptr, {dir_}, nullptr, RestorationModels{nullptr, std::make_shared<FlatModel>()});
  auto output = renderer.render_document(d, o, {});
  ASSERT_TRUE(output.has_value()) << output.error().message();
  ASSERT_TRUE(output->linear_pixels.has_value());
  const auto& px = output->linear_pixels->pixels;
  ASSERT_EQ(px.size(), 16u * 8 * 4);
  // The sRGB decoding of 120 is about 0.188, far enough from the model's 0.5 to show which path
  // made a pixel. The flat source keeps its value under ordinary enlargement.
  const float conventional = std::pow((120.0f / 255 + 0.055f) / 1.055f, 2.4f);
  // Columns 1 and 14 lie well away from the mask edge at column 8, where resampling could blend
  // both sides.
  EXPECT_NEAR(px[(3 * 16 + 1) * 4], conventional, 2e-3f);  // protected left side
  EXPECT_NEAR(px[(3 * 16 + 14) * 4], 0.5f, 2e-3f);         // the model's right side
}

}  // namespace
}  // namespace ambrisa::render

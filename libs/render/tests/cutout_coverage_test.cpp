/*
 * Builds coverage from cutout mask files and compares the result with a small grey guide's pixel
 * grid. The fixture writes each mask to a temporary directory, hashes the bytes it finds there and
 * records hash, path and size in a layer, much as a saved edit would. The coverage helper then
 * runs the whole path: checks, decoding, geometry or lens warp, resampling to the guide and
 * combining in stack order. Failures come back as error strings, which the refusal test compares
 * word for word.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/render/cutout_coverage.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;
namespace ops = editing::operations;
using Mode = editing::ZevirMaskCombineMode;

class CutoutCoverageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep directories apart when tests run at the same time, as
    // the same mask names recur between them.
    dir_ = fs::temp_directory_path() / ("render-cutout-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A grey PGM mask whose pixel (x, y) is `value(x, y)`.
  template <class Value>
  editing::ZevirCutoutMaskLayer layer(const std::string& name, std::uint32_t w, std::uint32_t h, Value value,
                                     Mode combine = Mode::replace, bool invert = false) {
    fs::path path = dir_ / name;
    {
      // The inner block closes the stream before the file is read back; bytes still in its buffer
      // would otherwise be missing from the hash.
      std::ofstream out(path, std::ios::binary);
      out << "P5\n" << w << " " << h << "\n255\n";
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) out.put(static_cast<char>(value(x, y)));
      }
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    editing::ZevirCutoutMaskLayer out;
    // The hash covers the whole file, header included, so any later rewrite of the file no longer
    // matches the layer.
    out.mask.mask_blob = platform::sha256_hex(bytes);
    out.mask.mask_path = editing::RecordedPath{path.string()};
    out.mask.width = w, out.mask.height = h;
    // Identity as two rows of three: x' = x and y' = y, with no shift.
    out.mask.transform = {1, 0, 0, 0, 1, 0};
    out.invert = invert;
    out.combine = combine;
    return out;
  }

  // The guide is fixed at 8 x 4, so a successful result has 32 values, and index 7 is the right
  // end of the top row.
  std::expected<std::vector<float>, std::string> coverage(const std::vector<editing::ZevirCutoutMaskLayer>& stack,
                                                          std::vector<editing::ZevirOperation> operations = {},
                                                          const CancelToken* cancel = nullptr) {
    return build_cutout_coverage(stack, operations, guide_, roots_, cancel);
  }

  fs::path dir_;
  RgbaImage guide_{8, 4, std::vector<float>(8 * 4 * 4, 0.5f)};
  // Members are initialised before SetUp fills dir_, so the root is the temporary directory
  // itself, the parent of every mask written here.
  std::vector<fs::path> roots_{fs::temp_directory_path()};
};

// With a PGM maximum of 255, these values decode to coverage 1 and 0.
auto left_half = [](std::uint32_t x, std::uint32_t) { return x < 4 ? 255 : 0; };
auto full = [](std::uint32_t, std::uint32_t) { return 255; };
auto empty = [](std::uint32_t, std::uint32_t) { return 0; };

TEST_F(CutoutCoverageTest, LayersCombineInStackOrder) {
  // Subtracting from nothing would give 0 everywhere, so a 1 on the left shows that the mode of
  // the first layer is ignored.
  auto half = layer("half.pgm", 8, 4, left_half, Mode::subtract);
  auto alone = coverage({half});
  ASSERT_TRUE(alone.has_value()) << alone.error();
  ASSERT_EQ(alone->size(), 32u);
  EXPECT_FLOAT_EQ((*alone)[0], 1);  // the first layer is never combined
  EXPECT_FLOAT_EQ((*alone)[7], 0);

  struct Case {
    Mode mode;
    float left, right;
  };
  // The left pixel has 1 in both layers, the right one 0 below and 1 above. Subtract gives 1 - 1 =
  // 0 on the left and stays at 0 on the right instead of going to -1; add stays at 1 where both
  // cover.
  const Case cases[] = {{Mode::add, 1, 1}, {Mode::intersect, 1, 0}, {Mode::subtract, 0, 0}, {Mode::replace, 1, 1}};
  for (const auto& c : cases) {
    auto combined = coverage({layer("a.pgm", 8, 4, left_half), layer("b.pgm", 8, 4, full, c.mode)});
    ASSERT_TRUE(combined.has_value()) << combined.error();
    EXPECT_FLOAT_EQ((*combined)[0], c.left) << int(c.mode);
    EXPECT_FLOAT_EQ((*combined)[7], c.right) << int(c.mode);
  }
  auto inverted = coverage({layer("zero.pgm", 8, 4, empty, Mode::replace, true)});
  ASSERT_TRUE(inverted.has_value());
  EXPECT_TRUE(std::all_of(inverted->begin(), inverted->end(), [](float v) { return v == 1; }));
}

TEST_F(CutoutCoverageTest, MasksFollowTheGeometryAndReachTheGuideSize) {
  // A 16 x 8 mask cropped to its left half is the left-half mask at the guide's 8 x 4.
  auto quarter = layer("q.pgm", 16, 8, [](std::uint32_t x, std::uint32_t) { return x < 4 ? 255 : 0; });
  ops::Geometry crop;
  crop.crop = editing::Float4{0, 0, 0.5f, 1};
  auto shaped = coverage({quarter}, {crop});
  ASSERT_TRUE(shaped.has_value()) << shaped.error();
  // The mask is resampled from 8 x 8 cropped pixels to 8 x 4, so the ends are compared with a
  // margin and the edge columns are left out.
  EXPECT_GT((*shaped)[0], 0.99f);
  EXPECT_LT((*shaped)[7], 0.01f);
}

TEST_F(CutoutCoverageTest, Refusals) {
  auto half = layer("half.pgm", 8, 4, left_half);
  EXPECT_EQ(coverage({}).error(), "cutout mask stack or rendered guide is empty");

  auto low = half;
  // The lowest accepted contrast is 0.25 inclusive: 0.2499 fails and 0.25 passes.
  low.mask.contrast = 0.2499f;
  EXPECT_EQ(coverage({low}).error(), "cutout mask refinements or dimensions are invalid");
  low.mask.contrast = 0.25f;
  EXPECT_TRUE(coverage({low}).has_value());

  auto wrong_size = half;
  // The file and its hash still agree here; just the recorded width of 9 differs from the 8
  // columns that are decoded.
  wrong_size.mask.width = 9;
  EXPECT_EQ(coverage({wrong_size}).error(), "cutout mask dimensions no longer match its recipe");

  auto pathless = half;
  pathless.mask.mask_path.reset();
  EXPECT_EQ(coverage({pathless}).error(), "cutout mask content path is unavailable");

  ops::LensCorrection named;
  // A profile id alone is not enough: the coefficients have to travel in the operation, as they do
  // once profile_data is set below.
  named.profile_id = "lens";
  EXPECT_EQ(coverage({half}, {named}).error(), "cutout lens profile data is missing from the edit document");

  // A lens profile moves the mask as it moves the image: with a positive
  // radial term each pixel takes the mask from farther out, so the covered
  // strip left of x = 2 widens.
  auto quarter = layer("quarter.pgm", 8, 4, [](std::uint32_t x, std::uint32_t) { return x < 2 ? 255 : 0; });
  named.profile_data = editing::ZevirLensProfile{};
  named.profile_data->profile_id = "lens";
  named.profile_data->coefficients = editing::ZevirLensDistortionCoefficients{{0.3f, 0, 0}, {0, 0}, {0, 0}};
  auto straight = coverage({quarter});
  auto corrected = coverage({quarter}, {named});
  ASSERT_TRUE(straight.has_value()) << straight.error();
  ASSERT_TRUE(corrected.has_value()) << corrected.error();
  // Column 2 is the first one outside the strip, so it is 0 without the profile and more than half
  // covered with it.
  EXPECT_EQ((*straight)[2], 0);
  EXPECT_GT((*corrected)[2], 0.5f);

  CancelToken cancel;
  cancel.cancel();
  EXPECT_EQ(coverage({half}, {}, &cancel).error(), "export canceled");

  // Replaced on disk: refused before it is decoded.
  std::ofstream(dir_ / "half.pgm", std::ios::binary | std::ios::trunc) << "not a mask";
  EXPECT_EQ(coverage({half}).error(), "cutout mask changed since the edit document was saved");
}

}  // namespace
}  // namespace ambrisa::render

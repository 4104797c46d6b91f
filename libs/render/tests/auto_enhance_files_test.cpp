/*
 * Exercises automatic enhancement from files on disk, with and without masks. The fixture writes
 * small netpbm images into a directory of its own, a test passes them to the file functions, and
 * the result is compared with analyze_current_result run on pixels the test picked itself from the
 * decoded image. These comparisons therefore check which pixels are selected, not the formulas
 * behind the suggestions. Refused masks and unreadable files are checked by their errors, and mask
 * decoding by its values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ambrisa/render/auto_enhance_files.hpp"
#include "ambrisa/render/mask_image.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;

class AutoEnhanceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's files,
    // which matters because TearDown deletes the whole directory.
    dir_ = fs::temp_directory_path() / ("ambrisa-auto-enhance-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A binary PPM (colour) or PGM (grey) whose samples come from `sample`.
  fs::path write_netpbm(const std::string& name, std::uint32_t width, std::uint32_t height, int channels,
                        const std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)>& sample) {
    // Writing a name again replaces the earlier file, which the size test relies on when it reuses
    // one name for both of its images.
    const fs::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out << (channels == 1 ? "P5" : "P6") << "\n" << width << " " << height << "\n255\n";
    std::string bytes;
    bytes.reserve(std::size_t{width} * height * channels);
    // Samples go out row by row with the channels of a pixel side by side, one byte each, as the
    // binary formats expect after a maximum value of 255.
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        for (int c = 0; c < channels; ++c) bytes.push_back(static_cast<char>(sample(x, y, c)));
    out << bytes;
    return path;
  }

  // An image whose left half is dark and whose right half is bright and blue.
  fs::path halves(std::uint32_t width = 40, std::uint32_t height = 20) {
    // Left pixels are 30 in all channels, right pixels are 200, 200, 240. At the default width the
    // border lies between columns 19 and 20.
    return write_netpbm("halves.ppm", width, height, 3, [width](std::uint32_t x, std::uint32_t, int c) {
      return static_cast<std::uint8_t>(x < width / 2 ? 30 : (c == 2 ? 240 : 200));
    });
  }

  // Builds the reference an edit would hold for a mask that matches its file in hash and size.
  // Tests of refusals start from such a reference and spoil one field.
  editing::ZevirMaskRef saved_mask(const std::string& name, std::uint32_t width, std::uint32_t height,
                                   const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& value) {
    const fs::path path =
        write_netpbm(name, width, height, 1, [&](std::uint32_t x, std::uint32_t y, int) { return value(x, y); });
    editing::ZevirMaskRef ref;
    // The file is already closed here, because the stream ended with write_netpbm, so the hash
    // covers all of its bytes.
    ref.mask_blob = *sha256_file_hex(path);
    ref.mask_path = editing::RecordedPath{path.string()};
    ref.width = width;
    ref.height = height;
    // Read as two rows of three, this is the identity, so the mask stays where it was drawn.
    ref.transform = {1, 0, 0, 0, 1, 0};
    return ref;
  }

  fs::path dir_;
};

// The decoded pixels of columns [first, last) of every row.
std::vector<float> columns(const RgbaImage& image, std::uint32_t first, std::uint32_t last) {
  std::vector<float> out;
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = first; x < last; ++x) {
      // Four floats per pixel: in an image 40 wide, column 20 of row 1 starts at (40 + 20) * 4 =
      // 240.
      const float* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
      out.insert(out.end(), p, p + 4);
    }
  return out;
}

TEST_F(AutoEnhanceFiles, AnImageOf2To20PixelsIsAnalysedWholeAndOneMoreSwitchesToTheGrid) {
  // Odd columns dark, even columns bright: the grid of step 2 sees only the bright ones.
  auto striped = [](std::uint32_t x, std::uint32_t, int) { return static_cast<std::uint8_t>(x % 2 ? 20 : 220); };
  struct Case {
    std::uint32_t width, height;
    bool whole;
  };
  // The sizes sit on either side of the limit: 1024 x 1024 is 1,048,576 pixels, exactly 2 to the
  // 20th, and 17 x 61681 is 1,048,577.
  for (const Case& c : {Case{1024, 1024, true}, Case{17, 61681, false}}) {
    const fs::path path = write_netpbm("striped.ppm", c.width, c.height, 3, striped);
    auto image = decode_auto_enhance_source(path);
    ASSERT_TRUE(image.has_value()) << image.error();
    std::vector<float> sample;
    if (c.whole) {
      sample = image->pixels;
    } else {
      // Rebuilds the grid by hand: 9 of the 17 columns and 30,841 of the 61,681 rows, 277,569
      // pixels in all. Analysing the whole image would also take in the 8 dark columns and give a
      // different result.
      for (std::uint32_t y = 0; y < c.height; y += 2)
        for (std::uint32_t x = 0; x < c.width; x += 2) {
          const float* p = &image->pixels[(std::size_t{y} * c.width + x) * 4];
          sample.insert(sample.end(), p, p + 4);
        }
    }
    auto analysis = auto_enhance_image_file(path);
    ASSERT_TRUE(analysis.has_value()) << analysis.error();
    // Exact equality is fair because both sides should analyse the same pixels.
    EXPECT_EQ(*analysis, analyze_current_result(sample)) << c.width << "x" << c.height;
  }
}

TEST_F(AutoEnhanceFiles, AFileNoDecoderReadsGivesTheRasterDecodersText) {
  const fs::path path = dir_ / "notes.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read.
  std::ofstream(path) << "not an image";
  auto analysis = auto_enhance_image_file(path);
  ASSERT_FALSE(analysis.has_value());
  EXPECT_FALSE(analysis.error().empty());
  // The mask is well formed, so the unreadable file is what fails here, and both functions must
  // report it in the same words.
  auto region = auto_enhance_masked_region(path, FloatMask{1, 1, {1.0f}});
  ASSERT_FALSE(region.has_value());
  EXPECT_EQ(region.error(), analysis.error());
}

TEST_F(AutoEnhanceFiles, MaskStackLayersSelectTheirRegion) {
  const fs::path image_path = halves();
  auto image = decode_auto_enhance_source(image_path);
  ASSERT_TRUE(image.has_value());
  // The expected samples for the two sides, taken from the decoded image so that any conversion
  // done by the decoder is included.
  const std::vector<float> left = columns(*image, 0, 20), right = columns(*image, 20, 40);
  // Saved at half size: resampled to the image before it selects.
  const editing::ZevirMaskRef right_mask =
      saved_mask("right.pgm", 20, 10, [](std::uint32_t x, std::uint32_t) { return x < 10 ? 0 : 255; });
  const editing::ZevirMaskRef everything =
      saved_mask("all.pgm", 40, 20, [](std::uint32_t, std::uint32_t) { return 255; });

  using Mode = editing::ZevirMaskCombineMode;
  struct Case {
    const char* name;
    std::vector<ZevirAutoEnhanceMaskLayer> layers;
    std::size_t target;
    std::vector<float> expected_sample;
  };
  // Only layers up to and including the target count. In the third row the target is 0, so the
  // full mask added after it must not widen the selection. In the fourth the target is 1, and full
  // coverage minus the right half leaves the left. In the last, subtracting from an empty stack
  // would select nothing, so the first layer has to act as the start whatever its mode.
  const Case cases[] = {
      {"the right half", {{right_mask, false, Mode::replace}}, 0, right},
      {"inverted: the left half", {{right_mask, true, Mode::replace}}, 0, left},
      {"a later layer is left out", {{right_mask, false, Mode::replace}, {everything, false, Mode::add}}, 0, right},
      {"everything minus the right half", {{everything, false, Mode::add}, {right_mask, false, Mode::subtract}}, 1,
       left},
      {"a first layer that subtracts still starts the stack", {{right_mask, false, Mode::subtract}}, 0, right},
  };
  for (const Case& c : cases) {
    auto analysis = auto_enhance_mask_stack_layer(image_path, c.layers, c.target);
    ASSERT_TRUE(analysis.has_value()) << c.name << ": " << analysis.error();
    // The resampled edge column may go either way; the analysis is of one side.
    EXPECT_NEAR(analysis->exposure_ev, analyze_current_result(c.expected_sample).exposure_ev, 0.05f) << c.name;
    EXPECT_NEAR(analysis->temperature_delta_kelvin,
                analyze_current_result(c.expected_sample).temperature_delta_kelvin, 1.0f)
        << c.name;
  }

  // A selection of fewer than 64 pixels is no suggestion, not an error.
  const editing::ZevirMaskRef corner =
      saved_mask("corner.pgm", 40, 20, [](std::uint32_t x, std::uint32_t y) { return x < 7 && y < 9 ? 255 : 0; });
  // The corner mask covers 7 columns by 9 rows, 63 pixels, one short of the minimum. The answer is
  // a default analysis inside a successful result.
  auto few = auto_enhance_mask_stack_layer(image_path, std::vector{ZevirAutoEnhanceMaskLayer{corner}}, 0);
  ASSERT_TRUE(few.has_value());
  EXPECT_EQ(*few, AutoEnhanceAnalysis{});
}

// Each faulty reference is a copy of a good one with a single field spoiled, so only one check can
// be the cause of the refusal. The image itself is valid throughout.
TEST_F(AutoEnhanceFiles, MaskStackRefusalsInTheirOrder) {
  const fs::path image_path = halves();
  const editing::ZevirMaskRef good =
      saved_mask("good.pgm", 40, 20, [](std::uint32_t x, std::uint32_t) { return x < 20 ? 0 : 255; });
  editing::ZevirMaskRef no_path = good;
  no_path.mask_path.reset();
  editing::ZevirMaskRef changed = good;
  // Has the length of a SHA-256 hash in hex, so it fails by not matching the file and not by its
  // form.
  changed.mask_blob = std::string(64, 'a');
  editing::ZevirMaskRef resized = good;
  // The file is still 40 wide and its hash still matches, so the size comparison is what refuses
  // it.
  resized.width = 41;
  editing::ZevirMaskRef singular = good;
  // A transform of zeros maps every point to one place and has no inverse.
  singular.transform = {0, 0, 0, 0, 0, 0};
  struct Case {
    std::vector<ZevirAutoEnhanceMaskLayer> layers;
    std::size_t target;
    const char* message;
  };
  // Indices count from 0, so 1 is out of range for a single layer and an empty stack has no valid
  // index at all.
  const Case cases[] = {
      {{{good}}, 1, "selected mask index is invalid"},
      {{}, 0, "selected mask index is invalid"},
      // A layer before the target without a saved path fails the whole stack.
      {{{no_path}, {good}}, 1, "selected mask has no persisted content path"},
      {{{changed}}, 0, "selected mask content changed since it was saved"},
      {{{resized}}, 0, "selected mask dimensions changed since they were saved"},
  };
  for (const Case& c : cases) {
    auto analysis = auto_enhance_mask_stack_layer(image_path, c.layers, c.target);
    ASSERT_FALSE(analysis.has_value()) << c.message;
    EXPECT_EQ(analysis.error(), c.message);
  }
  // Kept out of the table because the expected text comes from the InvalidMask error itself and
  // not from a literal.
  auto refused = auto_enhance_mask_stack_layer(image_path, std::vector{ZevirAutoEnhanceMaskLayer{singular}}, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (RapidError{RapidErrorKind::InvalidMask, {}}).message());
}

TEST_F(AutoEnhanceFiles, AMaskedRegionSelectsFrom32Over255AndIsResampledToTheImage) {
  const fs::path image_path = halves();
  auto image = decode_auto_enhance_source(image_path);
  ASSERT_TRUE(image.has_value());
  // One value per pixel: 40 x 20 = 800.
  FloatMask mask{40, 20, std::vector<float>(800)};
  // The two halves differ by a single 8-bit level, 31 against 32, so the result shows exactly
  // where selection begins.
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 0; x < 40; ++x) mask.values[y * 40 + x] = x < 20 ? 31.0f / 255 : 32.0f / 255;
  auto right = auto_enhance_masked_region(image_path, mask);
  ASSERT_TRUE(right.has_value()) << right.error();
  // The mask already has the size of the image, so no resampling blurs its edge and the result
  // must match exactly.
  EXPECT_EQ(*right, analyze_current_result(columns(*image, 20, 40)));

  // A 3 x 2 mask of ones must still select every pixel after being stretched to 40 x 20.
  auto whole = auto_enhance_masked_region(image_path, FloatMask{3, 2, std::vector<float>(6, 1.0f)});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, analyze_current_result(image->pixels));

  // 0.1 lies below 32/255, about 0.1255, so nothing is selected and the default analysis comes
  // back without an error.
  auto none = auto_enhance_masked_region(image_path, FloatMask{40, 20, std::vector<float>(800, 0.1f)});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, AutoEnhanceAnalysis{});
  // Three values cannot fill a 4 x 4 mask, which is an error and not an empty selection.
  EXPECT_FALSE(auto_enhance_masked_region(image_path, FloatMask{4, 4, std::vector<float>(3)}).has_value());
}

TEST_F(AutoEnhanceFiles, MaskImagesDecodeToLuminanceAndRefuseOtherValues) {
  const fs::path grey = write_netpbm("grey.pgm", 2, 1, 1, [](std::uint32_t x, std::uint32_t, int) {
    return static_cast<std::uint8_t>(x ? 255 : 51);
  });
  auto g = decode_mask_image(grey);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  // Bytes are divided by 255: 51 gives 0.2 and 255 gives 1.
  EXPECT_EQ(g->values, (std::vector<float>{0.2f, 1.0f}));
  // The first pixel is pure green and the second white.
  const fs::path colour = write_netpbm("colour.ppm", 2, 1, 3, [](std::uint32_t x, std::uint32_t, int c) {
    return static_cast<std::uint8_t>(x ? 255 : (c == 1 ? 255 : 0));
  });
  auto rgb = decode_mask_image(colour);
  ASSERT_TRUE(rgb.has_value());
  // Pure green yields just the green weight of Rec. 709 luminance; white yields the sum of all
  // three weights, which is 1.
  EXPECT_NEAR(rgb->values[0], 0.7152f, 1e-6f);
  EXPECT_EQ(rgb->values[1], 1.0f);
  const fs::path broken = dir_ / "broken.png";
  // Starts with the first bytes of a real PNG signature, so neither the extension nor that
  // beginning is enough to be accepted.
  std::ofstream(broken) << "\x89PNG but not really";
  auto refused = decode_mask_image(broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RapidErrorKind::Preview);
}

}  // namespace
}  // namespace ambrisa::render

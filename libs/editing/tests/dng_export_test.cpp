/*
 * Tests the linear DNG writer for what it writes and for what it refuses. The first test writes a
 * ramp to a temporary folder, decodes it with the project's own raw decoder, compares each sample,
 * and then has exiftool read and validate the same file, so that program must be installed. The
 * second test feeds in frames that must be refused with an exact message and no file left behind,
 * then pins the clamping limits and the error for a missing folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ambrisa/editing/dng_export.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/raw/decoder.hpp"
#include "temp_folder.hpp"
#include "test_files.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

// A linear RGBA frame whose colour values run over 0..1 and whose alpha is
// left at one half (the DNG carries no alpha).
std::vector<float> ramp_frame(std::uint32_t width, std::uint32_t height) {
  std::vector<float> rgba;
  // The divisor is the index of the last colour value, so the ramp starts at exactly 0 and ends at
  // exactly 1. For 7 x 5 pixels it is 104.
  const float last = static_cast<float>(width * height * 3 - 1);
  for (std::uint32_t i = 0; i < width * height; ++i) {
    for (int c = 0; c < 3; ++c) rgba.push_back(static_cast<float>(i * 3 + c) / last);
    rgba.push_back(0.5f);
  }
  return rgba;
}

std::string exiftool(std::vector<std::string> args) {
  platform::ProcessRequest request;
  request.program = "exiftool";
  request.args = std::move(args);
  const auto done = platform::run_process(request);
  // A non-fatal check, because GoogleTest's ASSERT macros need a function that returns void. If
  // the program cannot be run, the caller gets an empty string and its searches fail too.
  EXPECT_TRUE(done && done->exit_code == 0) << (done ? done->stderr_bytes : done.error().message);
  return done ? done->stdout_bytes : std::string{};
}

TEST(DngExport, TheLinearFrameReadsBackThroughOurDecoderAndExiftool) {
  const testing::TempFolder folder;
  const auto path = folder / "export.dng";
  const std::uint32_t width = 7, height = 5;
  const auto frame = ramp_frame(width, height);
  const auto written = write_linear_dng_export(path, frame, width, height, std::string("Fixture Camera 1"));
  ASSERT_TRUE(written) << written.error();

  const std::string bytes = testing::content(path);
  const raw::RawSource source(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), path.string());
  auto decoder = raw::decode_raw_file(source);
  ASSERT_TRUE(decoder) << decoder.error().text();
  auto image = (*decoder)->decode_raw_image(source, raw::RawDecodeParams{}, false);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->width, width);
  EXPECT_EQ(image->height, height);
  EXPECT_EQ(image->cpp, 3u);
  ASSERT_TRUE(std::holds_alternative<raw::PixelArrayU16>(image->data));
  const auto& samples = std::get<raw::PixelArrayU16>(image->data).data;
  ASSERT_EQ(samples.size(), std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Steps over alpha: the file has three samples a pixel, the frame four. Sample 7 is pixel 2,
    // channel 1, so it is compared with frame[9], which holds 7/104 and becomes 4411.
    const float value = frame[i / 3 * 4 + i % 3];
    EXPECT_EQ(samples[i], static_cast<std::uint16_t>(std::lround(value * 65535.0f))) << i;
  }
  EXPECT_EQ(samples.front(), 0);
  EXPECT_EQ(samples.back(), 65535);

  const std::string tags =
      exiftool({"-s", "-s", "-DNGVersion", "-DNGBackwardVersion", "-PhotometricInterpretation", "-ImageWidth",
                "-ImageHeight", "-BitsPerSample", "-SamplesPerPixel", "-UniqueCameraModel", path.string()});
  for (const char* line :
       {"DNGVersion: 1.6.0.0", "DNGBackwardVersion: 1.4.0.0", "PhotometricInterpretation: Linear Raw", "ImageWidth: 7",
        "ImageHeight: 5", "BitsPerSample: 16 16 16", "SamplesPerPixel: 3", "UniqueCameraModel: Fixture Camera 1"}) {
    EXPECT_NE(tags.find(line), std::string::npos) << line << "\n" << tags;
  }
  // With -a, repeated warnings are listed as well, so the search for "Warning" sees more than the
  // first one.
  const std::string validation = exiftool({"-validate", "-warning", "-error", "-a", path.string()});
  EXPECT_NE(validation.find(": OK"), std::string::npos) << validation;
  EXPECT_EQ(validation.find("Warning"), std::string::npos) << validation;
}

TEST(DngExport, FramesThatCannotBeExportedAreRefusedAndLeaveNoFile) {
  const testing::TempFolder folder;
  const auto path = folder / "refused.dng";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The first row is two float steps above 1 and is refused, while 1.0000001f further down is one
  // step above and passes. The last row's empty data does match 0 x 0, yet a frame without pixels
  // is refused too.
  const struct {
    std::vector<float> rgba;
    std::uint32_t width, height;
    std::string message;
  } cases[] = {
      {{1.0000002f, 0, 0, 1}, 1, 1, std::string(linear_highlights_refusal)},
      {{0, 0, 2, 1}, 1, 1, std::string(linear_highlights_refusal)},
      {{0, nan, 0, 1}, 1, 1, "The export frame holds a colour value that is not a number."},
      {{0, 0, 0, 1, 0, 0, 0}, 2, 1, "The export frame does not hold 2 x 1 RGBA pixels."},
      {{}, 0, 0, "The export frame does not hold 0 x 0 RGBA pixels."},
  };
  for (const auto& c : cases) {
    const auto written = write_linear_dng_export(path, c.rgba, c.width, c.height);
    ASSERT_FALSE(written) << c.message;
    EXPECT_EQ(written.error(), c.message);
    EXPECT_FALSE(fs::exists(path));
  }
  // A hair above white, negative values and alpha beyond 1 are written,
  // clamped into the 16-bit range.
  const auto samples = linear_rgb16_samples(std::vector<float>{1.0000001f, -0.25f, 0.5f, 3.0f}, 1, 1);
  ASSERT_TRUE(samples) << samples.error();
  // 0.5 scales to 32767.5 and rounds up to 32768. The fourth value is alpha and yields no sample.
  EXPECT_EQ(*samples, (std::vector<std::uint16_t>{65535, 0, 32768}));

  // A destination whose folder is missing fails with the writer's text.
  const auto failed = write_linear_dng_export(folder / "missing" / "x.dng", std::vector<float>{0, 0, 0, 1}, 1, 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Cannot write the DNG export: ")) << failed.error();
}

}  // namespace
}  // namespace ambrisa::editing

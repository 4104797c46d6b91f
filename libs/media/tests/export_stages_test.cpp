/*
 * Runs the sharpening, text watermark and logo watermark stages on small generated frames and
 * checks the files they leave. Helpers build a frame with known samples through vips, a stage
 * reads that source and writes a new staging file, and vips is then asked for pixels and header
 * fields of the result. Refusals are compared by message, and folder listings show whether a stage
 * left anything behind. Tests that touch files work in their own TempDir; the shared engine
 * settings are constant, and a test that needs another vips gets a changed copy.
 */
#include "ambrisa/media/export_stages.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "fixtures.hpp"

namespace ambrisa::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::tool_output;

// Binary mode and an explicit length keep zero bytes and line breaks in the samples as they are.
// The stream closes on return, so a tool started afterwards finds the complete file.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A frame with a vertical step in the middle: colour `dark` left of column
// width/2 and `light` from it, alpha (when `bands` is 2 or 4) 100 left and
// 200 right. Written by vips from raw samples, in the format of the name.
void make_step_frame(const fs::path& path, int bands, int dark = 64, int light = 192, int width = 32, int height = 8) {
  // Samples are one byte each, interleaved by pixel and row by row, which is the layout rawload
  // expects. The default size with 4 bands gives 32 × 8 × 4 = 1024 bytes.
  std::string raw;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // With the default width of 32 the last dark column is 15 and the first light one is 16; the
      // tests below rely on these two numbers.
      const bool right = x >= width / 2;
      // Two and four bands carry alpha as their last band, so 4 bands mean 3 colours plus alpha
      // and 2 mean 1 plus alpha. One and three bands are colour only.
      const int colours = bands == 2 || bands == 4 ? bands - 1 : bands;
      for (int b = 0; b < colours; ++b) raw += static_cast<char>(right ? light : dark);
      if (colours != bands) raw += static_cast<char>(right ? 200 : 100);
    }
  }
  // The scratch files sit beside the frame and must be gone on return, because tests compare
  // complete folder listings, hidden names included.
  const fs::path raw_file = path.parent_path() / ".raw-samples";
  const fs::path loaded = path.parent_path() / ".raw-samples.v";
  write_file(raw_file, raw);
  tool_output({"vips", "rawload", raw_file.string(), loaded.string(), std::to_string(width), std::to_string(height),
               std::to_string(bands)});
  // The copy changes no pixels; vips chooses the encoder from the suffix of the target name, which
  // is how one helper makes both PNG and TIFF frames.
  tool_output({"vips", "copy", loaded.string(), path.string()});
  fs::remove(raw_file);
  fs::remove(loaded);
}

// getpoint prints one number per band, so the length of the vector is also the band count. Adding
// 0.5 before the cast rounds to the nearest integer, so 127.6 becomes 128.
std::vector<int> pixel(const fs::path& image, int x, int y) {
  std::istringstream in(tool_output({"vips", "getpoint", image.string(), std::to_string(x), std::to_string(y)}));
  std::vector<int> values;
  double v = 0;
  while (in >> v) values.push_back(static_cast<int>(v + 0.5));
  return values;
}

// The field vips-loader names the loader that vips chose from the content, so it tells the real
// format of a file even when its suffix says otherwise. The trailing line break is cut so that
// callers can compare with plain strings.
std::string header(const fs::path& image, const char* field) {
  auto text = tool_output({"vipsheader", "-f", field, image.string()});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Directory order is unspecified, so the names are sorted before they are compared as a list.
// Hidden files are included, which is what exposes leftover scratch files.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// A `vips` that runs the real tool except the encoders, which exit 0 having
// written nothing.
fs::path encoder_writing_nothing(const TempDir& dir) {
  // The first argument of vips is the operation, so `*save` catches pngsave, jpegsave and the
  // like, and everything else is handed on unchanged. Because the status is 0, a stage can notice
  // the failure only by looking for the file.
  const fs::path script = dir / "vips-without-encoder";
  write_file(script, "#!/bin/sh\ncase \"$1\" in *save) exit 0;; esac\nexec vips \"$@\"\n");
  // Without the execute permission the script could not be started, and the test would meet a
  // different error.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

const MediaEngine tools = testing::test_engine();

// Only the vips program is replaced in the copy; the other settings keep working, so a failure
// comes from the vips step under test.
MediaEngine with_vips(const fs::path& program) {
  MediaEngine engine = tools;
  engine.vips = program;
  return engine;
}

// The stage failed with a message that starts with `prefix`.
void expect_failure_starting(const StageResult& result, std::string_view prefix) {
  // A failed ASSERT in a helper returns from the helper only; the calling test goes on with its
  // next line.
  ASSERT_FALSE(result.has_value()) << prefix;
  EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
}

TEST(SharpenExportOutput, RefusesBadRequestsBeforeWritingAnything) {
  TempDir dir;
  const fs::path png = dir / "frame.png";
  make_step_frame(png, 3);
  const fs::path taken = dir / "taken.png";
  make_step_frame(taken, 3);
  const std::string requirement = "Output sharpening requires a rendered source and a new absolute staging file";
  const std::string quality = "JPEG quality must be between 1 and 100";
  struct Case {
    fs::path source, staging;
    int quality;
    ZevirOutputSharpening level;
    std::string message;
  };
  // Apart from the first row, each row breaks one rule. The first also has quality 0, so its
  // message shows that the level is checked before the quality. Passing an existing file as the
  // staging path is refused, which also rules out sharpening in place. The quality is checked even
  // though these frames are PNG.
  const Case cases[] = {
      // "off" is refused before the paths are looked at.
      {"relative.png", "also-relative.png", 0, ZevirOutputSharpening::off, "No output sharpening was requested"},
      {"frame.png", dir / "out.png", 90, ZevirOutputSharpening::screen_low, requirement},
      {png, "out.png", 90, ZevirOutputSharpening::screen_low, requirement},
      {dir / "missing.png", dir / "out.png", 90, ZevirOutputSharpening::screen_low, requirement},
      {png, taken, 90, ZevirOutputSharpening::screen_low, requirement},
      {png, png, 90, ZevirOutputSharpening::screen_low, requirement},
      {png, dir / "out.png", 0, ZevirOutputSharpening::screen_low, quality},
      {png, dir / "out.png", 101, ZevirOutputSharpening::screen_high, quality},
      {png, dir / "out.tif", 90, ZevirOutputSharpening::screen_low,
       "Screen sharpening must keep the staging image format"},
      {taken, dir / "out.webp", 90, ZevirOutputSharpening::screen_low,
       "Screen sharpening must keep the staging image format"},
  };
  for (const auto& c : cases) {
    auto result = sharpen_export_output(tools, c.source, c.staging, static_cast<std::uint8_t>(c.quality), c.level);
    ASSERT_FALSE(result.has_value()) << c.source << " " << c.staging;
    EXPECT_EQ(result.error(), c.message) << c.source << " " << c.staging;
  }
  // The copy still holds PNG bytes and the staging suffix matches it, so the refusal comes from
  // the bmp suffix and not from a change of format.
  const fs::path bmp = dir / "frame.bmp";
  fs::copy_file(png, bmp);
  EXPECT_EQ(sharpen_export_output(tools, bmp, dir / "out.bmp", 90, ZevirOutputSharpening::screen_low).error(),
            "The sharpen stage requires a resized JPEG, PNG or TIFF frame");
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"frame.bmp", "frame.png", "taken.png"}));
}

// The edge overshoots more with each level; flat areas stay as they were.
TEST(SharpenExportOutput, LevelsSharpenAnEdgeMoreAndMore) {
  TempDir dir;
  const fs::path source = dir / "frame.png";
  // The values 90 and 170 leave room on both sides, so the overshoot can grow with each level
  // without being cut off at 0 or 255.
  make_step_frame(source, 3, 90, 170);
  // Starting from 0 makes the weakest level prove itself too: its light side must reach at least
  // 171.
  int previous_overshoot = 0;
  for (auto level : {ZevirOutputSharpening::screen_low, ZevirOutputSharpening::screen_standard,
                     ZevirOutputSharpening::screen_high}) {
    // The level is part of the name because a staging file that already exists is refused.
    const fs::path staging = dir / ("level-" + std::to_string(static_cast<int>(level)) + ".png");
    ASSERT_TRUE(sharpen_export_output(tools, source, staging, 90, level).has_value());
    EXPECT_EQ(header(staging, "vips-loader"), "pngload");
    const auto dark = pixel(staging, 15, 4);
    const auto light = pixel(staging, 16, 4);
    ASSERT_EQ(light.size(), 3u);
    EXPECT_LT(dark[0], 90);
    EXPECT_GT(light[0] - 170, previous_overshoot);
    previous_overshoot = light[0] - 170;
    // Columns 2 and 29 are each 13 columns from their side of the edge, far enough that sharpening
    // must not change them.
    EXPECT_EQ(pixel(staging, 2, 4), (std::vector<int>{90, 90, 90}));
    EXPECT_EQ(pixel(staging, 29, 4), (std::vector<int>{170, 170, 170}));
  }
}

// Every layout keeps its bands and its alpha exactly, also in a folder whose
// name holds spaces; only the source and the staging files remain.
TEST(SharpenExportOutput, AlphaStaysUnsharpenedInEveryLayout) {
  TempDir dir;
  const fs::path folder = dir / "export stage with spaces";
  fs::create_directories(folder);
  for (int bands : {1, 2, 3, 4}) {
    const fs::path source = folder / ("frame-" + std::to_string(bands) + ".png");
    const fs::path staging = folder / ("sharpened-" + std::to_string(bands) + ".png");
    make_step_frame(source, bands);
    ASSERT_TRUE(sharpen_export_output(tools, source, staging, 90, ZevirOutputSharpening::screen_high).has_value())
        << bands;
    EXPECT_EQ(header(staging, "bands"), std::to_string(bands));
    const auto edge = pixel(staging, 16, 4);
    ASSERT_EQ(edge.size(), static_cast<std::size_t>(bands));
    EXPECT_GT(edge[0], 192) << bands;
    if (bands == 2 || bands == 4) {
      // The alpha has its own step from 100 to 200 at column 16. Sharpening it would push the
      // columns next to the step beyond those values, so exact equality there shows that it was
      // left out.
      for (int x : {14, 15, 16, 17}) EXPECT_EQ(pixel(staging, x, 4).back(), x < 16 ? 100 : 200) << bands << " " << x;
    }
  }
  const auto names = folder_names(folder);
  // Four sources and four results make 8 files; any scratch file would raise the count, and the
  // loop below prints its name.
  EXPECT_EQ(names.size(), 8u);
  for (const auto& name : names) EXPECT_FALSE(name.starts_with(".ambrisa-")) << name;
}

// A JPEG named .JPG may be staged as .jpeg; the quality reaches the encoder.
TEST(SharpenExportOutput, JpegKeepsItsFamilyAndQuality) {
  TempDir dir;
  const fs::path source = dir / "frame.JPG";
  testing::make_image(dir / "frame.jpg", 320, 240);
  fs::rename(dir / "frame.jpg", source);
  ASSERT_TRUE(sharpen_export_output(tools, source, dir / "low.jpeg", 20, ZevirOutputSharpening::screen_low));
  ASSERT_TRUE(sharpen_export_output(tools, source, dir / "high.jpeg", 98, ZevirOutputSharpening::screen_low));
  EXPECT_EQ(header(dir / "low.jpeg", "vips-loader"), "jpegload");
  // Both files come from the same frame, so an ignored quality would give them nearly the same
  // size. Asking for a factor of two keeps small differences between encoders from mattering.
  EXPECT_LT(fs::file_size(dir / "low.jpeg") * 2, fs::file_size(dir / "high.jpeg"));
}

TEST(SharpenExportOutput, FailuresLeaveNoFileBehind) {
  TempDir dir;
  const fs::path source = dir / "frame.png";
  make_step_frame(source, 4);
  EXPECT_EQ(sharpen_export_output(with_vips(encoder_writing_nothing(dir)), source, dir / "out.png", 90,
                                  ZevirOutputSharpening::screen_standard)
                .error(),
            "Bundled libvips output sharpening produced no file");
  // Only the start of the message is fixed; what follows the colon may differ between systems.
  expect_failure_starting(sharpen_export_output(with_vips(dir / "no-such-vips"), source, dir / "out.png", 90,
                                                ZevirOutputSharpening::screen_low),
                          "Cannot start bundled libvips output sharpening: ");
  // A file that only looks like a PNG fails while it is opened.
  write_file(dir / "broken.png", "not an image");
  // Every string starts with the empty prefix, so this asks only that the stage fails and does not
  // tie the test to the wording of the message.
  expect_failure_starting(
      sharpen_export_output(tools, dir / "broken.png", dir / "out.png", 90, ZevirOutputSharpening::screen_low), "");
  // After three failures out.png is absent; the listing holds just the inputs and the script that
  // the test made.
  EXPECT_EQ(folder_names(dir.path()),
            (std::vector<std::string>{"broken.png", "frame.png", "vips-without-encoder"}));
}

constexpr std::string_view kWhiteBox =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"><rect width="20" height="10" fill="#ffffff"/></svg>)";

// The SVG padded with a comment to exactly `size` bytes.
std::string drawing_of_size(std::size_t size) {
  std::string svg(kWhiteBox);
  const std::string end = "</svg>";
  // The closing tag comes off so that the comment lands inside the svg element, and goes back on
  // at the end. The filler is what remains after 3 characters for the comment's end and 6 for the
  // tag. `size` must be at least 7 more than the length of the plain box, since the subtraction is
  // unsigned and would wrap.
  svg.erase(svg.size() - end.size());
  svg += "<!--";
  svg.append(size - svg.size() - 3 - end.size(), 'x');
  svg += "-->" + end;
  return svg;
}

TEST(ComposeTextWatermark, RefusesBadRequestsBeforeWritingAnything) {
  TempDir dir;
  const fs::path png = dir / "frame.png";
  make_step_frame(png, 3);
  // The order is left, top, width, height, and the size equals that of the white box.
  const WatermarkPlacement at{5, 6, 20, 10};
  const std::string requirement = "Watermark composition requires a rendered source and a new absolute stage";
  const std::string invalid = "Invalid or oversized Ambrisa watermark SVG";
  const std::string placement = "Invalid Ambrisa watermark placement";
  struct Case {
    fs::path source, staging;
    int quality;
    std::string drawing;
    WatermarkPlacement at;
    std::string message;
  };
  // 32769 is one more than the largest accepted drawing size and the largest accepted offset. The
  // drawing must end with its closing tag: a single line break after it is enough for a refusal. A
  // width or height of 0 is refused as well.
  const Case cases[] = {
      {"frame.png", dir / "out.png", 90, std::string(kWhiteBox), at, requirement},
      {png, png, 90, std::string(kWhiteBox), at, requirement},
      {png, dir / "out.png", 0, std::string(kWhiteBox), at, "JPEG quality must be between 1 and 100"},
      {png, dir / "out.png", 90, drawing_of_size(32769), at, invalid},
      {png, dir / "out.png", 90, "<svg>", at, invalid},
      {png, dir / "out.png", 90, R"(<svg><rect width="2" height="2"/></svg>)", at, invalid},
      {png, dir / "out.png", 90, std::string(kWhiteBox) + "\n", at, invalid},
      {png, dir / "out.png", 90, std::string(kWhiteBox), {32769, 0, 20, 10}, placement},
      {png, dir / "out.png", 90, std::string(kWhiteBox), {0, 32769, 20, 10}, placement},
      {png, dir / "out.png", 90, std::string(kWhiteBox), {0, 0, 0, 10}, placement},
      {png, dir / "out.png", 90, std::string(kWhiteBox), {0, 0, 20, 0}, placement},
  };
  for (const auto& c : cases) {
    auto result =
        compose_text_watermark(tools, c.source, c.staging, static_cast<std::uint8_t>(c.quality), c.drawing, c.at);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error(), c.message);
  }
  const fs::path gif = dir / "frame.gif";
  fs::copy_file(png, gif);
  // Source and staging share the gif suffix, so this is a refusal of the format itself, although
  // the bytes are still PNG.
  EXPECT_EQ(compose_text_watermark(tools, gif, dir / "out.gif", 90, kWhiteBox, at).error(),
            "Text watermarking requires a resized JPEG, PNG or TIFF stage");
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"frame.gif", "frame.png"}));
}

TEST(ComposeTextWatermark, DrawsTheSvgAtItsPlacement) {
  TempDir dir;
  const fs::path source = dir / "frame.png";
  // Both sides of the step are 0, so the frame is plain black and any brighter pixel must come
  // from the drawing.
  make_step_frame(source, 3, 0, 0, 48, 32);
  // The largest drawing and placement that pass.
  ASSERT_TRUE(compose_text_watermark(tools, source, dir / "out.png", 90, drawing_of_size(32768), {5, 6, 20, 10}));
  EXPECT_EQ(pixel(dir / "out.png", 5, 6).front(), 255);
  // The box covers columns 5 to 24 and rows 6 to 15, so its last pixel is (5 + 20 - 1, 6 + 10 - 1)
  // = (24, 15).
  EXPECT_EQ(pixel(dir / "out.png", 24, 15).front(), 255);
  // One point just outside each side: left, above, right and below.
  for (auto [x, y] : {std::pair{4, 6}, {5, 5}, {25, 15}, {24, 16}}) EXPECT_EQ(pixel(dir / "out.png", x, y).front(), 0);
  // An offset at the limit lies far outside this 48 by 32 frame. The stage still succeeds, and the
  // last pixel of the frame stays black.
  ASSERT_TRUE(compose_text_watermark(tools, source, dir / "far.png", 90, kWhiteBox, {32768, 32768, 20, 10}));
  EXPECT_EQ(pixel(dir / "far.png", 47, 31).front(), 0);
  // The source's family decides the encoder, whatever the staging name says.
  const fs::path tiff = dir / "frame.tif";
  make_step_frame(tiff, 3);
  // Sharpening refuses a staging suffix of another format, but this stage accepts it and writes
  // TIFF data under a .png name.
  ASSERT_TRUE(compose_text_watermark(tools, tiff, dir / "staged.png", 90, kWhiteBox, {0, 0, 20, 10}));
  EXPECT_EQ(header(dir / "staged.png", "vips-loader"), "tiffload");
  for (const auto& name : folder_names(dir.path())) EXPECT_FALSE(name.starts_with(".ambrisa-")) << name;
}

TEST(ComposeTextWatermark, FailuresLeaveNoFileBehind) {
  TempDir dir;
  const fs::path source = dir / "frame.png";
  make_step_frame(source, 3);
  EXPECT_EQ(compose_text_watermark(with_vips(encoder_writing_nothing(dir)), source, dir / "out.png", 90, kWhiteBox,
                                   {0, 0, 20, 10})
                .error(),
            "Watermark renderer produced no output file");
  // A drawing librsvg cannot read fails at rendering.
  expect_failure_starting(compose_text_watermark(tools, source, dir / "out.png", 90, "<svg x</svg>", {0, 0, 20, 10}),
                          "Watermark vector rendering failed: ");
  expect_failure_starting(
      compose_text_watermark(with_vips(dir / "no-such-vips"), source, dir / "out.png", 90, kWhiteBox, {0, 0, 20, 10}),
      "Cannot start the bundled vector renderer: ");
  // None of the three failures, whether in the encoder, the drawing or the start of the program,
  // leaves a staging or scratch file.
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"frame.png", "vips-without-encoder"}));
}

TEST(ComposeLogoWatermark, WrapsThePngInAOneLineSvg) {
  // The bytes are encoded without a check that they are a PNG: the three letters become UE5H in
  // base64. The opacity is the percentage divided by 100 with three decimals, so 33 becomes 0.330.
  EXPECT_EQ(logo_watermark_svg("PNG", 64, 32, 33),
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="32" viewBox="0 0 64 32">)"
            R"(<image x="0" y="0" width="64" height="32" preserveAspectRatio="none" opacity="0.330" )"
            R"(href="data:image/png;base64,UE5H"/></svg>)");
  // 100 and 1 are the ends of the opacity range that the logo stage accepts.
  EXPECT_NE(logo_watermark_svg("", 1, 1, 100).find("opacity=\"1.000\""), std::string::npos);
  EXPECT_NE(logo_watermark_svg("", 1, 1, 1).find("opacity=\"0.010\""), std::string::npos);
}

TEST(ComposeLogoWatermark, ChecksTheLogoThenDrawsItWithItsOpacity) {
  TempDir dir;
  const fs::path source = dir / "frame.png";
  make_step_frame(source, 3, 0, 0, 48, 32);
  // A white 8×8 logo, named in capitals.
  const fs::path logo = dir / "LOGO.PNG";
  make_step_frame(dir / "logo.png", 3, 255, 255, 8, 8);
  fs::rename(dir / "logo.png", logo);
  const fs::path jpeg_logo = dir / "logo.jpg";
  testing::make_image(jpeg_logo, 8, 8);
  const fs::path huge = dir / "huge.png";
  { std::ofstream(huge).close(); }
  // Growing an empty file gives it the wanted size without writing the data, one byte beyond the
  // limit.
  fs::resize_file(huge, kLogoWatermarkFileLimit + 1);
  const std::string bounds = "Logo watermark dimensions or opacity are outside supported bounds";
  struct Case {
    fs::path logo;
    int opacity;
    WatermarkPlacement at;
    std::string message;
  };
  // The first row is refused for its relative path, although a file of that name exists in the
  // test folder. Opacity 0 and 101 and a width of 4097 lie just outside the bounds; the other
  // values in each row are valid.
  const Case cases[] = {
      {"LOGO.PNG", 50, {0, 0, 8, 8}, "Logo watermark must resolve to an installed local PNG"},
      {dir / "absent.png", 50, {0, 0, 8, 8}, "Logo watermark must resolve to an installed local PNG"},
      {jpeg_logo, 50, {0, 0, 8, 8}, "Logo watermark must be a PNG no larger than 5 MB"},
      {huge, 50, {0, 0, 8, 8}, "Logo watermark must be a PNG no larger than 5 MB"},
      {logo, 0, {0, 0, 8, 8}, bounds},
      {logo, 101, {0, 0, 8, 8}, bounds},
      {logo, 50, {0, 0, 4097, 8}, bounds},
      {logo, 50, {0, 0, 8, 0}, bounds},
  };
  for (const auto& c : cases) {
    auto result = compose_logo_watermark(tools, source, dir / "out.png", 90, c.logo,
                                         static_cast<std::uint8_t>(c.opacity), c.at);
    ASSERT_FALSE(result.has_value()) << c.logo;
    EXPECT_EQ(result.error(), c.message) << c.logo;
  }
  // The next call uses the same staging path, which must not exist yet.
  ASSERT_FALSE(fs::exists(dir / "out.png"));

  // Half opacity over black gives mid grey inside the logo's box only; the
  // logo is stretched to the placement's size.
  ASSERT_TRUE(compose_logo_watermark(tools, source, dir / "out.png", 90, logo, 50, {10, 4, 16, 8}));
  const auto inside = pixel(dir / "out.png", 12, 6).front();
  // Half of 255 over black is 127.5; the tolerance of 2 allows for rounding on the way.
  EXPECT_NEAR(inside, 128, 2);
  // The placement ends at column 10 + 16 - 1 = 25 and row 4 + 8 - 1 = 11. An unstretched logo, 8
  // pixels wide, would end at column 17, so grey here shows the stretching.
  EXPECT_NEAR(pixel(dir / "out.png", 25, 11).front(), 128, 2);
  // Columns 26 and 9 are the first ones outside the box on either side.
  EXPECT_EQ(pixel(dir / "out.png", 26, 6).front(), 0);
  EXPECT_EQ(pixel(dir / "out.png", 9, 6).front(), 0);
  for (const auto& name : folder_names(dir.path())) EXPECT_FALSE(name.starts_with(".ambrisa-")) << name;
}

}  // namespace
}  // namespace ambrisa::media

/*
 * Checks export watermarks from record validation through placement to the SVG that draws text,
 * then the writing of a resized frame to disk. Builder helpers produce watermark records that pass
 * validation with their defaults, and a test changes the field it is about, so a refusal can be
 * traced to that field. The layout tests compare exact integers and strings, which pins the
 * rounding as well as the formulas. The frame test works on real files in a temporary directory,
 * uses the vips command-line tools to make its input, and reads its results back through them.
 */
#include "ambrisa/media/watermark_layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ambrisa/media/export_main_stage.hpp"
#include "fixtures.hpp"

namespace ambrisa::media {
namespace {

namespace fs = std::filesystem;
using P = ZevirWatermarkPosition;

// Leaves color and the logo fields at their defaults; the SVG test below relies on that default
// color giving a white fill.
ZevirExportWatermark text_mark(std::string text, P position = P::bottom_right, std::uint8_t size = 5,
                               std::uint8_t margin = 2, std::uint8_t opacity = 50) {
  ZevirExportWatermark w;
  w.text = std::move(text);
  w.position = position;
  w.size_percent = size;
  w.margin_percent = margin;
  w.opacity_percent = opacity;
  return w;
}

// Starts from a text mark with empty text, because a logo record that also carries text is
// refused. The ID has to be shaped like a UUID to pass validation.
ZevirExportWatermark logo_mark(P position = P::bottom_right, std::uint8_t size = 10, std::uint8_t margin = 2) {
  ZevirExportWatermark w = text_mark("", position, size, margin, 80);
  w.logo_id = "0b6c3f7e-8f2a-4d55-9a37-2f4b8c1d9e60";
  return w;
}

TEST(WatermarkValidation, RefusesEachBadRecordWithItsMessage) {
  const std::string text_message = "Watermark text must contain 1\u2013128 printable characters";
  const std::string logo_message = "A logo watermark requires a managed logo ID and no text";
  const std::string settings = "Invalid watermark settings";
  struct Case {
    ZevirExportWatermark watermark;
    std::string error;  // empty: accepted
  };
  ZevirExportWatermark named_logo = logo_mark();
  // A name of spaces is refused, while the plain logo_mark() case, which leaves the name at its
  // default, is accepted.
  named_logo.logo_name = "   ";
  ZevirExportWatermark bad_id = logo_mark();
  bad_id.logo_id = "not-a-uuid";
  ZevirExportWatermark texted_logo = logo_mark();
  texted_logo.text = "x";
  ZevirExportWatermark zero_margin = text_mark("ok");
  zero_margin.margin_percent = 0;
  // The trailing numbers are size, margin and opacity in that order. Size 21, margin 21 and
  // opacity 0 are refused, but margin 0 is accepted. Length is meant in characters: the accented
  // letter is one character although UTF-8 stores it in two bytes.
  const Case cases[] = {
      {text_mark(std::string(128, 'a')), ""},
      {text_mark(std::string(128, 'a') + "\u00e9"), text_message},  // 129 characters
      {text_mark("   "), text_message},
      {text_mark("tab\there"), text_message},
      {text_mark("\u00a9 Ann"), ""},
      {logo_mark(), ""},
      {texted_logo, logo_message},
      {bad_id, logo_message},
      {named_logo, logo_message},
      {text_mark("ok", P::center, 21), settings},
      {text_mark("ok", P::center, 5, 2, 0), settings},
      {text_mark("ok", P::center, 5, 21), settings},
      {zero_margin, ""},
  };
  for (const Case& c : cases) {
    auto checked = validate_export_watermark(c.watermark);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed operands only when the expectation fails, so error() is
      // not called on an accepted record.
      EXPECT_TRUE(checked.has_value()) << c.watermark.text << ": " << checked.error();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which needs a refused
      // result. A failure here also ends the loop, so later cases do not run.
      ASSERT_FALSE(checked.has_value()) << c.watermark.text;
      EXPECT_EQ(checked.error(), c.error) << c.watermark.text;
    }
  }
}

// Box and margin are percentages of the shorter output edge. For bottom_right, x = 4000 - 60 - 300
// = 3640 and y = 3000 - 60 - 150 = 2790. A centered axis ignores the margin: x = (4000 - 300) / 2
// = 1850.
TEST(LogoWatermarkGeometry, ScalesIntoTheBoxAndAnchorsWithTheMargin) {
  struct Case {
    P position;
    std::uint32_t out_w, out_h, logo_w, logo_h;
    WatermarkPlacement expected;
  };
  const Case cases[] = {
      // 4000 x 3000 at 10 %: box 300, margin 60; 1200 x 600 becomes 300 x 150.
      {P::bottom_right, 4000, 3000, 1200, 600, {3640, 2790, 300, 150}},
      {P::top_left, 4000, 3000, 1200, 600, {60, 60, 300, 150}},
      {P::center, 4000, 3000, 1200, 600, {1850, 1425, 300, 150}},
      {P::center_left, 4000, 3000, 1200, 600, {60, 1425, 300, 150}},
      {P::top_center, 4000, 3000, 1200, 600, {1850, 60, 300, 150}},
      // Smaller than its box: never enlarged.
      {P::bottom_left, 4000, 3000, 100, 50, {60, 2890, 100, 50}},
      // 4 x 4 output: a box of one pixel, the logo shrinks to 1 x 0.
      {P::top_left, 4, 4, 300, 100, {0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    auto placed = logo_watermark_geometry(logo_mark(c.position), c.out_w, c.out_h, c.logo_w, c.logo_h);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_EQ(placed->x, c.expected.x) << int(c.position);
    EXPECT_EQ(placed->y, c.expected.y) << int(c.position);
    EXPECT_EQ(placed->width, c.expected.width) << int(c.position);
    EXPECT_EQ(placed->height, c.expected.height) << int(c.position);
  }
  EXPECT_EQ(logo_watermark_geometry(logo_mark(), 0, 10, 5, 5).error(), "Invalid watermark output dimensions");
  EXPECT_EQ(logo_watermark_geometry(logo_mark(), 32769, 10, 5, 5).error(), "Invalid watermark output dimensions");
  EXPECT_EQ(logo_watermark_geometry(logo_mark(), 100, 100, 0, 5).error(),
            "Logo geometry requires a valid logo watermark and image dimensions");
  // A text mark passed here gets the same message as a zero logo dimension, so the text does not
  // tell the two causes apart.
  EXPECT_EQ(logo_watermark_geometry(text_mark("x"), 100, 100, 5, 5).error(),
            "Logo geometry requires a valid logo watermark and image dimensions");
}

TEST(TextWatermarkLayout, SizesTheBoxFromTheShortEdge) {
  // 1920 x 1080 at 5 %: font 54, inset 4, box height 54 + 8 + 13.
  auto layout = text_watermark_layout(text_mark("Ann & <Bob>", P::bottom_right, 5, 2), 1920, 1080);
  ASSERT_TRUE(layout.has_value()) << layout.error();
  // The 11 is the character count of the raw text, taken before escaping makes it longer. 54 * 11
  // * 0.64 = 380.16 rounds up to 381, so the box is 389 wide and x is 1920 - 21 - 389 = 1510. The
  // margin of 21 is 2 % of 1080, rounded down from 21.6.
  const std::uint32_t length = static_cast<std::uint32_t>(std::ceil(54 * 11 * 0.64));
  EXPECT_EQ(layout->placement.height, 75u);
  EXPECT_EQ(layout->placement.width, length + 8);
  EXPECT_EQ(layout->placement.x, 1920 - 21 - (length + 8));
  EXPECT_EQ(layout->placement.y, 1080u - 21 - 75);
  const std::string w = std::to_string(length + 8);
  // The whole string is compared, so attribute order and the three decimals count too. The
  // baseline y of 58 is inset 4 plus font 54, and the stroke opacity is 0.62 times the fill
  // opacity: 0.5 * 0.62 = 0.310.
  EXPECT_EQ(layout->svg, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"75\" viewBox=\"0 0 " +
                             w + " 75\"><text x=\"4\" y=\"58\" textLength=\"" + std::to_string(length) +
                             "\" lengthAdjust=\"spacingAndGlyphs\" font-family=\"Arial, sans-serif\" font-size=\"54\" "
                             "font-weight=\"600\" fill=\"#FFFFFF\" fill-opacity=\"0.500\" stroke=\"#000000\" "
                             "stroke-opacity=\"0.310\" stroke-width=\"4\" stroke-linejoin=\"round\" "
                             "paint-order=\"stroke\">Ann &amp; &lt;Bob&gt;</text></svg>");

  // A 16-pixel short edge still takes text (font 8, inset 1, box height 12);
  // 15 is refused.
  auto smallest = text_watermark_layout(text_mark("a", P::top_left, 1, 0), 100, 16);
  // One percent of 16 is below a pixel, so the font of 8 comes from a lower limit and not from the
  // percentage.
  ASSERT_TRUE(smallest.has_value()) << smallest.error();
  EXPECT_EQ(smallest->placement.height, 12u);
  EXPECT_EQ(text_watermark_layout(text_mark("a"), 100, 15).error(), "This export is too small for a readable watermark");

  // 128 characters on a narrow image are squeezed to the width left.
  auto squeezed = text_watermark_layout(text_mark(std::string(128, 'w'), P::center, 20, 0), 200, 100);
  ASSERT_TRUE(squeezed.has_value()) << squeezed.error();
  EXPECT_EQ(squeezed->placement.width, 200u);
  // Font 20 would need 20 * 128 * 0.64, about 1639 pixels. The inset is (20 * 5462) >> 16 = 1,
  // which leaves 200 - 2 = 198 for the text.
  EXPECT_NE(squeezed->svg.find("textLength=\"" + std::to_string(200 - 2 * ((20 * 5462) >> 16)) + "\""),
            std::string::npos);

  // Black swaps fill and outline colors, and at full opacity the outline shows its plain factor of
  // 0.620.
  ZevirExportWatermark black = text_mark("x", P::center, 5, 0, 100);
  black.color = ZevirWatermarkColor::black;
  auto dark = text_watermark_layout(black, 400, 400);
  ASSERT_TRUE(dark.has_value());
  EXPECT_NE(dark->svg.find("fill=\"#000000\" fill-opacity=\"1.000\" stroke=\"#FFFFFF\" stroke-opacity=\"0.620\""),
            std::string::npos);
  EXPECT_EQ(text_watermark_layout(logo_mark(), 400, 400).error(),
            "Logo watermarks use image geometry rather than text geometry");
}

// Returns one integer per band. The values are parsed as doubles and rounded by adding 0.5 before
// truncation, so 254.6 becomes 255; this suits non-negative samples only.
std::vector<int> pixel(const fs::path& image, int x, int y) {
  std::istringstream in(testing::tool_output({"vips", "getpoint", image.string(), std::to_string(x), std::to_string(y)}));
  std::vector<int> values;
  double v = 0;
  while (in >> v) values.push_back(static_cast<int>(v + 0.5));
  return values;
}

TEST(ExportMainStage, WritesTheSizedFrameInTheStageFormat) {
  testing::TempDir dir;
  // Left half red, right half blue, opaque: a PNG with an alpha band, as
  // the render encodes its frames.
  const std::uint32_t w = 40, h = 20;
  {
    // The stream lives in its own block so that the file is flushed and closed before vips opens
    // it.
    std::ofstream ppm(dir.path() / "frame.ppm", std::ios::binary);
    ppm << "P6\n" << w << " " << h << "\n255\n";
    for (std::uint32_t y = 0; y < h; ++y) {
      // The explicit length of 3 keeps the zero bytes; built from the bare literal, a string would
      // stop at the first NUL and the pixel would lose samples.
      for (std::uint32_t x = 0; x < w; ++x) ppm << (x < w / 2 ? std::string("\xff\0\0", 3) : std::string("\0\0\xff", 3));
    }
  }
  // Appends a constant fourth band of 255, the opaque alpha.
  testing::tool_output({"vips", "bandjoin_const", (dir.path() / "frame.ppm").string(),
                        (dir.path() / "frame.png").string(), "255"});
  std::ifstream in(dir.path() / "frame.png", std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(png.empty());
  struct Case {
    const char* name;
    FrameSize target;
    const char* loader;
    int bands;
  };
  // The output format follows the stage's extension, whatever its letter case. JPEG has no alpha,
  // hence 3 bands instead of 4. The targets cover equal, smaller and larger sizes, so a frame may
  // be enlarged, unlike a logo.
  const Case cases[] = {{"same.png", {40, 20}, "pngload", 4},
                        {"half.JPG", {20, 10}, "jpegload", 3},
                        {"wide.tiff", {60, 30}, "tiffload", 4}};
  // The stages stay in the directory after the loop, and the first refusal below needs same.png to
  // exist already.
  for (const Case& c : cases) {
    const fs::path stage = dir.path() / c.name;
    auto written = write_export_main_stage(png, c.target, stage, 90);
    ASSERT_TRUE(written.has_value()) << c.name << ": " << written.error();
    auto size = read_image_size(stage);
    ASSERT_TRUE(size.has_value()) << size.error();
    EXPECT_EQ(*size, c.target) << c.name;
    EXPECT_NE(testing::tool_output({"vipsheader", "-f", "vips-loader", stage.string()}).find(c.loader),
              std::string::npos)
        << c.name;
    // The tool's output ends with a newline, which this exact comparison has to include; the
    // loader check above searches for a substring instead.
    EXPECT_EQ(testing::tool_output({"vipsheader", "-f", "bands", stage.string()}), std::to_string(c.bands) + "\n");
    // Samples lie one pixel in from the side edges at mid-height, far from the red and blue border
    // where resampling mixes colors. For the 20 x 10 target they are (1, 5) and (18, 5). The loose
    // thresholds leave room for JPEG loss.
    const auto left = pixel(stage, 1, static_cast<int>(c.target.height / 2));
    const auto right = pixel(stage, static_cast<int>(c.target.width) - 2, static_cast<int>(c.target.height / 2));
    EXPECT_GT(left[0], 200) << c.name;
    EXPECT_LT(left[2], 50) << c.name;
    EXPECT_GT(right[2], 200) << c.name;
  }
  // An existing stage, bytes that are no image and an unknown family are
  // refused; nothing is written for them.
  EXPECT_FALSE(write_export_main_stage(png, {w, h}, dir.path() / "same.png", 90).has_value());
  EXPECT_FALSE(write_export_main_stage("not an image", {w, h}, dir.path() / "odd.png", 90).has_value());
  EXPECT_FALSE(write_export_main_stage(png, {w, h}, dir.path() / "frame.webp", 90).has_value());
  // Checks that a refusal leaves no file behind, neither for undecodable input nor for an
  // unsupported extension.
  EXPECT_FALSE(fs::exists(dir.path() / "odd.png"));
  EXPECT_FALSE(fs::exists(dir.path() / "frame.webp"));
  EXPECT_FALSE(read_image_size(dir.path() / "missing.png").has_value());
}

}  // namespace
}  // namespace ambrisa::media

/*
 * Checks the size arithmetic and the resampling behind exports and previews. A table drives
 * export_target_size with a source size and one of three sizing rules, and expects either a pixel
 * size or an error. The resize tests then pass small RGBA float buffers, four values to a pixel,
 * through the export and preview resizers to pin refusals, same-size results, alpha handling and
 * filter weights. Error texts are compared whole, so rewording one in the library fails a test
 * here.
 */
#include "ambrisa/render/export_sizing.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "test_images.hpp"

namespace ambrisa::render {
namespace {

TEST(ExportTargetSize, Rules) {
  const std::string limit = "Requested export size exceeds the supported pixel limit";
  struct Case {
    std::uint32_t w, h;
    ExportSizing sizing;
    std::expected<PixelSize, std::string> want;
  };
  // The flag in a sizing permits enlargement: a long edge of 8000 leaves 6000x4000 alone without
  // it and gives 4000 * 8000 / 6000 = 5333 rows with it. FitInside takes the tighter side, so
  // 3000x6000 in a 1000 square scales by 1/6. A 32768 square passes the side limit but is refused
  // for its pixel count.
  const Case cases[] = {
      {6000, 4000, LongEdge{2048, false}, PixelSize{2048, 1365}},
      {6000, 4000, LongEdge{8000, false}, PixelSize{6000, 4000}},
      {6000, 4000, LongEdge{8000, true}, PixelSize{8000, 5333}},
      {3000, 6000, FitInside{1000, 1000, false}, PixelSize{500, 1000}},
      {10000, 10000, FitInside{32768, 32768, true}, std::unexpected(limit)},
      {6000, 4000, OriginalSize{}, PixelSize{6000, 4000}},
      {0, 4000, OriginalSize{}, std::unexpected("Source export dimensions must be positive")},
      {6000, 4000, LongEdge{0, false}, std::unexpected("Long edge must be 1\u201332768 pixels")},
      {6000, 4000, FitInside{32769, 10, false}, std::unexpected("Width and height must be 1\u201332768 pixels")},
      {1, 100000, LongEdge{1, false}, PixelSize{1, 1}},  // rounds to 0 wide, kept at 1
  };
  for (const Case& c : cases) EXPECT_EQ(export_target_size(c.w, c.h, c.sizing), c.want) << c.w << "x" << c.h;
}

TEST(ResizeExportImage, RefusesBadInputAndKeepsASameSizeImage) {
  // Sixteen floats make a valid 2x2 image, so the single NaN, in the second pixel's green, is the
  // only cause of refusal.
  std::vector<float> nan_pixels(16, 0.5f);
  nan_pixels[5] = NAN;
  EXPECT_EQ(resize_export_image(2, 2, nan_pixels, 1, 1).error(), "Source export pixels are invalid or non-finite");
  EXPECT_EQ(resize_export_image(2, 2, std::vector<float>(16, 0.5f), 0, 10).error(),
            "Requested export dimensions exceed the supported pixel limit");
  const auto pixels = testing::ramp_pixels(4, 0, 1);
  // Compared exactly: a same-size request must not pass through a filter that rounds.
  EXPECT_EQ(resize_export_image(2, 2, pixels, 2, 2).value(), pixels);
  EXPECT_EQ(resize_export_image(2, 2, pixels, 1, 1)->size(), 4u);
}

TEST(ResizeExportImage, FlatColourStaysFlatAndTransparentPixelsDoNotBleed) {
  // Half the image is red and opaque, half green and fully transparent: the
  // premultiplied filter keeps every visible pixel red.
  const std::uint32_t w = 40, h = 10;
  std::vector<float> pixels;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      pixels.insert(pixels.end(), x < w / 2 ? std::initializer_list<float>{1, 0, 0, 1} : std::initializer_list<float>{0, 1, 0, 0});
  // Neither ratio is whole. Output column 6 covers source columns 18.46 to 21.54, across the
  // colour boundary at 20, where bleeding would show.
  auto out = resize_export_image(w, h, pixels, 13, 3);
  ASSERT_TRUE(out.has_value()) << out.error();
  for (std::size_t i = 0; i < out->size(); i += 4) {
    if ((*out)[i + 3] > 0.01f) {
      EXPECT_NEAR((*out)[i], 1.0f, 1e-4f);
      EXPECT_NEAR((*out)[i + 1], 0.0f, 1e-4f);
    }
  }
}

TEST(ResizePreviewImage, HalvingWidensTheTriangleAndErrorsArePreviewErrors) {
  RgbaImage image{4, 1, {0, 0, 0, 1, 1, 1, 1, 1, 0.2f, 0.2f, 0.2f, 1, 0.4f, 0.4f, 0.4f, 1}};
  auto half = resize_preview_image(image, 2, 1);
  ASSERT_TRUE(half.has_value());
  // Halving widens the triangle to two source pixels: output 0 sits at source
  // position 1.0 with taps 0, 1, 2 weighted 0.75, 0.75, 0.25 (over 1.75).
  EXPECT_NEAR(half->pixels[0], (0.75f * 1 + 0.25f * 0.2f) / 1.75f, 1e-6f);
  // Output 1 sits at source position 3.0, so taps 1, 2 and 3 weigh 0.25, 0.75 and 0.75, giving 0.7
  // / 1.75 = 0.4. The tap past the right edge is dropped, hence 1.75 and not 2.
  EXPECT_NEAR(half->pixels[4], (0.25f * 1 + 0.75f * 0.2f + 0.75f * 0.4f) / 1.75f, 1e-6f);
  // Constant alpha stays 1 only if the weights are divided by their own sum.
  EXPECT_NEAR(half->pixels[3], 1.0f, 1e-6f);
  EXPECT_EQ(resize_preview_image(image, 0, 1).error().message(),
            "rapid preview failed: preview resize dimensions must be positive");
  EXPECT_EQ(resize_preview_image(RgbaImage{}, 2, 2).error().message(),
            "rapid preview failed: preview resize source dimensions must be positive");
  EXPECT_EQ(resize_preview_image(image, 4, 1)->pixels, image.pixels);
}

}  // namespace
}  // namespace ambrisa::render

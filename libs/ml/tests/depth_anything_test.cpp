// Depth maps: the model input's size and planes, the percentile stretch and
// the guided enlargement against hand-computed values and their rules, and
// whole maps through a stand-in graph.
#include <gtest/gtest.h>

#include <cmath>

#include "ambrisa/ml/depth_anything.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

// The longer side becomes 518 and the other follows the ratio in whole steps of 14. For 4000x3000,
// 3000 * 518 / 4000 = 388.5, which is 27.75 steps and lands on 28 * 14 = 392. For 1000x1 the short
// side would be about half a pixel, yet it stays at one step, 14, and never reaches 0.
TEST(DepthAnything, InputSizeHasTheLongerSide518InStepsOf14) {
  struct Case {
    std::uint32_t width, height, model_width, model_height;
  };
  const Case cases[] = {{4000, 3000, 518, 392}, {6000, 4000, 518, 350}, {5472, 3648, 518, 350},
                        {1920, 1080, 518, 294}, {3000, 4000, 392, 518}, {100, 10, 518, 56},
                        {1000, 1, 518, 14},     {1, 1, 518, 518}};
  for (const Case& c : cases) {
    const auto [w, h] = depth_input_size(c.width, c.height);
    EXPECT_EQ(w, c.model_width) << c.width << "x" << c.height;
    EXPECT_EQ(h, c.model_height) << c.width << "x" << c.height;
  }
}

TEST(DepthAnything, InputPlanesUseTheImageNetMeansAndDeviations) {
  const RgbImage pixel{1, 1, {255, 0, 128}};
  // The result is planar, all red values, then green, then blue, so one pixel gives one value per
  // plane. Red 255 gives (1 - 0.485) / 0.229, about 2.249.
  const auto planes = depth_input(pixel, 1, 1);
  ASSERT_EQ(planes.size(), 3U);
  EXPECT_NEAR(planes[0], (1.0 - 0.485) / 0.229, 1e-5);
  EXPECT_NEAR(planes[1], (0.0 - 0.456) / 0.224, 1e-5);
  EXPECT_NEAR(planes[2], (128.0 / 255.0 - 0.406) / 0.225, 1e-5);
  // Enlarging a flat picture with Lanczos3 keeps it flat.
  const RgbImage flat{3, 2, std::vector<std::uint8_t>(18, 200)};
  const auto enlarged = depth_input(flat, 14, 14);
  // The first 14 * 14 values are the red plane; 200 becomes (0.784 - 0.485) / 0.229, about 1.307,
  // at each position.
  for (std::size_t i = 0; i < 14 * 14; ++i) ASSERT_NEAR(enlarged[i], (200.0 / 255.0 - 0.485) / 0.229, 1e-5) << i;
}

TEST(DepthAnything, PercentileStretch) {
  std::vector<float> hundred(100);
  // Descending input, 99 at index 0 down to 0 at index 99, so the function cannot rely on sorted
  // values. Index 50 therefore holds 49.
  for (int i = 0; i < 100; ++i) hundred[static_cast<std::size_t>(i)] = static_cast<float>(99 - i);
  auto stretched = normalize_depth_percentiles(hundred);
  ASSERT_TRUE(stretched);
  // lo = 0 and hi = 98: 99 clamps to 1, 49 is 0.5.
  EXPECT_EQ((*stretched)[0], 1.0F);
  EXPECT_NEAR((*stretched)[50], 49.0F / 98.0F, 1e-6);
  EXPECT_EQ((*stretched)[99], 0.0F);

  // With equal percentiles the stretch would divide by zero; a flat map becomes all zeros instead.
  auto flat = normalize_depth_percentiles(std::vector<float>{3.0F, 3.0F, 3.0F});
  EXPECT_EQ(*flat, (std::vector<float>{0.0F, 0.0F, 0.0F}));
  // A single NaN does not spoil the map: it turns into 0 at its own place. Only input without a
  // finite value is an error, and infinity does not count as finite.
  auto one_nan = normalize_depth_percentiles(std::vector<float>{1.0F, std::nanf(""), 2.0F});
  EXPECT_EQ((*one_nan)[1], 0.0F);
  EXPECT_EQ(normalize_depth_percentiles(std::vector<float>{std::nanf(""), INFINITY}).error().message(),
            "curation provider failed: Depth Anything output contains no finite values");
}

// Builds a black picture and paints the columns from width / 2 onwards white; for width 8 these
// are columns 4 to 7. With an odd width the middle column is white.
RgbImage halves(std::uint32_t width, std::uint32_t height) {
  RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = width / 2; x < width; ++x) {
      for (unsigned c = 0; c < 3; ++c) image.pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] = 255;
    }
  }
  return image;
}

TEST(DepthAnything, GuidedEnlargementFollowsTheColoursAtADepthEdge) {
  const RgbImage source = halves(8, 2);  // black left, white right
  // A depth step between the two columns, as in the picture.
  const std::vector<float> step = {0.0F, 1.0F, 0.0F, 1.0F};
  auto guided = upsample_depth_guided(step, 2, 2, source);
  ASSERT_TRUE(guided) << guided.error().message();
  ASSERT_EQ(guided->values.size(), 16U);
  const auto plain = upsample_depth_guided(std::vector<float>{0.0F, 0.1F, 0.0F, 0.1F}, 2, 2, source);
  for (std::uint32_t x = 0; x < 8; ++x) {
    // Only the first output row is read. Plain bilinear blending would leave columns 3 and 4 well
    // between 0 and 1, so the bounds 0.1 and 0.9 prove that the guide picture took part.
    const float value = guided->values[x];
    // Pixels beside the edge take the depth of their own colour's side.
    if (x < 4) EXPECT_LT(value, 0.1F) << x;
    else EXPECT_GT(value, 0.9F) << x;
  }
  // A small step (0.1) keeps the plain bilinear values: 0 to 0.1 across the row.
  EXPECT_NEAR(plain->values[0], 0.0F, 1e-6);
  EXPECT_NEAR(plain->values[7], 0.1F, 1e-6);
  EXPECT_GT(plain->values[4], plain->values[3]);
  EXPECT_GT(plain->values[3], 0.0F);

  // One column wide: the plain enlargement.
  auto narrow = upsample_depth_guided(std::vector<float>{0.25F, 0.75F}, 1, 2, source);
  ASSERT_TRUE(narrow);
  EXPECT_NEAR(narrow->values[0], 0.25F, 1e-6);
  // Index 15 is the last pixel of the second row, 1 * 8 + 7, so it takes the lower depth value.
  EXPECT_NEAR(narrow->values[15], 0.75F, 1e-6);

  // Depth must already be stretched to 0..1, so 1.5 is refused. Negative zero compares equal to 0
  // and passes.
  EXPECT_EQ(upsample_depth_guided(std::vector<float>{0.5F, 1.5F}, 2, 1, source).error().message(),
            "curation provider failed: normalized depth dimensions or values are invalid");
  EXPECT_TRUE(upsample_depth_guided(std::vector<float>{-0.0F, 1.0F}, 2, 1, source));
}

TEST(DepthAnything, MapsThroughAStandInGraph) {
  ASSERT_TRUE(testing::load_test_onnx_runtime());
  testing::TempFolder dir("depth");
  // Height and width of the input are left open while the output is fixed at 37x37, so the sizes
  // checked below must come from enlarging to the source picture.
  auto made = testing::make_named_graph(dir / "depth.onnx", {"pixel_values:float:1x3xHxW"},
                                        {"predicted_depth:float:1x37x37"});
  ASSERT_TRUE(made) << made.error();
  auto model = DepthAnythingModel::load(*made);
  ASSERT_TRUE(model) << model.error().message();
  auto map = (*model)->estimate(halves(60, 40));
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(map->width, 60U);
  EXPECT_EQ(map->height, 40U);
  // The stand-in answers one value everywhere, which stretches to 0.
  for (float v : map->values) ASSERT_EQ(v, 0.0F);
  EXPECT_EQ((*model)->estimate(RgbImage{}).error().message(), "curation provider failed: Depth Anything input is empty");

  // One axis too many. Loading still succeeds, because the output shape is judged only when
  // estimate has a result to look at.
  auto wrong = testing::make_named_graph(dir / "four.onnx", {"pixel_values:float:1x3xHxW"},
                                         {"predicted_depth:float:1x1x37x37"});
  ASSERT_TRUE(wrong) << wrong.error();
  auto four = DepthAnythingModel::load(*wrong);
  ASSERT_TRUE(four);
  EXPECT_EQ((*four)->estimate(halves(20, 20)).error().message(),
            "curation provider failed: Depth Anything output shape is invalid: [1, 1, 37, 37]");
  EXPECT_EQ(DepthAnythingModel::load(dir / "absent.onnx").error().message(),
            "curation provider failed: Depth Anything model is unavailable: " + (dir / "absent.onnx").string());
}

}  // namespace
}  // namespace ambrisa::ml

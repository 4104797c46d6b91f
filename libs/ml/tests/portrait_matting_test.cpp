// Portrait matting: the model input's size, the input planes and the
// matte's finishing against hand-computed values, and whole mattes through a
// stand-in MODNet graph (its matte is the mean of the input plus one).
#include <gtest/gtest.h>

#include <cmath>

#include "ambrisa/ml/portrait_matting.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

// Checks the helper functions by direct calls first, since they need no model, and then the whole
// path from picture to matte through a loaded graph. A picture is scaled to a model size, turned
// into planes, run, and the graph's output is clamped and resized back to the picture. The fixture
// loads the ONNX runtime, writes its graph into a temporary folder and opens it on the CPU before
// each model test. Refusals are compared by their full message, so a change of wording fails here
// too.
RgbImage uniform(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  return RgbImage{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3, value)};
}

// The shorter side becomes the given size and the longer one goes to the nearest multiple of 32.
// For 4000 x 3000 at 512 the width is 4000 * 512 / 3000 = 682.7, or 21.3 steps of 32, which gives
// 21 * 32 = 672. For 48 x 32 at 32 it is 1.5 steps, which goes up to 64. Small pictures are
// enlarged, as 1 x 1 shows, and the long side has no cap in the 100 x 7 case.
TEST(PortraitMatting, InputSizeKeepsTheShorterSideAndSnapsTo32) {
  struct Case {
    std::uint32_t width, height, size, model_width, model_height;
  };
  const Case cases[] = {
      {4000, 3000, 512, 672, 512}, {6000, 4000, 512, 768, 512}, {5472, 3648, 512, 768, 512},
      {1920, 1080, 512, 896, 512}, {3000, 4000, 512, 512, 672}, {512, 512, 512, 512, 512},
      {1, 1, 512, 512, 512},       {48, 32, 32, 64, 32},        {100, 7, 1536, 21952, 1536},
  };
  for (const Case& c : cases) {
    const auto [w, h] = portrait_matting_input_size(c.width, c.height, c.size);
    EXPECT_EQ(w, c.model_width) << c.width << "x" << c.height;
    EXPECT_EQ(h, c.model_height) << c.width << "x" << c.height;
  }
}

// The picture already has the model's size, so no resampling blurs the numbers. Interleaved bytes
// become one plane after another, each value being (v / 255 - 0.5) * 2: the reds 0 and 64 give -1
// and -0.498.
TEST(PortraitMatting, InputPlanesAreRedGreenBlueInMinusOneToOne) {
  const RgbImage image{2, 1, {0, 128, 255, 64, 191, 1}};
  const std::vector<float> planes = portrait_matting_input(image, 2, 1);
  const std::vector<float> expected = {-1.0F,       -0.498039216F,  // red
                                       0.003921569F, 0.498039216F,  // green
                                       1.0F,        -0.992156863F};  // blue
  ASSERT_EQ(planes.size(), expected.size());
  for (std::size_t i = 0; i < planes.size(); ++i) EXPECT_NEAR(planes[i], expected[i], 1e-6) << i;
}

// With equal sizes the values are only clamped, so the comparison can be exact: -0.5 becomes 0 and
// 1.5 becomes 1.
TEST(PortraitMatting, FinishClampsResizesAndRefusesNonFiniteValues) {
  const std::vector<float> square = {-0.5F, 0.25F, 1.5F, 1.0F};
  auto same = finish_portrait_matte(square, 2, 2, 2, 2);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->alpha, (std::vector<float>{0.0F, 0.25F, 1.0F, 1.0F}));

  // Doubling a row: the triangle filter's weights are 0.75 and 0.25 between the two values.
  auto wider = finish_portrait_matte(std::vector<float>{0.0F, 1.0F}, 2, 1, 4, 1);
  ASSERT_TRUE(wider);
  const std::vector<float> expected = {0.0F, 0.25F, 0.75F, 1.0F};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(wider->alpha[i], expected[i], 1e-6) << i;

  // One NaN refuses the whole matte, although the sizes agree with the number of values. Clamping
  // alone could not be relied on to remove it, since comparisons with NaN are false.
  const std::vector<float> nan = {0.5F, std::nanf("")};
  EXPECT_EQ(finish_portrait_matte(nan, 2, 1, 2, 1).error().message(),
            "curation provider failed: portrait matte dimensions or alpha values are invalid");
}

class PortraitMattingModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::load_test_onnx_runtime());
    // Height and width of the input are left open because they follow the picture, while the
    // output stays 32 x 32 whatever goes in.
    auto made = testing::make_named_graph(dir / "matting.onnx", {"input:float:1x3xHxW"}, {"output:float:1x1x32x32"});
    ASSERT_TRUE(made) << made.error();
    auto model = PortraitMattingModel::load(testing::onnx_runtime_library(), *made, ExecutionProviderPreference::Cpu);
    ASSERT_TRUE(model) << model.error().message();
    matting = *model;
  }

  testing::TempFolder dir{"matting"};
  std::shared_ptr<PortraitMattingModel> matting;
};

// At size 32 a 48 x 32 picture is fed as 64 x 32, yet the graph answers 32 x 32. The matte
// therefore has to be resized from the output's own shape to the picture's, not from the input's.
TEST_F(PortraitMattingModelTest, MatteComesBackAtThePicturesSize) {
  // Every input value is (64 / 255 - 0.5) * 2, so the stand-in's matte is 128 / 255 everywhere.
  auto matte = matting->estimate(uniform(48, 32, 64), 32, nullptr);
  ASSERT_TRUE(matte) << matte.error().message();
  EXPECT_EQ(matte->width, 48U);
  EXPECT_EQ(matte->height, 32U);
  ASSERT_EQ(matte->alpha.size(), 48U * 32U);
  for (float v : matte->alpha) ASSERT_NEAR(v, 128.0F / 255.0F, 1e-5);

  // A bright picture gives 2 before clamping.
  auto bright = matting->estimate(uniform(40, 40, 255), 32, nullptr);
  ASSERT_TRUE(bright);
  EXPECT_EQ(bright->alpha.front(), 1.0F);
}

// Each call breaks one condition, so the message tells which check answered.
TEST_F(PortraitMattingModelTest, RefusalsComeBeforeTheModelRuns) {
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(matting->estimate(uniform(40, 40, 9), 32, cancel).error().message(),
            "curation provider failed: portrait matting cancelled");
  EXPECT_EQ(matting->estimate(uniform(0, 0, 9), 32, nullptr).error().message(),
            "curation provider failed: portrait matting input is empty");
  // 500 is no multiple of 32, and 1568 is one (49 * 32) but lies above the largest size allowed,
  // so both rules are needed to refuse the list.
  for (std::uint32_t size : {0U, 500U, 1537U, 1568U}) {
    EXPECT_EQ(matting->estimate(uniform(40, 40, 9), size, nullptr).error().message(),
              "curation provider failed: portrait matting input scale is outside the supported range")
        << size;
  }
  // The same picture passes with a valid size and no cancel flag, which shows that the refusals
  // above came from the arguments.
  EXPECT_TRUE(matting->estimate(uniform(40, 40, 9), 32, nullptr));
}

TEST_F(PortraitMattingModelTest, OnlyARegularModelFileIsOpened) {
  const std::filesystem::path folder = dir / "folder.onnx";
  std::filesystem::create_directories(folder);
  // The folder exists on disk, so a check for existence alone would let it through. Both paths
  // must give the same message.
  for (const std::filesystem::path& path : {dir / "absent.onnx", folder}) {
    auto model = PortraitMattingModel::load(testing::onnx_runtime_library(), path, ExecutionProviderPreference::Cpu);
    ASSERT_FALSE(model) << path;
    EXPECT_EQ(model.error().message(), "curation provider failed: portrait matting model is unavailable: " + path.string());
  }
}

TEST_F(PortraitMattingModelTest, OutputOfAnotherShapeIsNamed) {
  // Two channels instead of one. Loading accepts the graph, and the mismatch is reported only once
  // a run has produced a shape to quote.
  auto made = testing::make_named_graph(dir / "two.onnx", {"input:float:1x3xHxW"}, {"output:float:1x2x32x32"});
  ASSERT_TRUE(made) << made.error();
  auto model = PortraitMattingModel::load(testing::onnx_runtime_library(), *made, ExecutionProviderPreference::Cpu);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ((*model)->estimate(uniform(32, 32, 9), 32, nullptr).error().message(),
            "curation provider failed: portrait matte output shape is invalid: [1, 2, 32, 32]");
}

}  // namespace
}  // namespace ambrisa::ml

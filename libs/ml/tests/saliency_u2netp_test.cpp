// U2NetP subject saliency: the preference, the input planes and the mask's
// finishing against hand-computed values, and whole masks through stand-in
// graphs (one whose map is dark-is-salient, one of the wrong shape).
#include <gtest/gtest.h>

#include <cstdlib>

#include "ambrisa/ml/saliency_u2netp.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

// Follows a saliency mask from the provider setting to the finished pixels. A picture is resized
// to 320 x 320 and normalised into planes, the graph returns a map of the same size, and the map
// is stretched to 0 to 255 and resized to the picture. The steps are tested alone with values
// worked out by hand, and then together through a loaded model. The load call takes no preference
// argument, so the last test sets the environment variable before it opens a usable model.
TEST(U2netpSaliency, PreferenceWords) {
  EXPECT_EQ(parse_saliency_preference(std::nullopt).value(), ExecutionProviderPreference::Auto);
  // Letter case is ignored, but blanks are not trimmed: the leading space in the list below is
  // enough for a refusal.
  EXPECT_EQ(parse_saliency_preference("GPU").value(), ExecutionProviderPreference::DirectMl);
  EXPECT_EQ(parse_saliency_preference("Cpu").value(), ExecutionProviderPreference::Cpu);
  for (const char* bad : {" cpu", "", "cuda"}) {
    EXPECT_EQ(parse_saliency_preference(bad).error().message(),
              "curation provider failed: AMBRISA_ONNX_EXECUTION_PROVIDER must be auto, cpu, or directml")
        << bad;
  }
}

TEST(U2netpSaliency, InputAndMaskFinishing) {
  // A 320 x 320 picture is used as it is: its first pixel's planes are hand-computed.
  RgbImage square{320, 320, std::vector<std::uint8_t>(320 * 320 * 3, 0)};
  // Only the red byte of the first pixel is set, so plane 0 starts with (1 - 0.485) / 0.229 =
  // 2.249 and goes on with the value for black, -2.118. Index 320 * 320 is the start of the green
  // plane, which has its own mean and deviation.
  square.pixels[0] = 255;
  const std::vector<float> planes = u2netp_input(square);
  ASSERT_EQ(planes.size(), 3U * 320 * 320);
  EXPECT_NEAR(planes[0], (1 - 0.485F) / 0.229F, 1e-5);
  EXPECT_NEAR(planes[1], -0.485F / 0.229F, 1e-5);
  EXPECT_NEAR(planes[320 * 320], -0.456F / 0.224F, 1e-5);

  // The map's own range is stretched: its minimum 2 becomes 0 and its maximum 4 becomes 255. The 3
  // lands on 127.5.
  std::vector<float> map(320 * 320, 2.0F);
  map[0] = 4.0F;
  map[1] = 3.0F;  // exactly half way: rounds up to 128
  auto mask = finish_u2netp_mask(map, 320, 320);
  ASSERT_TRUE(mask) << mask.error().message();
  EXPECT_EQ(mask->pixels[0], 255);
  EXPECT_EQ(mask->pixels[1], 128);
  EXPECT_EQ(mask->pixels[2], 0);
  auto smaller = finish_u2netp_mask(map, 32, 24);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->width, 32U);
  EXPECT_EQ(smaller->pixels.size(), 32U * 24);
  std::vector<float> flat(320 * 320, 0.5F);
  // The spread is about 0.0000005 and not zero, so a test for equal extremes would miss it.
  // Stretching it would turn rounding noise into a full-range mask.
  flat[7] = 0.5000005F;
  EXPECT_EQ(finish_u2netp_mask(flat, 10, 10).error().message(),
            "curation provider failed: U2NetP saliency output has no usable contrast");
}

TEST(U2netpSaliency, MasksThroughStandInGraphs) {
  ASSERT_TRUE(testing::load_test_onnx_runtime());
  testing::TempFolder dir("u2netp");
  EXPECT_EQ(U2netpSaliencyModel::load(testing::onnx_runtime_library(), dir / "missing.onnx").error().message(),
            "curation provider failed: U2NetP saliency model is unavailable: " + (dir / "missing.onnx").string());
  ::setenv("AMBRISA_ONNX_EXECUTION_PROVIDER", "cpu", 1);
  // Dark pixels are salient: the map is sigmoid(-10 x the channel mean).
  ASSERT_TRUE(testing::make_standin_model("ocr_standin.py", dir / "u2netp.onnx", {"detection"}));
  auto model = U2netpSaliencyModel::load(testing::onnx_runtime_library(), dir / "u2netp.onnx");
  ASSERT_TRUE(model) << model.error().message();
  // A SHA-256 digest has 32 bytes, written as two hexadecimal digits each.
  EXPECT_EQ((*model)->model_sha256().size(), 64U);
  EXPECT_FALSE((*model)->on_directml());
  RgbImage half{64, 48, std::vector<std::uint8_t>(64 * 48 * 3, 255)};
  for (std::uint32_t y = 0; y < 48; ++y)
    for (std::uint32_t x = 0; x < 32; ++x)
      for (int c = 0; c < 3; ++c) half.pixels[(y * 64 + x) * 3 + c] = 0;
  auto mask = (*model)->generate_subject_saliency_mask(half);
  ASSERT_TRUE(mask) << mask.error().message();
  ASSERT_EQ(mask->width, 64U);
  ASSERT_EQ(mask->height, 48U);
  // Columns 4 and 60 lie far from the border at column 32, where resizing to 320 x 320 and back
  // mixes both halves. After normalising, black averages about -2 and white about 2.4, which the
  // sigmoid turns into almost 1 and almost 0.
  EXPECT_GT(mask->pixels[24 * 64 + 4], 240);   // the dark half
  EXPECT_LT(mask->pixels[24 * 64 + 60], 15);   // the light half
  // 64,008,000 pixels are announced and none supplied, so the size must be refused before the
  // pixels are read.
  EXPECT_EQ((*model)->generate_subject_saliency_mask(RgbImage{8001, 8000, {}}).error().message(),
            "curation provider failed: U2NetP source dimensions exceed the saliency-mask budget");

  // Without a stated shape the graph answers in its input's shape, three channels instead of one.
  // The model loads, and the error from the run carries the inner message with its own prefix.
  ASSERT_TRUE(testing::make_named_graph(dir / "wrong.onnx", {"input:float:1x3x320x320"}, {"output"}));
  auto wrong = U2netpSaliencyModel::load(testing::onnx_runtime_library(), dir / "wrong.onnx");
  ASSERT_TRUE(wrong);
  EXPECT_EQ((*wrong)->generate_subject_saliency_mask(half).error().message(),
            "curation provider failed: U2NetP inference failed: curation provider failed: U2NetP output shape or "
            "values are invalid: [1, 3, 320, 320]");
  ::unsetenv("AMBRISA_ONNX_EXECUTION_PROVIDER");
}

}  // namespace
}  // namespace ambrisa::ml

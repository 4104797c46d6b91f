// RealPLKSR upscaling through stand-in graphs of both factors: output sizes,
// tiles past the edges, clamping, the limits and refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "ambrisa/ml/realplksr_upscaler.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

// Writes one graph for each factor, loads both into an engine and checks what comes out of
// upscale. Both graphs answer 1024 x 1024 tiles, from 512 x 512 inputs for factor 2 and 256 x 256
// inputs for factor 4, so the factor chooses the graph as well as the output size. Constant grey
// pictures make each tile's answer known in advance, wherever the tile lies. The refusal test then
// breaks the arguments, the files and the graphs one after another.
class RealPlksr : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::load_test_onnx_runtime());
    std::filesystem::create_directories(paths_.x2_model.parent_path());
    // Each tile answers its mean + 1 everywhere: above 1, so the result clamps to 1.
    ASSERT_TRUE(testing::make_named_graph(paths_.x2_model, {"input:float:1x3x512x512"}, {"output:float:1x3x1024x1024"}));
    ASSERT_TRUE(testing::make_named_graph(paths_.x4_model, {"input:float:1x3x256x256"}, {"output:float:1x3x1024x1024"}));
  }
  static FloatRgbImage grey(std::uint32_t w, std::uint32_t h) {
    return {w, h, std::vector<float>(static_cast<std::size_t>(w) * h * 3, 0.5F)};
  }
  testing::TempFolder dir_{"realplksr"};
  // Built from the folder above, so the two declarations must keep this order.
  RealPlksrModelPaths paths_ = realplksr_model_paths(dir_.path());
};

TEST_F(RealPlksr, EnlargesByTheFactorAcrossTilesAndClamps) {
  auto engine = RealPlksrEngine::load(paths_);
  ASSERT_TRUE(engine) << engine.error().message();
  // 600 x 400 is wider than one 512 tile and comes back as 1200 x 800; the 100 x 100 and 1 x 1
  // pictures fill only part of a tile.
  const std::tuple<std::uint32_t, std::uint32_t, std::uint8_t> cases[] = {{100, 100, 4}, {600, 400, 2}, {512, 512, 2},
                                                                          {1, 1, 2}};
  for (const auto& [w, h, factor] : cases) {
    auto out = (*engine)->upscale(grey(w, h), factor, nullptr);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->width, w * factor);
    EXPECT_EQ(out->height, h * factor);
    ASSERT_EQ(out->rgb.size(), std::size_t{w} * factor * h * factor * 3);
    // The tile mean of 0.5 gives 1.5, which is cut to exactly 1, so no tolerance is needed. An
    // unclamped value or a pixel left unwritten at 0 would fail here.
    for (float v : out->rgb) ASSERT_EQ(v, 1.0F) << w << "x" << h;
  }
  // 8-bit pictures come in divided by 255.
  const FloatRgbImage converted = float_rgb(RgbImage{1, 1, {255, 0, 51}});
  // 51 / 255 is exactly one fifth, and a float division rounds it to the same value as the literal
  // 0.2F.
  EXPECT_EQ(converted.rgb, (std::vector<float>{1.0F, 0.0F, 0.2F}));
}

TEST_F(RealPlksr, LimitsAndRefusals) {
  auto engine = RealPlksrEngine::load(paths_);
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ((*engine)->upscale(grey(4, 4), 3, nullptr).error().message(),
            "curation provider failed: RealPLKSR factor must be 2 or 4");
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  // The factor is wrong here as well, so the answer shows that the cancel flag is looked at first.
  EXPECT_EQ((*engine)->upscale(grey(4, 4), 3, cancel).error().message(), "ML inference was cancelled");
  // The size checks come before the pixels are looked at.
  EXPECT_EQ((*engine)->upscale(FloatRgbImage{5000, 5001, {}}, 2, nullptr).error().message(),
            "curation provider failed: RealPLKSR input exceeds the supported pixel budget");
  // 12 million input pixels pass the first budget, but the output would be 12,000 x 16,000 pixels.
  // At three floats each that is 2,304,000,000 bytes, against 805,306,368 in 768 MiB.
  EXPECT_EQ((*engine)->upscale(FloatRgbImage{3000, 4000, {}}, 4, nullptr).error().message(),
            "curation provider failed: RealPLKSR output working set exceeds 768 MiB");
  // An empty picture shares the message for too many pixels; it has no text of its own.
  EXPECT_EQ((*engine)->upscale(FloatRgbImage{0, 4, {}}, 2, nullptr).error().message(),
            "curation provider failed: RealPLKSR input exceeds the supported pixel budget");

  RealPlksrModelPaths short_output = paths_;
  short_output.x2_model = dir_ / "short.onnx";
  // One column short of 1024. Loading accepts it, and the shape is compared only after a run.
  ASSERT_TRUE(testing::make_named_graph(short_output.x2_model, {"input:float:1x3x512x512"},
                                        {"output:float:1x3x1024x1023"}));
  auto shorter = RealPlksrEngine::load(short_output);
  ASSERT_TRUE(shorter) << shorter.error().message();
  EXPECT_EQ((*shorter)->upscale(grey(8, 8), 2, nullptr).error().message(),
            "curation provider failed: RealPLKSR output shape is invalid");

  RealPlksrModelPaths missing = paths_;
  missing.x4_model = dir_ / "absent.onnx";
  // Missing files and wrong tensor names are both refused at load, and the message names the
  // factor concerned.
  EXPECT_EQ(RealPlksrEngine::load(missing).error().message(),
            "curation provider failed: RealPLKSR x4 is unavailable: " + missing.x4_model.string());
  RealPlksrModelPaths renamed = paths_;
  renamed.x2_model = dir_ / "renamed.onnx";
  ASSERT_TRUE(testing::make_named_graph(renamed.x2_model, {"pixels:float:1x3x512x512"}, {"output:float:1x3x1024x1024"}));
  EXPECT_EQ(RealPlksrEngine::load(renamed).error().message(),
            "curation provider failed: RealPLKSR x2 graph is missing input/output");

  // Released sessions open again on the next call.
  (*engine)->release_sessions();
  // Releasing drops the sessions but keeps what is needed to open them, so the engine stays usable
  // without another load.
  EXPECT_TRUE((*engine)->upscale(grey(2, 2), 4, nullptr));
}

}  // namespace
}  // namespace ambrisa::ml

// The RAW denoiser: reflection, ramps, the accumulation's resolve and the
// mean-level match against hand-computed values; the Bayer limits; whole
// images through stand-in graphs of the two variants (the linear one answers
// its input plus one, so every blended pixel can be checked); sessions,
// labels and refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>

#include "ambrisa/ml/rawnind_denoiser.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

// Works upwards from the arithmetic of tiling to whole pictures. Reflection fills the parts of a
// tile outside the picture, ramps weight each tile where it overlaps its neighbours, the weighted
// sums are divided by their weights, and the result is scaled to the input's mean. The pure
// functions are checked alone first, so a failure in a whole-image test can be narrowed down. The
// fixture only writes the two graphs; each test opens its own engine, because the paths and the
// provider preference differ between them.
TEST(RawNind, ReflectionMirrorsAboutTheLastSample) {
  // For 600 samples the pattern repeats every 2 * 599 = 1198 positions: 648 maps to 1198 - 648 =
  // 550, 1197 to 1 and 1198 to 0. The last sample is not repeated, so 600 gives 598. A single
  // sample would have a period of 0 and needs its own answer, index 0.
  const std::tuple<std::uint64_t, std::uint32_t, std::uint32_t> cases[] = {
      {648, 600, 550}, {599, 600, 599}, {600, 600, 598}, {0, 600, 0},  {1197, 600, 1},
      {1198, 600, 0},  {5, 1, 0},       {511, 1, 0},     {2, 2, 0},    {3, 2, 1}};
  for (const auto& [x, n, index] : cases) EXPECT_EQ(rawnind_reflect(x, n), index) << x << " of " << n;
}

TEST(RawNind, RampsOfOverlappingTilesAddUpToOne) {
  // A side of 961: tiles at 0, 448 and 896.
  for (std::uint32_t k = 0; k < 64; ++k) {
    // The arguments are the offset inside the tile, the tile's origin and the picture's side.
    // Offset 448 + k of the first tile and offset k of the second are the same column. At k = 0
    // the weights are 64/65 and 1/65, so neither ramp reaches 0 within the overlap.
    const float first = rawnind_ramp(448 + k, 0, 961);
    const float second = rawnind_ramp(k, 448, 961);
    EXPECT_NEAR(first, (64.0F - k) / 65.0F, 1e-6) << k;
    EXPECT_NEAR(second, (k + 1.0F) / 65.0F, 1e-6) << k;
    EXPECT_NEAR(first + second, 1.0F, 1e-6) << k;
    // Where four tiles meet the products add up to 1 too.
    const float a = rawnind_ramp(448 + k, 0, 961);
    const float b = rawnind_ramp(k, 448, 961);
    // The sum is (a + b) squared, so it stays 1 as long as the two ramps add up to 1 along one
    // axis.
    EXPECT_NEAR(a * a + a * b + b * a + b * b, 1.0F, 1e-5);
  }
  // Offset 500 lies in the last 64 samples, where a tile with a right-hand neighbour would fade
  // out. This tile ends exactly at the picture's edge, so nothing would make up for a lower
  // weight.
  EXPECT_EQ(rawnind_ramp(500, 0, 512), 1.0F);    // one tile: no trailing ramp
  EXPECT_EQ(rawnind_ramp(10, 0, 961), 1.0F);     // the first tile has no leading ramp
  EXPECT_EQ(rawnind_ramp(500, 896, 961), 1.0F);  // the last tile has no trailing ramp
}

TEST(RawNind, BayerLimits) {
  // 5000 x 5001 breaks the pixel budget, while 5000 x 5000 passes it and fails on memory. The rows
  // with 3277 and 3276 lie on either side of the memory limit: at 80 bytes a quad they come to
  // 1,073,807,360 and 1,073,479,680 bytes, and 1024 MiB is 1,073,741,824.
  const std::tuple<std::uint32_t, std::uint32_t, const char*> cases[] = {
      {5000, 5001, "RawNIND Bayer input exceeds the supported pixel budget"},
      {5000, 5000, "RawNIND Bayer working set exceeds 1024 MiB"},
      {4000, 3400, "RawNIND Bayer working set exceeds 1024 MiB"},
      {4096, 3277, "RawNIND Bayer working set exceeds 1024 MiB"},
      {4096, 3276, nullptr},
      {1, 1, nullptr}};
  for (const auto& [w, h, text] : cases) {
    const auto refused = rawnind_bayer_limit_failure(w, h);
    // A null text means the size must be accepted. The fallback word makes a wrongly accepted size
    // readable in the failure message.
    if (text) EXPECT_EQ(refused.value_or("accepted"), text) << w << "x" << h;
    else EXPECT_FALSE(refused) << w << "x" << h;
  }
}

// Each pixel takes four values: three weighted colour sums and the sum of weights. {2, 4, 6, 2}
// resolves to 1, 2, 3 and {1, 1, 1, 0.5} to 2, 2, 2, so three values in all cannot be a whole
// pixel.
TEST(RawNind, ResolveDividesByTheWeightsAndRefusesGaps) {
  auto packed = resolve_tile_accumulation({2, 4, 6, 2, 1, 1, 1, 0.5F}, nullptr);
  ASSERT_TRUE(packed);
  EXPECT_EQ(*packed, (std::vector<float>{1, 2, 3, 2, 2, 2}));
  EXPECT_EQ(resolve_tile_accumulation({1, 1, 1}, nullptr).error().message(),
            "curation provider failed: RawNIND tile accumulation has an invalid length");
  EXPECT_EQ(resolve_tile_accumulation({1, 1, 1, 1, 1, 1, 1, 0}, nullptr).error().message(),
            "curation provider failed: RawNIND tiling left an output pixel uncovered");
  // A NaN weight is neither above nor below 0, so a check for weights at or below zero would miss
  // it; it has to count as uncovered.
  EXPECT_EQ(resolve_tile_accumulation({1, 1, 1, NAN}, nullptr).error().message(),
            "curation provider failed: RawNIND tiling left an output pixel uncovered");
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(resolve_tile_accumulation({1, 1, 1, 1}, cancel).error().message(),
            "curation provider failed: RawNIND inference cancelled");
}

TEST(RawNind, MeanLevelMatch) {
  const std::vector<float> planes = {0.25F, 0.25F, 0.25F, 0.25F};
  std::vector<float> zeros(6, 0.0F);
  match_mean_level(zeros, planes);
  EXPECT_EQ(zeros, std::vector<float>(6, 0.0F));
  std::vector<float> doubled = {0.5F, 0.5F, 0.5F, 0.25F, 0.75F, 0.5F};
  match_mean_level(doubled, planes);
  EXPECT_EQ(doubled, (std::vector<float>{0.25F, 0.25F, 0.25F, 0.125F, 0.375F, 0.25F}));
  std::vector<float> negative = {1.0F, -1.0F, 1.0F, NAN};
  match_mean_level(negative, planes);  // NaN mean: left as it is
  EXPECT_TRUE(std::isnan(negative[3]));
  std::vector<float> signed_values = {1.0F, -0.5F, 0.5F};
  // -0.5 * 0.75 would be -0.375 and is raised to 0 after scaling. The final mean is then 0.375 and
  // not the 0.25 aimed at.
  match_mean_level(signed_values, planes);  // mean 1/3: gain 0.75; negative products become 0
  ASSERT_EQ(signed_values.size(), 3U);
  EXPECT_NEAR(signed_values[0], 0.75F, 1e-6);
  EXPECT_EQ(signed_values[1], 0.0F);
  EXPECT_NEAR(signed_values[2], 0.375F, 1e-6);
}

class RawNindGraphs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::load_test_onnx_runtime());
    std::filesystem::create_directories(paths_.bayer_model.parent_path());
    auto bayer = testing::make_named_graph(paths_.bayer_model, {"input:float:1x4x512x512"},
                                           {"output:float:1x3x1024x1024"});
    ASSERT_TRUE(bayer) << bayer.error();
    auto linear = testing::make_named_graph(paths_.linear_model, {"input:float:1x3x512x512"}, {"output:float"});
    ASSERT_TRUE(linear) << linear.error();
  }

  // Must stay above the paths, whose initialiser reads it.
  testing::TempFolder dir_{"rawnind"};
  RawNindModelPaths paths_ = rawnind_model_paths(dir_.path());
};

TEST_F(RawNindGraphs, LinearTilesBlendBackToTheGraphsAnswer) {
  auto engine = RawNindDenoiser::open(paths_, ExecutionProviderPreference::Cpu, true);
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ((*engine)->provider_label(), "cpu");
  // 961 wide: tiles at columns 0, 448 and 896; 3 rows repeat by reflection.
  const std::uint32_t w = 961;
  const std::uint32_t h = 3;
  std::vector<float> planes(3 * w * h);
  // The period of 97 divides neither the width nor the plane size, so neighbouring rows and planes
  // differ, and a shifted tile or swapped channel shows up in the comparison.
  for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<float>(i % 97) / 97.0F;
  auto out = (*engine)->run_linear_with_fallback(planes, w, h, nullptr);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->width, w);
  ASSERT_EQ(out->height, h);
  ASSERT_EQ(out->rgb.size(), planes.size());
  // Every tile answers input + 1; blended, then scaled to the input's mean.
  double in = 0;
  for (float v : planes) in += v;
  in /= static_cast<double>(planes.size());
  // Adding one to every value raises the mean from in to in + 1, and the level match scales it
  // back. With a mean near 0.495 the gain is about 0.33.
  const double gain = in / (in + 1.0);
  const std::size_t plane = static_cast<std::size_t>(w) * h;
  for (std::size_t p = 0; p < plane; ++p) {
    for (std::size_t k = 0; k < 3; ++k) {
      // The input is planar and the output interleaved, hence the two index forms for the same
      // sample.
      ASSERT_NEAR(out->rgb[p * 3 + k], (planes[k * plane + p] + 1.0) * gain, 1e-4) << p << " " << k;
    }
  }
}

TEST_F(RawNindGraphs, BayerDoublesTheSidesAndKeepsTheMeanLevel) {
  auto engine = RawNindDenoiser::open(paths_, ExecutionProviderPreference::Cpu, true);
  ASSERT_TRUE(engine) << engine.error().message();
  // One 1 x 1 quad fills the whole tile; the stand-in answers the tile's mean + 1.
  const std::vector<float> quad = {0.1F, 0.2F, 0.3F, 0.4F};
  auto one = (*engine)->run_bayer_tiled(quad, 1, 1, nullptr);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->width, 2U);
  ASSERT_EQ(one->height, 2U);
  for (float v : one->rgb) EXPECT_NEAR(v, 0.25F, 1e-6);

  // Two quads would need eight values and four are given. The linear call below fails the other
  // way round, with four values where one pixel takes three.
  EXPECT_EQ((*engine)->run_bayer_tiled(quad, 2, 1, nullptr).error().message(),
            "curation provider failed: RawNIND Bayer input dimensions are invalid");
  EXPECT_EQ((*engine)->run_linear_tiled(quad, 1, 1, nullptr).error().message(),
            "curation provider failed: RawNIND linear input dimensions are invalid");
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ((*engine)->run_bayer_tiled(quad, 1, 1, cancel).error().message(),
            "curation provider failed: RawNIND inference cancelled");
}

TEST_F(RawNindGraphs, SessionsUnloadSwitchAndReloadOnTheCpu) {
  auto engine = RawNindDenoiser::open(paths_, ExecutionProviderPreference::Auto, true);
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ((*engine)->provider_label(), "cpu");  // this machine has no DirectML
  // A CPU session never retries, whatever the failure says.
  EXPECT_FALSE((*engine)->should_retry_on_cpu(MlError::message("RawNIND inference: boom"), nullptr,
                                              RawNindVariant::Bayer));
  (*engine)->unload_sessions();
  EXPECT_EQ((*engine)->provider_label(), "unloaded");
  {
    // The lock lives only inside these braces, so it is released before switch_to_cpu empties the
    // same cache. The entry is made by hand and therefore sets the order and the four bytes of its
    // one float as well.
    auto cache = (*engine)->cache_lock().lock();
    (*engine)->cache().entries["key"] = {{1.0F}, 1, 1, true};
    (*engine)->cache().order.push_back("key");
    (*engine)->cache().bytes = 4;
  }
  (*engine)->switch_to_cpu();
  EXPECT_EQ((*engine)->provider_label(), "cpu");
  EXPECT_TRUE((*engine)->cache().entries.empty());
  EXPECT_EQ((*engine)->cache().bytes, 0U);
  // The next run loads both sessions again, on the CPU.
  const std::vector<float> planes(3 * 4 * 4, 0.5F);
  auto out = (*engine)->run_linear_tiled(planes, 4, 4, nullptr);
  ASSERT_TRUE(out) << out.error().message();
  for (float v : out->rgb) EXPECT_NEAR(v, 0.5F, 1e-6);
  EXPECT_EQ((*engine)->provider_label(), "cpu");
  // The switch outlasts the reload: the engine was opened with Auto, yet it stays on the CPU.
  EXPECT_TRUE((*engine)->forced_cpu());
}

TEST_F(RawNindGraphs, RefusesMissingModelsAndWrongOutputs) {
  RawNindModelPaths missing = paths_;
  missing.linear_model = dir_ / "absent.onnx";
  // The message names both paths although only the linear file is absent, so the caller sees the
  // whole pair that was looked for.
  EXPECT_EQ(RawNindDenoiser::open(missing, ExecutionProviderPreference::Cpu, true).error().message(),
            "curation provider failed: RawNIND model variant is unavailable: Bayer=" + paths_.bayer_model.string() +
                " Linear=" + missing.linear_model.string());

  RawNindModelPaths wrong = paths_;
  wrong.linear_model = dir_ / "wrong.onnx";
  ASSERT_TRUE(testing::make_named_graph(wrong.linear_model, {"input:float:1x3x512x512"},
                                        {"output:float:1x3x256x256"}));
  auto engine = RawNindDenoiser::open(wrong, ExecutionProviderPreference::Cpu, true);
  ASSERT_TRUE(engine) << engine.error().message();
  // The halved output size does not stop the engine from opening; it is found when the first
  // tile's result is checked.
  EXPECT_EQ((*engine)->run_linear_with_fallback(std::vector<float>(3, 0.5F), 1, 1, nullptr).error().message(),
            "curation provider failed: RawNIND linear output shape is invalid");

  RawNindModelPaths renamed = paths_;
  renamed.bayer_model = dir_ / "renamed.onnx";
  ASSERT_TRUE(testing::make_named_graph(renamed.bayer_model, {"pixels:float:1x4x512x512"},
                                        {"output:float:1x3x1024x1024"}));
  // A wrong tensor name, unlike a wrong output size, is already refused on opening.
  EXPECT_EQ(RawNindDenoiser::open(renamed, ExecutionProviderPreference::Cpu, true).error().message(),
            "curation provider failed: RawNIND graph has no input tensor");
}

}  // namespace
}  // namespace ambrisa::ml

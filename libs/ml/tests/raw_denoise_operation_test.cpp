// The RAW denoise operation over the stand-in RawNIND graphs: the input and
// profile checks, the variant chosen by the layout, and the result cache
// (hits, misses, the profile outside the key, the switch to the CPU).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrisa/ml/raw_denoise_operation.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

// Builds small valid profiles and inputs, then changes one thing at a time to see which check,
// cache rule or model variant answers. A call to denoise_raw takes an engine, an input and a
// profile; it checks them, looks in the engine's result cache and runs a graph on a miss. The
// cache keeps its entries, their order of use and their total bytes side by side, and the tests
// compare all three because they must change together. The cache functions are first driven alone
// with large results, then through an engine that is opened afresh for each fixture test.
ZevirRawDenoiseProfile profile_for(ZevirCfaLayout layout, std::uint8_t side, std::size_t channels) {
  ZevirRawDenoiseProfile p;
  p.strength = 0.5F;
  p.profile_id = "camera-iso-100";
  p.cfa_layout = layout;
  p.cfa_width = side;
  p.cfa_height = side;
  p.iso_min = 100;
  p.iso_max = 200;
  p.noise_a.assign(channels, 0.01F);
  p.noise_b.assign(channels, 0.001F);
  p.model_profile = "rawnind-v1";
  return p;
}

// A 3 x 2 picture with one constant value, so its mean is that value. The plane count is separate
// from the layout so that tests can pair a layout with a wrong count.
RawDenoiseInput input_for(ZevirCfaLayout layout, std::uint8_t side, std::uint8_t planes, float value = 0.25F) {
  RawDenoiseInput in;
  in.width = 3;
  in.height = 2;
  in.cfa_layout = layout;
  in.cfa_width = side;
  in.cfa_height = side;
  in.plane_count = planes;
  in.planes.assign(std::size_t{3} * 2 * planes, value);
  return in;
}

TEST(RawDenoiseOperation, ProfileAndInputChecks) {
  const ZevirRawDenoiseProfile good = profile_for(ZevirCfaLayout::bayer, 2, 4);
  EXPECT_TRUE(is_valid_raw_denoise_profile(good));
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(ZevirRawDenoiseProfile&);
  };
  // Each row breaks one rule and keeps the others. The 17 noise entries go into both lists so that
  // their lengths still agree, and ISO 0 leaves the range in order, since 0 is below 200.
  const Case cases[] = {
      {"ISO range upside down", [](ZevirRawDenoiseProfile& p) { p.iso_max = 50; }},
      {"blank model profile", [](ZevirRawDenoiseProfile& p) { p.model_profile = " \t"; }},
      {"profile id of 161 bytes", [](ZevirRawDenoiseProfile& p) { p.profile_id.assign(161, 'x'); }},
      {"17 noise entries", [](ZevirRawDenoiseProfile& p) { p.noise_a.assign(17, 0.1F); p.noise_b.assign(17, 0.1F); }},
      {"noise value 1.5", [](ZevirRawDenoiseProfile& p) { p.noise_b[1] = 1.5F; }},
      {"noise lists of two lengths", [](ZevirRawDenoiseProfile& p) { p.noise_b.pop_back(); }},
      {"strength above 1", [](ZevirRawDenoiseProfile& p) { p.strength = 1.01F; }},
      {"ISO 0", [](ZevirRawDenoiseProfile& p) { p.iso_min = 0; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one broken field from hiding the next check.
    ZevirRawDenoiseProfile p = good;
    c.change(p);
    EXPECT_FALSE(is_valid_raw_denoise_profile(p)) << c.name;
  }
  ZevirRawDenoiseProfile negative_zero = good;
  // Negative zero compares equal to zero, so it passes a lower bound of 0; a test of the sign bit
  // would refuse it.
  negative_zero.noise_b[0] = -0.0F;
  EXPECT_TRUE(is_valid_raw_denoise_profile(negative_zero));

  RawDenoiseInput nan = input_for(ZevirCfaLayout::bayer, 2, 4);
  EXPECT_TRUE(is_valid_raw_denoise_input(nan));
  nan.planes[5] = NAN;
  EXPECT_FALSE(is_valid_raw_denoise_input(nan));
  RawDenoiseInput short_planes = input_for(ZevirCfaLayout::bayer, 2, 4);
  // 3 x 2 x 4 needs 24 values and 23 are left.
  short_planes.planes.pop_back();
  EXPECT_FALSE(is_valid_raw_denoise_input(short_planes));
}

TEST(RawDenoiseOperation, KeyCoversEveryInputFieldAndValue) {
  const RawDenoiseInput base = input_for(ZevirCfaLayout::bayer, 2, 4);
  const auto key = raw_denoise_cache_key(base);
  EXPECT_EQ(key, raw_denoise_cache_key(base));
  RawDenoiseInput value = base;
  value.planes[7] = 0.5F;
  RawDenoiseInput wider = base;
  // 6 x 1 holds as many pixels as 3 x 2 and the values are the same, so only the dimensions
  // themselves can make this key differ. The layout variant likewise differs in nothing but the
  // enum.
  wider.width = 6;
  wider.height = 1;
  RawDenoiseInput layout = base;
  layout.cfa_layout = ZevirCfaLayout::four_color;
  for (const auto* other : {&value, &wider, &layout}) EXPECT_NE(raw_denoise_cache_key(*other), key);
}

// Four results of 64 MiB fill the 256 MiB budget exactly; the fifth store
// drops the least recently used one, and a hit moves a result to the back.
TEST(RawDenoiseCache, EvictsTheLeastRecentlyUsedOf64MibResults) {
  // The shifts group from the left: 64 << 20 is 67,108,864 bytes, and >> 2 divides by the four
  // bytes of a float, which leaves 16,777,216 values.
  constexpr std::size_t kValues = std::size_t{64} << 20 >> 2;  // 64 MiB of floats
  const auto result_of = [&](float value) {
    RawDenoiseOutput out;
    out.rgb.assign(kValues, value);
    out.width = 4096;
    out.height = 4096;  // the cache weighs the values, not the shape
    return out;
  };
  // The front of the order is the next result to be dropped and the back is the one used last.
  const auto keys = [](const RawNindDenoiser::ResultCache& cache) {
    return std::vector<std::string>(cache.order.begin(), cache.order.end());
  };
  for (const bool refresh_first : {false, true}) {
    RawNindDenoiser::ResultCache cache;
    for (const char* key : {"a", "b", "c", "d"}) store_raw_denoise_result(cache, key, result_of(1.0F));
    // A total equal to the budget must be kept, so eviction may start only above it.
    EXPECT_EQ(cache.bytes, kRawDenoiseCacheBytes) << "four results fill the budget without an eviction";
    EXPECT_EQ(cache.entries.size(), 4U);
    if (refresh_first) {
      // The lookup itself changes the order, from a b c d to b c d a, so the next store drops b
      // instead of a.
      const auto hit = find_raw_denoise_result(cache, "a");
      ASSERT_TRUE(hit);
      EXPECT_EQ(hit->rgb.size(), kValues);
    }
    store_raw_denoise_result(cache, "e", result_of(2.0F));
    const std::vector<std::string> expected =
        refresh_first ? std::vector<std::string>{"c", "d", "a", "e"} : std::vector<std::string>{"b", "c", "d", "e"};
    EXPECT_EQ(keys(cache), expected) << (refresh_first ? "after a hit on the oldest" : "without a hit");
    EXPECT_EQ(cache.entries.size(), 4U);
    EXPECT_EQ(cache.entries.count(refresh_first ? "b" : "a"), 0U);
    EXPECT_EQ(cache.bytes, kRawDenoiseCacheBytes);
    // A dropped key has to vanish from the order, the entries and the byte count alike; if one
    // lagged behind, later evictions would work from wrong totals.
    EXPECT_FALSE(find_raw_denoise_result(cache, refresh_first ? "b" : "a"));
  }

  // Replacing a result counts its size once.
  RawNindDenoiser::ResultCache cache;
  store_raw_denoise_result(cache, "a", result_of(1.0F));
  // The old result's 64 MiB must come off before the new one's are added, and the key must not be
  // queued twice. Otherwise the count would read 128 MiB.
  store_raw_denoise_result(cache, "a", result_of(3.0F));
  EXPECT_EQ(cache.bytes, std::uint64_t{64} << 20);
  EXPECT_EQ(cache.order.size(), 1U);
  EXPECT_EQ(find_raw_denoise_result(cache, "a")->rgb.front(), 3.0F);
}

class RawDenoiseRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::load_test_onnx_runtime());
    // The model paths lie in a folder below the temporary one, which has to exist before the
    // graphs are written.
    std::filesystem::create_directories(paths_.bayer_model.parent_path());
    ASSERT_TRUE(testing::make_named_graph(paths_.bayer_model, {"input:float:1x4x512x512"},
                                          {"output:float:1x3x1024x1024"}));
    // No output shape is given for the linear graph: it answers in its input's shape, each value
    // plus one.
    ASSERT_TRUE(testing::make_named_graph(paths_.linear_model, {"input:float:1x3x512x512"}, {"output:float"}));
    auto engine = RawNindDenoiser::open(paths_, ExecutionProviderPreference::Cpu, true);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
  }
  // Members are initialised in the order they are declared, so the folder must stand before the
  // paths built from it. They are destroyed in reverse, so this fixture's hold on the engine ends
  // before the folder goes.
  testing::TempFolder dir_{"raw-denoise"};
  RawNindModelPaths paths_ = rawnind_model_paths(dir_.path());
  std::shared_ptr<RawNindDenoiser> engine_;
};

TEST_F(RawDenoiseRuns, VariantsByLayoutAndRefusals) {
  auto bayer = denoise_raw(*engine_, input_for(ZevirCfaLayout::bayer, 2, 4), profile_for(ZevirCfaLayout::bayer, 2, 4), nullptr);
  ASSERT_TRUE(bayer) << bayer.error();
  // Only the Bayer variant doubles the sides, from 3 x 2 to 6 x 4; the linear one below keeps
  // them.
  EXPECT_EQ(bayer->width, 6U);
  EXPECT_EQ(bayer->height, 4U);
  EXPECT_FALSE(bayer->linear_model);
  auto four = denoise_raw(*engine_, input_for(ZevirCfaLayout::four_color, 2, 3), profile_for(ZevirCfaLayout::four_color, 2, 3),
                          nullptr);
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->width, 3U);
  EXPECT_TRUE(four->linear_model);
  // The graph answers 0.25 + 1 = 1.25, and matching the mean to the input's scales it by 0.25 /
  // 1.25 = 0.2, back to 0.25.
  for (float v : four->rgb) EXPECT_NEAR(v, 0.25F, 1e-6);

  // In the first two refusals the profile has as many noise channels as the input has planes, so
  // only the count demanded by the variant is wrong: three for X-Trans, four for Bayer. The third
  // gives X-Trans its three planes but a profile with four channels, and so gets the other
  // message.
  const std::string plane_count = "RawNIND plane count does not match its CFA variant";
  EXPECT_EQ(denoise_raw(*engine_, input_for(ZevirCfaLayout::x_trans, 6, 4), profile_for(ZevirCfaLayout::x_trans, 6, 4), nullptr)
                .error(),
            plane_count);
  EXPECT_EQ(denoise_raw(*engine_, input_for(ZevirCfaLayout::bayer, 2, 3), profile_for(ZevirCfaLayout::bayer, 2, 3), nullptr)
                .error(),
            plane_count);
  EXPECT_EQ(denoise_raw(*engine_, input_for(ZevirCfaLayout::x_trans, 6, 3), profile_for(ZevirCfaLayout::x_trans, 6, 4), nullptr)
                .error(),
            "RawNIND profile CFA geometry or noise channels do not match the input");
  ZevirRawDenoiseProfile invalid = profile_for(ZevirCfaLayout::bayer, 2, 4);
  invalid.iso_max = 1;
  // This very input was answered at the top of the test. The profile check and the cancel flag
  // below must still refuse it, whatever the cache holds.
  EXPECT_EQ(denoise_raw(*engine_, input_for(ZevirCfaLayout::bayer, 2, 4), invalid, nullptr).error(),
            "RawNIND requires a valid Bayer input and profile");
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(denoise_raw(*engine_, input_for(ZevirCfaLayout::bayer, 2, 4), profile_for(ZevirCfaLayout::bayer, 2, 4), cancel)
                .error(),
            "RawNIND inference cancelled");
}

TEST_F(RawDenoiseRuns, ResultsAreCachedByInputUntilTheSwitchToTheCpu) {
  const RawDenoiseInput input = input_for(ZevirCfaLayout::four_color, 2, 3);
  ASSERT_TRUE(denoise_raw(*engine_, input, profile_for(ZevirCfaLayout::four_color, 2, 3), nullptr));
  EXPECT_EQ(engine_->cache().entries.size(), 1U);
  // Two rows of three pixels with three floats of four bytes each: 72 bytes.
  EXPECT_EQ(engine_->cache().bytes, 3U * 2 * 3 * 4);
  // Marked so that a hit is visible: a run would answer 0.25 again.
  engine_->cache().entries.begin()->second.rgb[0] = 9.0F;
  ZevirRawDenoiseProfile other = profile_for(ZevirCfaLayout::four_color, 2, 3);
  other.strength = 1.0F;  // the profile is not part of the key
  auto hit = denoise_raw(*engine_, input, other, nullptr);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->rgb[0], 9.0F);
  EXPECT_TRUE(hit->linear_model);

  RawDenoiseInput changed = input;
  // One changed value out of 18 is enough to give another key and so a second entry.
  changed.planes[0] = 0.5F;
  auto miss = denoise_raw(*engine_, changed, other, nullptr);
  ASSERT_TRUE(miss);
  EXPECT_NE(miss->rgb[0], 9.0F);
  EXPECT_EQ(engine_->cache().entries.size(), 2U);
  // The key is a 32-byte digest kept as a string. The length is passed explicitly because a digest
  // may contain zero bytes, which would end a C string early.
  EXPECT_EQ(engine_->cache().order.back(), std::string(reinterpret_cast<const char*>(raw_denoise_cache_key(changed).data()), 32));

  // Results computed before the switch must not be served after it, so the cache is emptied and
  // the same input runs again.
  engine_->switch_to_cpu();
  EXPECT_TRUE(engine_->cache().entries.empty());
  auto again = denoise_raw(*engine_, input, other, nullptr);
  ASSERT_TRUE(again);
  EXPECT_NEAR(again->rgb[0], 0.25F, 1e-6);  // run again, not the marked entry
}

}  // namespace
}  // namespace ambrisa::ml

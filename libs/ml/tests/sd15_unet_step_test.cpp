// The SD 1.5 U-Net step over a stand-in U-Net with the real graph's names
// and shapes (its prediction is a known sum of its inputs), in both guidance
// forms, with the failures of each; the latent noise, the active timesteps
// and the source-noise blend on hand-computed values.
#include "ambrisa/ml/sd15_unet_step.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "ambrisa/ml/diffusion_scheduler.hpp"
#include "support/sd15_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
// The error messages expected below begin with this prefix. They are compared in full, except for
// the batch-one failure, where only the start is checked because the rest comes from further down.
const std::string kFailed = "curation provider failed: ";

// One full set of U-Net inputs. Latents and masked latents are 4 channels of 4096 pixels each, the
// mask is a single channel, and the conditioning holds two halves of 59136 values back to back,
// one for each batch entry.
struct Inputs {
  std::vector<float> latents = std::vector<float>(16384);
  std::vector<float> mask = std::vector<float>(4096);
  std::vector<float> masked = std::vector<float>(16384);
  std::vector<float> conditioning = std::vector<float>(118272, 0.5F);
  Inputs() {
    for (std::size_t i = 0; i < latents.size(); ++i) {
      // The cycles of 3 and 5 differ, so swapping the two buffers changes the sum. Since 4096
      // leaves a remainder of 1 for both, neighbouring channels differ as well and a wrong channel
      // offset shows up.
      latents[i] = static_cast<float>(i % 3);
      masked[i] = static_cast<float>(i % 5);
    }
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<float>(i % 2);
    // The halves differ only in their largest value: 1 in the first, 2 in the second.
    conditioning[100] = 1.0F;
    // The fill must come before the next line, which would otherwise be overwritten and leave the
    // second half without its 2.
    std::fill(conditioning.begin() + 59136, conditioning.end(), -1.0F);
    conditioning[59136 + 7] = 2.0F;
  }
  // The stand-in's prediction at batch b, channel c, pixel p.
  float expected(std::size_t b, std::size_t c, std::size_t p, float timestep) const {
    // Each input has its own weight, so a swapped or dropped input moves the result. For b=1, c=3,
    // p=4095 at timestep 999 the sum is 0 + 2*3 + 4*1 + 8*2 + 999 = 1025. All results are whole
    // numbers below 2048, which half precision holds exactly, so the tests can compare with
    // equality.
    return latents[c * 4096 + p] + 2 * masked[c * 4096 + p] + 4 * mask[p] + 8 * (b == 0 ? 1.0F : 2.0F) + timestep;
  }
};

class Sd15UnetStep : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no session is created without the
  // runtime.
  void SetUp() override { ASSERT_TRUE(testing::load_test_onnx_runtime()); }

  OnnxSession unet(const std::string& name, const std::vector<std::string>& options = {}) {
    auto made = testing::make_sd15_unet(dir_ / (name + ".onnx"), options);
    EXPECT_TRUE(made) << made.error();
    auto session = create_onnx_session(dir_ / (name + ".onnx"), {}, {});
    EXPECT_TRUE(session) << session.error().message();
    return std::move(*session);
  }

  testing::TempFolder dir_{"sd15-unet"};
  Inputs in_;
};

// Runs both guidance forms on the same inputs and expects the same layout: the 16384 values for
// the first conditioning half, then those for the second.
TEST_F(Sd15UnetStep, BothFormsGiveThePredictionsInOneLayout) {
  const OnnxSession session = unet("unet");
  auto batched = run_sd15_unet(session, in_.latents, in_.mask, in_.masked, 999, in_.conditioning, false);
  ASSERT_TRUE(batched) << batched.error().message();
  auto sequential = run_sd15_unet(session, in_.latents, in_.mask, in_.masked, 999, in_.conditioning, true);
  ASSERT_TRUE(sequential) << sequential.error().message();
  ASSERT_EQ(batched->size(), 32768U);
  EXPECT_EQ(*batched, *sequential);
  // Samples the edges of the layout: both batch entries, the first and last channel, and the
  // first, second and last pixel. The last combination is 16384 + 3 * 4096 + 4095 = 32767, the
  // final element.
  for (const std::size_t b : {0U, 1U}) {
    for (const std::size_t c : {0U, 3U}) {
      for (const std::size_t p : {0U, 1U, 4095U}) {
        EXPECT_EQ((*batched)[b * 16384 + c * 4096 + p], in_.expected(b, c, p, 999.0F)) << b << " " << c << " " << p;
      }
    }
  }
  // 999 is exact in half precision.
  EXPECT_EQ(half_to_float(float_to_half(999.0F)), 999.0F);
  // A second timestep proves that the value passed in reaches the graph. Here the first element is
  // 0 + 0 + 0 + 8 + 1 = 9.
  auto late = run_sd15_unet(session, in_.latents, in_.mask, in_.masked, 1, in_.conditioning, false);
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)[0], in_.expected(0, 0, 0, 1.0F));

  // The single form takes one conditioning half. Given the second half, it must reproduce the
  // second half of the batched output, which starts at 16384.
  auto single = run_sd15_unet_single(session, in_.latents, in_.mask, in_.masked, 999,
                                     std::span<const float>(in_.conditioning).subspan(59136));
  ASSERT_TRUE(single);
  EXPECT_TRUE(std::equal(single->begin(), single->end(), batched->begin() + 16384));

  // A graph of batch one only: the batched form fails, the sequential form runs.
  const OnnxSession one = unet("batch1", {"--batch", "1"});
  EXPECT_TRUE(run_sd15_unet(one, in_.latents, in_.mask, in_.masked, 999, in_.conditioning, false)
                  .error()
                  .message()
                  .starts_with(kFailed + "SD 1.5 denoising step failed: "));
  auto fallback = run_sd15_unet(one, in_.latents, in_.mask, in_.masked, 999, in_.conditioning, true);
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(*fallback, *batched);
}

// Wrong buffer sizes give one shared message in both forms, not a failure reported from the model
// run.
TEST_F(Sd15UnetStep, BufferSizesAreCheckedFirst) {
  const OnnxSession session = unet("unet");
  // One value too few and one too many both fail, so a size has to match exactly and a larger
  // buffer is not cut down. The short buffer also serves as the masked latents.
  const std::vector<float> half(59136), short_latents(16383), long_mask(4097);
  const std::string invalid = kFailed + "SD 1.5 inpaint tensor dimensions are invalid";
  for (const bool sequential : {false, true}) {
    EXPECT_EQ(run_sd15_unet(session, in_.latents, in_.mask, in_.masked, 999, half, sequential).error().message(),
              invalid);
    EXPECT_EQ(run_sd15_unet(session, short_latents, in_.mask, in_.masked, 999, in_.conditioning, sequential)
                  .error()
                  .message(),
              invalid);
    EXPECT_EQ(run_sd15_unet(session, in_.latents, long_mask, in_.masked, 999, in_.conditioning, sequential)
                  .error()
                  .message(),
              invalid);
    EXPECT_EQ(run_sd15_unet(session, in_.latents, in_.mask, short_latents, 999, in_.conditioning, sequential)
                  .error()
                  .message(),
              invalid);
  }
  // The single form wants one half of the conditioning, so the full two-half buffer that the other
  // forms need is refused here.
  EXPECT_EQ(run_sd15_unet_single(session, in_.latents, in_.mask, in_.masked, 999, in_.conditioning).error().message(),
            invalid);
}

// Each graph breaks one property of the output: its element type, its channel count or its name.
// The two forms word these failures differently, so both texts are pinned.
TEST_F(Sd15UnetStep, OutputFailuresOfEachForm) {
  const struct {
    std::vector<std::string> options;
    std::string batched;
    std::string sequential;
  } cases[] = {
      {{"--out-type", "float"},
       "SD 1.5 UNet output is invalid: out_sample holds values that are not float16",
       "SD 1.5 single UNet output is invalid: out_sample holds values that are not float16"},
      {{"--out-channels", "3"}, "SD 1.5 UNet output shape is invalid", "SD 1.5 single UNet output shape is invalid"},
      {{"--out-name", "noise_pred"}, "SD 1.5 UNet returned no sample", "SD 1.5 UNet returned no single sample"},
  };
  int k = 0;
  for (const auto& c : cases) {
    // The counter gives every variant its own file, failing0 to failing2.
    const OnnxSession session = unet("failing" + std::to_string(k++), c.options);
    EXPECT_EQ(run_sd15_unet(session, in_.latents, in_.mask, in_.masked, 999, in_.conditioning, false).error().message(),
              kFailed + c.batched);
    EXPECT_EQ(run_sd15_unet(session, in_.latents, in_.mask, in_.masked, 999, in_.conditioning, true).error().message(),
              kFailed + c.sequential);
  }
}

// Recomputes the first pair by the Box-Muller transform: two uniform values give a radius and an
// angle, and the cosine value comes before the sine value.
TEST(Sd15Latents, GaussianNoiseFromTheSeededStream) {
  // SplitMix64 seeded with 0 gives 0xE220A8397B1DCDAF then 0x6E789E6AA1B965F4.
  // Read through volatile so that the compiler does not fold the library calls.
  const volatile float u1 = static_cast<float>((static_cast<double>(0xE220A8397B1DCDAFULL >> 40) + 0.5) / 16777216.0);
  // The top 24 bits of a draw become a fraction. The added 0.5 keeps it above zero, so the
  // logarithm stays finite. Here u1 is about 0.883 and u2 about 0.432, which makes r about 0.498
  // and the first value about -0.453.
  const volatile float u2 = static_cast<float>((static_cast<double>(0x6E789E6AA1B965F4ULL >> 40) + 0.5) / 16777216.0);
  const float r = std::sqrt(std::log(u1) * -2.0F);
  const std::vector<float> three = sd15_gaussian_noise(0, 3);
  ASSERT_EQ(three.size(), 3U);
  EXPECT_EQ(three[0], std::cos(u2 * 6.2831855F) * r);
  EXPECT_EQ(three[1], std::sin(u2 * 6.2831855F) * r);
  const std::vector<float> four = sd15_gaussian_noise(0, 4);
  EXPECT_TRUE(std::equal(three.begin(), three.end(), four.begin())) << "count 3 draws two pairs and keeps three";
  EXPECT_EQ(sd15_gaussian_noise(0, 4), four);
  EXPECT_NE(sd15_gaussian_noise(1, 4), four);
  EXPECT_TRUE(sd15_gaussian_noise(7, 0).empty());

  const std::vector<float> many = sd15_gaussian_noise(42, 100000);
  double sum = 0, squares = 0;
  for (const float v : many) {
    ASSERT_TRUE(std::isfinite(v));
    sum += v;
    squares += double{v} * v;
  }
  const double mean = sum / many.size();
  // For 100000 independent draws the standard error of the mean is about 0.003 and that of the
  // variance about 0.0045, so both tolerances leave more than six standard errors. The seed is
  // fixed, so the result does not vary between runs.
  EXPECT_NEAR(mean, 0.0, 0.02);
  EXPECT_NEAR(squares / many.size() - mean * mean, 1.0, 0.03);
}

// The kept entries come from the end of the schedule, where the timesteps are lowest. With 50
// entries and strength 0.75, 37.5 is rounded down to 37, so the run starts at index 13, timestep
// 720.
TEST(Sd15Latents, ActiveTimestepsForAStrength) {
  std::vector<std::uint64_t> fifty(50), ten(10);
  for (std::size_t i = 0; i < 50; ++i) fifty[i] = 980 - 20 * i;
  for (std::size_t i = 0; i < 10; ++i) ten[i] = 900 - 100 * i;
  const struct {
    const std::vector<std::uint64_t>* schedule;
    std::size_t steps;
    float strength;
    std::size_t kept;  // the last `kept` entries
  } cases[] = {
      {&fifty, 50, 0.75F, 37}, {&fifty, 50, 0.0F, 1}, {&fifty, 50, 1.0F, 50}, {&ten, 50, 0.1F, 1},
      {&fifty, 50, 2.0F, 50},  {&fifty, 50, -1.0F, 1}, {&fifty, 50, std::nanf(""), 1}, {&ten, 0, 1.0F, 10},
      {&ten, 10, 0.55F, 5},
  };
  // Strengths outside 0 to 1 act like the nearest end and NaN acts like 0, which still keeps one
  // entry. The step count may disagree with the schedule: ten entries with 50 steps at 0.1 keep
  // one, and a step count of 0 at full strength keeps all ten.
  for (const auto& c : cases) {
    const auto active = sd15_active_timesteps(*c.schedule, c.steps, c.strength);
    EXPECT_EQ(active, std::vector<std::uint64_t>(c.schedule->end() - static_cast<std::ptrdiff_t>(c.kept),
                                                 c.schedule->end()))
        << c.steps << " steps, strength " << c.strength;
  }
  // The minimum of one entry cannot hold for an empty schedule, so the result is empty.
  EXPECT_TRUE(sd15_active_timesteps({}, 50, 0.5F).empty());
  EXPECT_EQ(sd15_no_active_steps().message(), kFailed + "SD 1.5 has no active denoising steps");
}

TEST(Sd15Latents, SourceNoiseBlend) {
  const std::vector<float> source(16384, 2.0F), noise(16384, 4.0F);
  // At either end one weight is 0 and the other 1, so the result must equal that buffer exactly,
  // without rounding error.
  EXPECT_EQ(*blend_sd15_source_noise(source, noise, 1.0F), source);
  EXPECT_EQ(*blend_sd15_source_noise(source, noise, 0.0F), noise);
  auto quarter = blend_sd15_source_noise(source, noise, 0.25F);
  ASSERT_TRUE(quarter);
  // 4 * sqrt(0.75) + 2 * 0.5, each product rounded to single precision first.
  EXPECT_EQ((*quarter)[5], 4.0F * std::sqrt(0.75F) + 1.0F);
  EXPECT_NEAR((*quarter)[5], 4.4641016, 1e-6);
  const std::string invalid = kFailed + "SD 1.5 source-noise blend dimensions or alpha are invalid";
  // NaN is listed on its own because it fails every ordered comparison, so a check for alpha below
  // 0 or above 1 would let it through.
  for (const float alpha : {1.5F, -0.01F, std::nanf(""), INFINITY}) {
    EXPECT_EQ(blend_sd15_source_noise(source, noise, alpha).error().message(), invalid) << alpha;
  }
  EXPECT_EQ(blend_sd15_source_noise(std::vector<float>(16383), noise, 0.5F).error().message(), invalid);
  EXPECT_EQ(blend_sd15_source_noise(source, std::vector<float>(100), 0.5F).error().message(), invalid)
      << "a short noise buffer is refused, not read past its end";
}

TEST(Sd15Latents, HalfConversionMatchesTheSoftwareForm) {
  // A stride through every single-precision pattern (normals, subnormals,
  // infinities, NaNs of both signs), plus the rounding boundaries.
  std::vector<float> values;
  // The counter has 64 bits because a 32-bit one would wrap before passing the limit and the loop
  // would never end. The odd stride also varies the low bits and gives about a million values.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFULL; bits += 0x1001) {
    values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  }
  // 65504 is the largest finite half and 65520 the halfway point at which rounding to nearest even
  // reaches infinity. 2.9802322e-8 is half the smallest subnormal, a tie that goes to zero, while
  // the next value up must not. 1.00048828125 is a tie between 1 and the next half.
  for (const float v : {65504.0F, 65519.99F, 65520.0F, 5.9604645e-8F, 2.9802322e-8F, 2.9802326e-8F, 1.0009765F,
                        1.00048828125F, -0.0F}) {
    values.push_back(v);
  }
  std::vector<std::uint16_t> wide{7};
  f32_to_f16_extend(values, wide);
  ASSERT_EQ(wide.size(), values.size() + 1);
  EXPECT_EQ(wide[0], 7) << "appends";
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Compares bit patterns, so signed zeros and NaNs count too. The assertion stops at the first
    // mismatch instead of printing up to a million.
    ASSERT_EQ(wide[i + 1], float_to_half(values[i])) << std::hex << std::bit_cast<std::uint32_t>(values[i]);
  }
}

}  // namespace
}  // namespace ambrisa::ml

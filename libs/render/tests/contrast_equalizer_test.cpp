/*
 * Checks the contrast equalizer in its CPU form, as a GPU pass on its own, and as a step of the
 * full GPU preview stage. The CPU form is the reference: its own tests fix what zero amounts and a
 * tiny image give, and the GPU tests compare against its output within a small relative tolerance.
 * on_device carries one image through upload, encoding, copy and readback, and also reports
 * whether the pass was skipped. The parameter checks are tested directly and again through the GPU
 * paths, where a bad record must come back as InvalidInput.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ambrisa/render/contrast_equalizer.hpp"
#include "ambrisa/render/run_preview_pass.hpp"
#include "gpu_context_test.hpp"
#include "test_images.hpp"

namespace ambrisa::render {
namespace {

using gpu::GpuErrorKind;

// Both sides are odd, so halving them leaves a remainder and the image borders are exercised.
constexpr std::uint32_t kWidth = 45, kHeight = 31;

// The amounts mix signs and differ per scale, so swapped scales or swapped luma and chroma would
// show up in a comparison.
editing::ZevirContrastEqualizer equalizer(std::uint8_t max_scale) {
  editing::ZevirContrastEqualizer p;
  p.luma_scales = {0.6f, -0.4f, 0.3f, 0.5f, -0.2f};
  p.chroma_scales = {-0.3f, 0.2f, 0.4f, -0.5f, 0.1f};
  p.edge_threshold = 0.2f;
  p.max_scale = max_scale;
  return p;
}

// Waves of several sizes over a fine checker, so that every scale holds detail.
std::vector<float> waves(std::uint32_t width, std::uint32_t height) {
  std::vector<float> pixels(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      float* p = &pixels[(std::size_t{y} * width + x) * 4];
      for (int k = 0; k < 3; ++k) {
        // The two waves and the checker stay within 0.2, 0.15 and 0.15 of the middle 0.5, so
        // values run from about 0 to 1. The wave lengths depend on the channel, which gives the
        // image chroma detail as well as luma detail.
        p[k] = 0.5f + 0.2f * std::sin(float(x) / (1.5f + k)) * std::cos(float(y) / 3.0f) +
               0.15f * std::sin(float(x + 2 * y) / (9.0f + k)) + ((x + y) % 2 ? 0.15f : -0.15f);
      }
      // Alpha steps through 0 to 1 in sevenths of a diagonal cycle, so a pass that filtered it
      // would be noticed.
      p[3] = float((x + y) % 7) / 6.0f;
    }
  }
  return pixels;
}

TEST(ContrastEqualizerCpu, ZeroAmountsAndATinyImageGiveTheSourceBack) {
  std::vector<float> pixels = testing::ramp_pixels(kWidth * kHeight, 0.0f, 1.2f, 2);
  const std::vector<float> source = pixels;
  // Amounts within epsilon change nothing at all.
  auto p = equalizer(5);
  p.luma_scales = {1e-7f, 0, 0, 0, 0};
  p.chroma_scales = {};
  apply_contrast_equalizer_cpu(pixels, kWidth, kHeight, p);
  EXPECT_EQ(pixels, source);
  // Amounts of zero at the used scales reproduce the input up to rounding.
  p.luma_scales = {0, 0, 0.9f, 0, 0};
  // The 0.9 sits at the third scale, which a max_scale of 2 leaves out, so it must not show in the
  // result. The pixels still equal the source here, because the call above changed nothing.
  p.max_scale = 2;
  apply_contrast_equalizer_cpu(pixels, kWidth, kHeight, p);
  for (std::size_t i = 0; i < pixels.size(); ++i) ASSERT_NEAR(pixels[i], source[i], 1e-5f) << i;
  std::vector<float> one = {0.3f, 0.6f, 0.1f, 0.25f};
  // A single pixel has no neighbours that differ from it and so no detail at any scale; even
  // strong amounts return it.
  apply_contrast_equalizer_cpu(one, 1, 1, equalizer(5));
  EXPECT_NEAR(one[0], 0.3f, 1e-6f);
  EXPECT_NEAR(one[1], 0.6f, 1e-6f);
  EXPECT_EQ(one[3], 0.25f);
}

TEST(ContrastEqualizerChecks, Ranges) {
  struct Case {
    const char* name;
    void (*change)(editing::ZevirContrastEqualizer&);
    bool valid;
  };
  // Amounts run from -1 to 1 with both ends included, the scale count from 1 to 5, and the edge
  // threshold starts at 0.001. The -1 at index 4 passes although only three scales are in use.
  const Case cases[] = {
      {"as made", [](auto&) {}, true},
      {"amount 1", [](auto& p) { p.chroma_scales[4] = -1; }, true},
      {"amount 1.01", [](auto& p) { p.luma_scales[0] = 1.01f; }, false},
      {"NaN amount", [](auto& p) { p.chroma_scales[2] = NAN; }, false},
      {"0 scales", [](auto& p) { p.max_scale = 0; }, false},
      {"6 scales", [](auto& p) { p.max_scale = 6; }, false},
      {"threshold 0.0005", [](auto& p) { p.edge_threshold = 0.0005f; }, false},
      {"threshold 0.001", [](auto& p) { p.edge_threshold = 0.001f; }, true},
  };
  for (const Case& c : cases) {
    auto p = equalizer(3);
    c.change(p);
    EXPECT_EQ(validate_contrast_equalizer(p), c.valid) << c.name;
  }
  // The limit itself still belongs to the GPU; the CPU takes over one above it.
  EXPECT_FALSE(contrast_equalizer_runs_on_cpu(12'000'000));
  EXPECT_TRUE(contrast_equalizer_runs_on_cpu(12'000'001));
}

using ContrastEqualizerGpu = testing::GpuContextTest;

// Runs the pass once and returns the pixels it leaves. An error at any step is returned at once,
// and skipped is written only after the encoding succeeds, so callers must not read it on failure.
std::expected<std::vector<float>, gpu::GpuPreviewError> on_device(const RapidGpuContext& context,
                                                                  std::span<const float> source,
                                                                  const editing::ZevirContrastEqualizer& p,
                                                                  const CancelToken* cancel, bool* skipped) {
  const gpu::Device& device = context.device();
  gpu::CommandRecorder recorder = device.begin("test contrast equalizer");
  auto input = device.create_buffer_with("test input", gpu::BufferKind::Storage, std::as_bytes(source), recorder);
  if (!input) return std::unexpected(input.error());
  auto output = encode_contrast_equalizer_pass(context, recorder, *input, kWidth, kHeight, p, cancel);
  if (!output) return std::unexpected(output.error());
  *skipped = !output->has_value();
  // An empty result means that the pass recorded nothing, and the input buffer then stands for the
  // output. The copy below thus works in both cases.
  const gpu::BufferHandle result = output->value_or(*input);
  auto readback = device.create_buffer("test readback", gpu::BufferKind::Readback, result->size());
  if (!readback) return std::unexpected(readback.error());
  recorder.copy_buffer(result, *readback, result->size());
  // Nothing has been executed up to here, only recorded. The mapped readback memory holds the
  // result only after this run has succeeded.
  if (auto ran = device.run(std::move(recorder)); !ran) return std::unexpected(ran.error());
  std::vector<float> values(source.size());
  std::memcpy(values.data(), (*readback)->mapped().data(), source.size_bytes());
  return values;
}

TEST_F(ContrastEqualizerGpu, EveryScaleCountMatchesTheCpuForm) {
  const std::vector<float> source = waves(kWidth, kHeight);
  for (std::uint8_t scales = 1; scales <= 5; ++scales) {
    std::vector<float> expected = source;
    apply_contrast_equalizer_cpu(expected, kWidth, kHeight, equalizer(scales));
    // Starts as true so that the check below fails unless the helper really sets it.
    bool skipped = true;
    auto gpu = on_device(*context_, source, equalizer(scales), nullptr, &skipped);
    ASSERT_TRUE(gpu.has_value()) << gpu.error().message();
    EXPECT_FALSE(skipped);
    double worst = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
      // The difference is relative for values above 1 and absolute below, so dark pixels do not
      // inflate it.
      const double d = std::abs(double((*gpu)[i]) - expected[i]) / std::max(1.0, std::abs(double(expected[i])));
      worst = std::max(worst, d);
      if (i % 4 == 3) {
        ASSERT_EQ((*gpu)[i], source[i]) << "alpha " << i;
      }
    }
    std::printf("contrast equalizer, %d scales: max relative difference %.3g\n", scales, worst);
    EXPECT_LE(worst, 5e-4) << int(scales) << " scales";
    double change = 0;
    // Two forms that both did nothing would agree perfectly, so the reference must also differ
    // visibly from the source.
    for (std::size_t i = 0; i < source.size(); ++i) change = std::max(change, double(std::abs(expected[i] - source[i])));
    EXPECT_GT(change, 0.01) << int(scales) << " scales change the image";
  }
}

TEST_F(ContrastEqualizerGpu, SkipsRefusalsAndCancellation) {
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, 0.0f, 1.0f);
  bool skipped = false;
  auto zero = equalizer(4);
  zero.luma_scales = {};
  // An amount of 1e-8 counts as zero, so the pass is skipped and the source comes back exactly.
  zero.chroma_scales = {1e-8f, 0, 0, 0, 0};
  auto same = on_device(*context_, source, zero, nullptr, &skipped);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(skipped);
  EXPECT_EQ(*same, source);

  zero.max_scale = 6;  // refused although every amount is zero
  auto refused = on_device(*context_, source, zero, nullptr, &skipped);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, GpuErrorKind::InvalidInput);

  CancelToken token;
  token.cancel();
  // The record still has 6 scales, which was refused as InvalidInput just above. Getting Cancelled
  // instead shows that the token is looked at before the parameters.
  auto cancelled_run = on_device(*context_, source, zero, &token, &skipped);
  ASSERT_FALSE(cancelled_run.has_value());
  EXPECT_EQ(cancelled_run.error().kind, GpuErrorKind::Cancelled);
}

TEST_F(ContrastEqualizerGpu, TheGpuStageRunsItBeforeThePreviewPass) {
  const std::vector<float> source = waves(kWidth, kHeight);
  PreviewPassInput in;
  in.globals.width = in.globals.canvas_width = kWidth;
  in.globals.height = in.globals.canvas_height = kHeight;
  // The centre of the first pixel and the step from one pixel to the next, as shares of the image
  // size.
  in.globals.vignette_coordinates = {0.5f / kWidth, 0.5f / kHeight, 1.0f / kWidth, 1.0f / kHeight};
  // A contrast change makes the order visible: equalizing after it would give other values than
  // equalizing before it.
  in.globals.contrast = 25;
  in.contrast_equalizer = equalizer(3);
  auto out = run_preview_pass(*context_, source, in);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::vector<float> equalized = source;
  apply_contrast_equalizer_cpu(equalized, kWidth, kHeight, *in.contrast_equalizer);
  // The reference repeats the stage on the CPU, first the equalizer and then the preview pass
  // without curves. Both pack calls are dereferenced unchecked, so they must succeed for these
  // settings.
  const std::vector<float> expected =
      preview_pass_cpu(*pack_preview_globals(in.globals), *pack_curve_lanes(nullptr), equalized);
  const auto& values = std::get<LinearStageOutput>(*out).values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_NEAR(values[i], expected[i], 5e-4f * std::max(1.0f, std::abs(expected[i]))) << i;
  }
  // A threshold of 0 is below the smallest allowed one, and the whole stage must pass on the
  // refusal instead of leaving the equalizer out.
  in.contrast_equalizer->edge_threshold = 0;
  auto refused = run_preview_pass(*context_, source, in);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, GpuErrorKind::InvalidInput);
}

}  // namespace
}  // namespace ambrisa::render

/*
 * Checks the GPU preview pass against CPU forms of the same chain: tone equalizer, preview pass,
 * then cube LUT, with optional sRGB encoding to bytes. A PreviewPassInput carries the settings,
 * and the output variant holds linear floats or encoded bytes depending on gpu_encode. Further
 * tests cover refused input, cancellation, the cached source, LUT table and buffers, and the
 * fallback to the CPU. The cache checks matter because contexts outlive a single render, so a
 * cancelled or abandoned stream must not leave an entry without its contents.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <functional>
#include <thread>
#include <variant>

#include "ambrisa/render/gpu_passes.hpp"
#include "ambrisa/render/run_preview_pass.hpp"
#include "ambrisa/render/srgb_encode.hpp"
#include "gpu_context_test.hpp"
#include "test_images.hpp"

namespace ambrisa::render {
namespace {

using gpu::GpuErrorKind;

// Odd sides give 493 pixels and 1972 channel values, so a mistake in row length or a swap of the
// sides is not hidden by a square or a power of two.
constexpr std::uint32_t kWidth = 29, kHeight = 17;

// The canvas equals the image, so there is no crop or offset. The vignette values are half a pixel
// and a whole pixel as fractions of each side: 0.25 and 0.5 at width 2.
PreviewGlobals globals(std::uint32_t width = kWidth, std::uint32_t height = kHeight) {
  PreviewGlobals g;
  g.width = g.canvas_width = width;
  g.height = g.canvas_height = height;
  g.vignette_coordinates = {0.5f / width, 0.5f / height, 1.0f / width, 1.0f / height};
  return g;
}

// A warm LUT: red up, blue down.
CubeLut warm_lut() {
  CubeLut lut;
  lut.size = 5;
  // Red runs fastest, then green, then blue, giving 125 entries. Red step 3 becomes 0.75 * 1.1 =
  // 0.825, while step 4 would be 1.1 and is held at 1.
  for (int b = 0; b < 5; ++b)
    for (int g = 0; g < 5; ++g)
      for (int r = 0; r < 5; ++r) lut.table.push_back({std::min(r / 4.0f * 1.1f, 1.0f), g / 4.0f, b / 4.0f * 0.85f});
  return lut;
}

// The result keeps pointers to both arguments, so the LUT and the curve must outlive it. Passing a
// temporary would compile and leave a dangling pointer. Callers may replace the globals
// afterwards, as the staged test does for larger images.
PreviewPassInput every_stage(const CubeLut& lut, const CurveSet& curve) {
  PreviewPassInput in;
  in.globals = globals();
  in.globals.exposure = 0.4f;
  in.globals.contrast = 20;
  in.globals.saturation = 15;
  in.globals.vignette = -30;
  in.curve = &curve;
  in.records.scene_tone_map = editing::ZevirSceneToneMap{editing::ZevirSceneToneMapMode::reinhard, 0.6f, 0, 1};
  in.records.film_grain = editing::ZevirFilmGrain{0.3f, 1.2f, 0.4f, 0.2f, 0.1f, 0.25f, 11};
  ToneEqualizer te;
  te.bands = {0.2f, 0.4f, 0.3f, 0, 0, 0, -0.2f, 0, 0};
  te.mask_blur_radius = 3;
  in.tone_equalizer = te;
  in.cube_lut = PreviewCubeLut{"warm", &lut, 0.7f};
  return in;
}

// The same chain on the CPU: tone equalizer, preview pass, cube LUT.
std::vector<float> cpu_chain(const PreviewPassInput& in, std::vector<float> pixels) {
  // The equalizer works in place on the by-value copy and must come before the preview pass, as
  // the LUT must come after it; the stages are not linear, so another order gives other values.
  // The packed results are dereferenced without a check, so this helper is meant for input that
  // packs successfully.
  if (in.tone_equalizer) apply_tone_equalizer_cpu(pixels, in.globals.width, in.globals.height, *in.tone_equalizer);
  gpu::ZevirParams params = *pack_preview_globals(in.globals);
  EXPECT_TRUE(pack_preview_records(params, in.records).has_value());
  std::vector<float> out = preview_pass_cpu(params, *pack_curve_lanes(in.curve), pixels);
  if (in.cube_lut) apply_cube_lut_cpu(out, *in.cube_lut->lut, in.cube_lut->strength);
  return out;
}

using RunPreviewPass = testing::GpuContextTest;

TEST_F(RunPreviewPass, TheWholeChainMatchesTheCpuFormsLinearAndEncoded) {
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, 0.0f, 1.3f, 5);
  const CubeLut lut = warm_lut();
  CurveSet curve;
  curve.channel = CurveChannel::Rgb;
  curve.points = {{0, 0}, {0.5f, 0.6f}, {1, 1}};
  PreviewPassInput in = every_stage(lut, curve);
  const std::vector<float> expected = cpu_chain(in, source);

  // The device-free form runs the same chain.
  auto cpu = run_preview_cpu(source, in);
  ASSERT_TRUE(cpu.has_value()) << cpu.error().message();
  // Both sides run on the CPU in the same order, so exact equality is asked for here, unlike the
  // tolerance used for the device below.
  EXPECT_EQ(std::get<LinearStageOutput>(*cpu).values, expected);

  auto linear = run_preview_pass(*context_, source, in);
  ASSERT_TRUE(linear.has_value()) << linear.error().message();
  const auto& values = std::get<LinearStageOutput>(*linear).values;
  ASSERT_EQ(values.size(), expected.size());
  double worst = 0;
  std::size_t outliers = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double d = std::abs(double(values[i]) - expected[i]);
    // The difference is absolute up to 1 and relative above it. A difference of 0.001 at an
    // expected 0.5 counts as 0.001 and is an outlier, while at an expected 4 it counts as 0.00025
    // and passes.
    worst = std::max(worst, d / std::max(1.0, std::abs(double(expected[i]))));
    if (d > 5e-4 * std::max(1.0, std::abs(double(expected[i])))) ++outliers;
  }
  std::printf("preview chain max relative difference %.3g; outliers %zu of %zu\n", worst, outliers, values.size());
  // Integer division allows 1972 / 500 = 3 outliers, room for a few values where device and CPU
  // arithmetic part, but not for a wrong stage.
  EXPECT_LE(outliers, values.size() / 500);

  // The settings stay the same, so the bytes can be checked against the encoding of the linear
  // result computed above. From here the variant holds EncodedStageOutput, and std::get for the
  // other type would throw.
  in.gpu_encode = true;
  auto encoded = run_preview_pass(*context_, source, in);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  const auto& bytes = std::get<EncodedStageOutput>(*encoded).bytes;
  ASSERT_EQ(bytes.size(), source.size());
  const std::vector<std::uint32_t> words = encode_srgb_rgba8_cpu(expected);
  auto cpu_encoded = run_preview_cpu(source, in);
  ASSERT_TRUE(cpu_encoded.has_value());
  const auto& cpu_bytes = std::get<EncodedStageOutput>(*cpu_encoded).bytes;
  ASSERT_EQ(cpu_bytes.size(), bytes.size());
  // Comparing packed words with a byte array relies on a little-endian host, where the lowest
  // byte, red, comes first in memory.
  EXPECT_EQ(std::memcmp(cpu_bytes.data(), words.data(), cpu_bytes.size()), 0);
  std::size_t off = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Unpacks one channel from its pixel's word: byte 6 is words[1] shifted right by 16, the blue
    // of the second pixel.
    const int want = static_cast<int>((words[i / 4] >> (8 * (i % 4))) & 0xFF);
    // One code of difference is accepted, since a tiny float difference near a rounding boundary
    // can tip a byte to its neighbour.
    if (std::abs(int(bytes[i]) - want) > 1) ++off;
  }
  EXPECT_LE(off, bytes.size() / 500);
}

TEST_F(RunPreviewPass, AllZeroParametersAreTheIdentityAndA2x2ImageReadsBack16Or64Bytes) {
  const std::vector<float> source = {0.1f, 0.2f, 0.3f, 1, 0.5f, 0.5f, 0.5f, 0.5f, 1, 0, 0, 1, 0, 0, 0, 0};
  PreviewPassInput in;
  in.globals = globals(2, 2);
  auto linear = run_preview_pass(*context_, source, in);
  ASSERT_TRUE(linear.has_value()) << linear.error().message();
  const auto& values = std::get<LinearStageOutput>(*linear).values;
  // Four pixels of four floats take 64 bytes; encoded, the same image takes 16. Such a small
  // readback shows that the result is not padded to a larger size.
  ASSERT_EQ(values.size() * sizeof(float), 64u);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], source[i], 1e-5f) << i;
  in.gpu_encode = true;
  auto encoded = run_preview_pass(*context_, source, in);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  const auto& bytes = std::get<EncodedStageOutput>(*encoded).bytes;
  ASSERT_EQ(bytes.size(), 16u);
  // Linear 0.5 encodes to about 0.7354, and times 255 that is 187.5, rounded to 188. Alpha skips
  // the curve: 0.5 * 255 = 127.5 gives 128.
  EXPECT_EQ(bytes[4], 188);  // sRGB of 0.5
  EXPECT_EQ(bytes[7], 128);  // alpha 0.5
}

TEST_F(RunPreviewPass, RefusalsComeBeforeAnyGpuWork) {
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, 0.0f, 1.0f);
  struct Case {
    const char* name;
    // Changes one thing in an otherwise acceptable input, so the refusal can be put down to that
    // change.
    std::function<void(PreviewPassInput&, std::vector<float>&)> spoil;
    GpuErrorKind kind;
  };
  // Static storage lets the capture-free lambda below take the address of the LUT.
  static const CubeLut lut = warm_lut();
  // The pixel cases break the size rule in different ways: no values, 1971 values, which do not
  // divide by four, and 494 whole pixels where 29 x 17 asks for 493. The others put a single
  // setting out of range.
  const Case cases[] = {
      {"no values", [](PreviewPassInput&, std::vector<float>& p) { p.clear(); }, GpuErrorKind::InvalidInput},
      {"not a multiple of 4", [](PreviewPassInput&, std::vector<float>& p) { p.pop_back(); }, GpuErrorKind::InvalidInput},
      {"pixels differ from the size", [](PreviewPassInput&, std::vector<float>& p) { p.insert(p.end(), {0, 0, 0, 1}); },
       GpuErrorKind::InvalidInput},
      {"exposure 32.5", [](PreviewPassInput& in, std::vector<float>&) { in.globals.exposure = 32.5f; },
       GpuErrorKind::InvalidInput},
      {"vignette style 4", [](PreviewPassInput& in, std::vector<float>&) { in.globals.vignette_style = 4; },
       GpuErrorKind::InvalidInput},
      {"film grain size 0", [](PreviewPassInput& in, std::vector<float>&) {
         in.records.film_grain = editing::ZevirFilmGrain{0.5f, 0, 0.5f, 0, 0, 0.25f, 1};
       }, GpuErrorKind::InvalidInput},
      {"tone equalizer band 9", [](PreviewPassInput& in, std::vector<float>&) {
         ToneEqualizer t;
         t.bands[4] = 9;
         in.tone_equalizer = t;
       }, GpuErrorKind::InvalidInput},
      {"LUT strength 2", [](PreviewPassInput& in, std::vector<float>&) { in.cube_lut = PreviewCubeLut{"k", &lut, 2}; },
       GpuErrorKind::InvalidInput},
  };
  for (const Case& c : cases) {
    PreviewPassInput in;
    in.globals = globals();
    std::vector<float> pixels = source;
    c.spoil(in, pixels);
    auto out = run_preview_pass(*context_, pixels, in);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().kind, c.kind) << c.name;
    // The CPU form must refuse with the same kind, so falling back to it cannot let through input
    // that the device form rejects.
    auto cpu = run_preview_cpu(pixels, in);
    ASSERT_FALSE(cpu.has_value()) << c.name;
    EXPECT_EQ(cpu.error().kind, c.kind) << c.name;
  }
  // Checked after all the cases: a single upload or buffer allocation before validation would
  // leave an entry here.
  EXPECT_EQ(context_->source_cache().size(), 0u);
  EXPECT_FALSE(context_->preview_slot().has_value());
}

TEST_F(RunPreviewPass, ASetTokenCancelsBeforeTheUploadAndLeavesTheCachesAlone) {
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, 0.0f, 1.0f);
  CancelToken token;
  // Set before the call, so the pass has to look at the token before it uploads the source or
  // creates its buffers.
  token.cancel();
  PreviewPassInput in;
  in.globals = globals();
  in.cancel = &token;
  auto out = run_preview_pass(*context_, source, in);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, GpuErrorKind::Cancelled);
  EXPECT_EQ(context_->source_cache().size(), 0u);
  EXPECT_FALSE(context_->preview_slot().has_value());
}

TEST_F(RunPreviewPass, TraceLinesAndTheSourceStaysResidentBetweenRenders) {
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, 0.0f, 1.0f);
  PreviewPassInput in;
  in.globals = globals();
  // The variable and the capture surround just the two renders, and both are undone before the
  // next assertion, so a failure there cannot leave tracing on for later tests.
  ASSERT_EQ(setenv("AMBRISA_GPU_TRACE", "", 1), 0);
  ::testing::internal::CaptureStderr();
  auto first = run_preview_pass(*context_, source, in);
  // Changing a setting but not the pixels lets the second render find its source already on the
  // device, which is where the cache_hit line comes from.
  in.globals.exposure = 1;
  auto second = run_preview_pass(*context_, source, in);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  unsetenv("AMBRISA_GPU_TRACE");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The text of both renders is searched as one. Each label must occur somewhere, while timings
  // and order are left open because they vary from run to run.
  for (const char* line : {"ambrisa-gpu uniform_upload_ms=", "ambrisa-gpu submit_ms=", "ambrisa-gpu poll_ms=",
                           "ambrisa-gpu map_copy_ms=", "ambrisa-gpu source_upload_ms=",
                           "ambrisa-gpu source_buffer=cache_hit"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(context_->source_cache().size(), 1u);
  // One stop more exposure doubles the linear values.
  const auto& a = std::get<LinearStageOutput>(*first).values;
  const auto& b = std::get<LinearStageOutput>(*second).values;
  EXPECT_NEAR(b[40], 2 * a[40], 1e-5f);
}

// The largest difference of two float images, relative where the values exceed 1.
double worst_relative(const std::vector<float>& got, const std::vector<float>& want) {
  // A size mismatch starts at infinity, so a matching common part cannot hide missing or extra
  // values.
  double worst = got.size() == want.size() ? 0 : INFINITY;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    worst = std::max(worst, std::abs(double(got[i]) - want[i]) / std::max(1.0, std::abs(double(want[i]))));
  }
  return worst;
}

// A context whose uploads are recorded into the stream, as on a discrete device.
std::expected<std::shared_ptr<RapidGpuContext>, gpu::GpuPreviewError> staged_context() {
  gpu::DeviceOptions options = gpu::testing::test_device_options();
  options.staged_uploads = true;
  return RapidGpuContext::create(options);
}

TEST(RunPreviewPassStaged, ATokenCancelledFromAnotherThreadWhileTheDeviceWorksEndsWithCancelled) {
  // A cache entry made by the cancelled stream would be seen empty.
  auto made = staged_context();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  RapidGpuContext& context = **made;
  const CubeLut lut = warm_lut();
  CurveSet curve;
  curve.points = {{0, 0}, {1, 1}};
  // A long stage: both equalizers and many diffusion steps over the image.
  // The canceller waits until the pass has its buffers, then a moment more, so
  // the token is mostly set while the device runs the submission; a stage that
  // finished first is tried again on a larger image.
  bool was_cancelled = false;
  // Tries sides 256, 512 and 1024, and stops at the first one that is cancelled in time.
  for (std::uint32_t side = 256; side <= 1024 && !was_cancelled; side *= 2) {
    PreviewPassInput in = every_stage(lut, curve);
    in.globals = globals(side, side);
    in.contrast_equalizer = editing::ZevirContrastEqualizer{{0.3f, 0.2f, 0.1f, 0, 0}, {0.1f, 0, 0, 0, 0}, 0.08f, 4};
    in.post_process.diffuse = editing::ZevirDiffuseSharpen{64, 4.0f, 0.6f, 0.1f};
    const std::vector<float> source = testing::ramp_pixels(side * side, 0.0f, 1.2f, 7);
    // Each size gets its own token, because one set in an earlier round would cancel the next
    // before it began.
    CancelToken token;
    in.cancel = &token;
    std::thread canceller([&] {
      // The wait is bounded at 20000 sleeps of 100 microseconds, about two seconds at the least,
      // so the thread still ends and join returns if the pass fails before it has buffers.
      for (int i = 0; i < 20000; ++i) {
        {
          // The render thread fills the slot while this one polls, so the read needs the slot's
          // mutex. The inner scope releases it before sleeping; holding it longer would stall the
          // render.
          std::lock_guard lock(context.preview_slot_mutex());
          if (context.preview_slot().has_value()) break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      token.cancel();
    });
    auto out = run_preview_pass(context, source, in);
    // The join must come before the continue and the assertion below: destroying a joinable thread
    // terminates the program, and the thread still refers to the token.
    canceller.join();
    if (out) continue;
    ASSERT_EQ(out.error().kind, GpuErrorKind::Cancelled) << out.error().message();
    was_cancelled = true;

    // The caches hold what the next render needs: the same stage without the
    // token, through the cached source, LUT table and buffers, gives exactly
    // what a fresh context gives.
    in.cancel = nullptr;
    EXPECT_EQ(context.source_cache().size(), 1u);
    auto again = run_preview_pass(context, source, in);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    auto fresh_context = RapidGpuContext::create(gpu::testing::test_device_options());
    ASSERT_TRUE(fresh_context.has_value());
    auto fresh = run_preview_pass(**fresh_context, source, in);
    ASSERT_TRUE(fresh.has_value());
    // Equality is exact, so a cached buffer left empty or half filled by the cancelled stream
    // would show up as different pixels.
    EXPECT_EQ(std::get<LinearStageOutput>(*again).values, std::get<LinearStageOutput>(*fresh).values);
    EXPECT_EQ((*fresh_context)->device().validation_message_count(), 0u);
  }
  // Without this check the test would pass with nothing tested if every size finished first, since
  // the checks above run after a cancellation.
  EXPECT_TRUE(was_cancelled) << "every stage finished before the token was set";
  EXPECT_EQ(context.device().validation_message_count(), 0u);
}

TEST(RunPreviewPassStaged, ACachedLutTableHoldsItsEntriesWhenTheStreamThatMadeItIsDropped) {
  auto made = staged_context();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  RapidGpuContext& context = **made;
  const CubeLut lut = warm_lut();
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, 0.0f, 1.0f, 3);
  {
    // The table is made and cached while recording; the stream is then
    // abandoned (a later pass failed or the render was cancelled) unsubmitted.
    gpu::CommandRecorder recorder = context.device().begin("test abandoned stream");
    // The size is in bytes: 1972 floats of 4 make 7888. The buffer is left unfilled because the
    // stream is not submitted, so its contents do not matter.
    auto input = context.device().create_buffer("test input", gpu::BufferKind::Storage, source.size() * 4);
    ASSERT_TRUE(input.has_value());
    // The outer check covers failure and the inner one an empty result, so passing both shows that
    // the LUT pass was really recorded. The recorder then goes out of scope unsubmitted, taking
    // any copy commands held in it along.
    auto recorded = encode_cube_lut_pass(context, recorder, *input, kWidth, kHeight, "warm", lut, 1.0f, nullptr);
    ASSERT_TRUE(recorded.has_value() && recorded->has_value());
  }
  ASSERT_TRUE(context.lut_tables().get("warm").has_value());
  // The same key finds the table cached above. If its entries had been written by the dropped
  // stream, the lookup would read an unfilled table, and full strength makes that plain in the
  // comparison.
  auto out = gpu_apply_cube_lut(context, source, kWidth, kHeight, "warm", lut, 1.0f, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::vector<float> expected = source;
  apply_cube_lut_cpu(expected, lut, 1.0f);
  EXPECT_LT(worst_relative(*out, expected), 1e-5);
  EXPECT_EQ(context.device().validation_message_count(), 0u);
}

TEST_F(RunPreviewPass, TheStageFallsBackToTheCpuFormBeyondTheStorageRangeAndWithoutADevice) {
  gpu::DeviceOptions options = gpu::testing::test_device_options();
  // At 16 bytes a pixel, 1024 bytes hold 64 pixels, while the 493-pixel source needs 7888.
  options.storage_buffer_range_cap = 1024;  // 64 pixels
  auto small = RapidGpuContext::create(options);
  ASSERT_TRUE(small.has_value()) << small.error().message();
  const CubeLut lut = warm_lut();
  CurveSet curve;
  curve.points = {{0, 0}, {1, 1}};
  PreviewPassInput in = every_stage(lut, curve);
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, 0.0f, 1.2f, 5);
  auto cpu = run_preview_cpu(source, in);
  ASSERT_TRUE(cpu.has_value());

  // The pass itself reports the size error and does not fall back; switching to the CPU is the job
  // of run_preview_stage, tried next.
  auto refused = run_preview_pass(**small, source, in);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, GpuErrorKind::InvalidBufferSize);
  // The cast gives both list elements one type, which the loop's deduction needs. A null context
  // stands for a machine without a device.
  for (RapidGpuContext* context : {small->get(), static_cast<RapidGpuContext*>(nullptr)}) {
    auto staged = run_preview_stage(context, source, in);
    ASSERT_TRUE(staged.has_value()) << staged.error().message();
    // Exact equality with the CPU result shows that the CPU form ran, since device results are
    // compared with a tolerance elsewhere.
    EXPECT_EQ(std::get<LinearStageOutput>(*staged).values, std::get<LinearStageOutput>(*cpu).values);
  }
  // An image the device holds runs there; a refusal that is not about sizes is kept.
  auto on_device = run_preview_stage(context_.get(), source, in);
  ASSERT_TRUE(on_device.has_value());
  // A filled slot is the evidence that this render used the device.
  EXPECT_TRUE(context_->preview_slot().has_value());
  // This input is both out of range and too large for the small context. The error about the
  // setting must reach the caller, not the one about size.
  in.globals.exposure = 40;
  auto invalid = run_preview_stage(small->get(), source, in);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, GpuErrorKind::InvalidInput);
  EXPECT_EQ((*small)->device().validation_message_count(), 0u);
}

}  // namespace
}  // namespace ambrisa::render

/*
 * Checks the post-process operations (diffuse sharpening, profiled denoise, global and local
 * atmosphere) on the CPU and then uses the CPU results as the reference for the GPU passes. The
 * GPU tests send a synthetic RGBA float image through run_on_device, which uploads it, records the
 * passes, copies the result to a readback buffer and returns the pixels with what was recorded.
 * Further tests cover which of two alternating buffers holds the result, when atmosphere masks
 * stay in the context's cache, and how the passes join the whole preview stage.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "ambrisa/render/post_process.hpp"
#include "ambrisa/render/run_preview_pass.hpp"
#include "gpu_context_test.hpp"
#include "test_images.hpp"

namespace ambrisa::render {
namespace {

using gpu::GpuErrorKind;

// The sides differ, so swapping width and height in a pass would show in the results.
constexpr std::uint32_t kWidth = 41, kHeight = 27;

// The values are iterations, radius, sharpness and threshold, in that order. The tests rely on
// this base record being valid.
editing::ZevirDiffuseSharpen diffuse(std::uint16_t iterations = 2) { return {iterations, 2.0f, 0.6f, 0.1f}; }
// The empty last member means no profile source, which is accepted; a source that is present must
// be complete.
editing::ZevirDenoiseProfile denoise() { return {0.8f, 0.5f, {0.02f, 0.03f, 0.04f}, {0.001f, 0.002f, -0.001f}, 0.2f, {}}; }
editing::ZevirAtmosphereParams atmosphere() { return {30, 40, 20, 50, 80, 60, {0.7f, 0.2f}}; }

// Builds a horizontal ramp from 0 to 1, the same in each row. Reversed, it runs from 1.2 down to
// 0.2, so at width 41 the first eight columns lie above 1 and both forms must treat such values
// alike. The width must be at least 2, or the division is by zero.
std::vector<float> gradient_mask(std::uint32_t width, std::uint32_t height, bool reverse = false) {
  std::vector<float> mask(std::size_t{width} * height);
  for (std::size_t i = 0; i < mask.size(); ++i) {
    const float t = float(i % width) / float(width - 1);
    mask[i] = reverse ? 1.2f - t : t;
  }
  return mask;
}

// The value is worked out while the table is built, so the loop only compares.
struct CheckCase {
  const char* name;
  bool value, expected;
};

TEST(PostProcessChecks, WhichOperationsApply) {
  // These helpers change a fresh copy of a valid record, so a refused row can be blamed on the one
  // field it sets.
  auto d = [](auto change) { auto p = diffuse(); change(p); return diffuse_sharpen_applies(p); };
  auto n = [](auto change) { auto p = denoise(); change(p); return validate_denoise_profile(p); };
  auto a = [](auto change) { auto p = atmosphere(); change(p); return validate_atmosphere(p); };
  using D = editing::ZevirDiffuseSharpen;
  using N = editing::ZevirDenoiseProfile;
  using A = editing::ZevirAtmosphereParams;
  // Rows come mostly in pairs around a limit. Sharpness is refused near zero, not just at zero:
  // -1.1e-7 does not apply while -1 does, since negative values soften. A camera model made only
  // of a space and a tab counts as blank.
  const CheckCase cases[] = {
      {"64 iterations", d([](D& p) { p.iterations = 64; }), true},
      {"65 iterations", d([](D& p) { p.iterations = 65; }), false},
      {"sharpness 0", d([](D& p) { p.sharpness = 0; }), false},
      {"sharpness -1.1e-7", d([](D& p) { p.sharpness = -1.1e-7f; }), false},
      {"sharpness -1", d([](D& p) { p.sharpness = -1; }), true},
      {"radius 64.5", d([](D& p) { p.radius = 64.5f; }), false},
      {"threshold 0", d([](D& p) { p.threshold = 0; }), false},
      {"denoise as made", n([](N&) {}), true},
      {"noise B -1", n([](N& p) { p.noise_b[1] = -1; }), true},
      {"noise A 1.5", n([](N& p) { p.noise_a[0] = 1.5f; }), false},
      {"blank camera model", n([](N& p) { p.profile_source = editing::ZevirDenoiseProfileSource{"Make", " \t", 100}; }), false},
      {"ISO 0", n([](N& p) { p.profile_source = editing::ZevirDenoiseProfileSource{"Make", "Model", 0}; }), false},
      {"a full source", n([](N& p) { p.profile_source = editing::ZevirDenoiseProfileSource{"Make", "Model", 200}; }), true},
      {"atmosphere as made", a([](A&) {}), true},
      {"fog 100.5", a([](A& p) { p.fog = 100.5f; }), false},
      {"ray position 1.01", a([](A& p) { p.ray_position[1] = 1.01f; }), false},
  };
  for (const CheckCase& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(PostProcessCpu, SharpnessAndAtmosphereRules) {
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, 0.0f, 0.9f, 3);
  // Runs a single step with a fixed threshold, so differences between two calls come from radius
  // and sharpness alone.
  auto with = [&](float radius, float sharpness) {
    return diffuse_sharpen_step_cpu(source, kWidth, kHeight, {1, radius, sharpness, 0.2f});
  };
  EXPECT_EQ(with(20, 0.5f), with(8, 0.5f));   // the amount stops growing at radius 8
  EXPECT_EQ(with(1, -1.0f), with(30, -1.0f));  // softening ignores the radius
  EXPECT_NE(with(4, 0.5f), with(8, 0.5f));

  // A mask of 0 copies the pixel; a channel at or above 1 keeps its value.
  std::vector<float> pixels = {1.5f, 0.4f, 0.2f, 1, 0.3f, 0.3f, 0.3f, 1};
  // The mask has one value per pixel, not per channel: 1 treats the first pixel fully and 0 leaves
  // the second alone.
  const std::vector<float> out = atmosphere_cpu(pixels, 2, 1, atmosphere(), std::vector<float>{1, 0});
  EXPECT_EQ(out[0], 1.5f);
  EXPECT_NE(out[1], 0.4f);
  EXPECT_EQ(std::vector<float>(out.begin() + 4, out.end()), std::vector<float>(pixels.begin() + 4, pixels.end()));

  // Zero noise coefficients for a channel leave it as it is.
  auto quiet = denoise();
  // Both coefficients have to be zero, as the base record has nonzero values for this channel in
  // each.
  quiet.noise_a[2] = 0;
  quiet.noise_b[2] = 0;
  const std::vector<float> denoised = profiled_denoise_cpu(source, kWidth, kHeight, quiet);
  for (std::size_t i = 2; i < source.size(); i += 4) ASSERT_EQ(denoised[i], source[i]);
}

using PostProcessGpu = testing::GpuContextTest;

// When no pass was needed, recorded is empty and pixels holds the source as it came back from the
// device.
struct GpuRun {
  std::optional<PostProcessRecorded> recorded;
  std::vector<float> pixels;
};

// Upload, passes and readback copy go into one recorder, in that order, so the copy sees the
// finished result. Errors from any stage are passed on to the caller, which can then print the
// device's message.
std::expected<GpuRun, gpu::GpuPreviewError> run_on_device(RapidGpuContext& context, std::span<const float> source,
                                                          const PostProcessInput& input) {
  const gpu::Device& device = context.device();
  gpu::CommandRecorder recorder = device.begin("test post process");
  auto image = device.create_buffer_with("test image", gpu::BufferKind::Storage, std::as_bytes(source), recorder);
  if (!image) return std::unexpected(image.error());
  auto recorded = encode_post_process_passes(context, recorder, *image, kWidth, kHeight, input, nullptr);
  if (!recorded) return std::unexpected(recorded.error());
  // Without recorded passes there is no result buffer, so the input image itself is read back.
  const gpu::BufferHandle result = *recorded ? (*recorded)->result : *image;
  auto readback = device.create_buffer("test readback", gpu::BufferKind::Readback, result->size());
  if (!readback) return std::unexpected(readback.error());
  recorder.copy_buffer(result, *readback, result->size());
  if (auto ran = device.run(std::move(recorder)); !ran) return std::unexpected(ran.error());
  GpuRun run{*recorded, std::vector<float>(source.size())};
  // The mapped memory is read only after the run has succeeded. The copy takes as many bytes as
  // the source has, so the result buffer must be at least that large.
  std::memcpy(run.pixels.data(), (*readback)->mapped().data(), source.size_bytes());
  return run;
}

// Runs the same input through both forms and counts the values that differ by more than 5e-4. The
// image has 41 * 27 * 4 = 4428 values, so a share of 0.01 allows 44 outliers and a share of 0
// allows none.
TEST_F(PostProcessGpu, EachPassMatchesItsCpuForm) {
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, 0.0f, 1.1f, 9);
  struct Case {
    const char* name;
    PostProcessInput input;
    double outlier_share;  // ray samples that round the other way at a half
  };
  PostProcessInput locals;
  // The two entries differ in combine mode, inversion and ramp direction, so the second one has to
  // be combined with the first rather than replace it.
  locals.locals.push_back({"mask-a", gradient_mask(kWidth, kHeight), atmosphere(), false,
                           editing::ZevirMaskCombineMode::replace});
  locals.locals.push_back({"mask-b", gradient_mask(kWidth, kHeight, true), {10, 0, 60, 0, 0, 55, {0.5f, 0.35f}}, true,
                           editing::ZevirMaskCombineMode::add});
  const Case cases[] = {
      {"diffuse sharpen, three iterations", {diffuse(3), {}, {}, {}}, 0.0},
      {"softening", {editing::ZevirDiffuseSharpen{1, 3, -0.8f, 0.3f}, {}, {}, {}}, 0.0},
      {"profiled denoise", {{}, denoise(), {}, {}}, 0.0},
      {"global atmosphere with rays", {{}, {}, atmosphere(), {}}, 0.01},
      {"two local atmospheres", locals, 0.01},
      {"everything", {diffuse(2), denoise(), atmosphere(), locals.locals}, 0.01},
  };
  for (const Case& c : cases) {
    auto expected = post_process_cpu(source, kWidth, kHeight, c.input);
    ASSERT_TRUE(expected.has_value()) << c.name;
    auto gpu = run_on_device(*context_, source, c.input);
    ASSERT_TRUE(gpu.has_value()) << c.name << ": " << gpu.error().message();
    double worst = 0;
    std::size_t outliers = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
      const double want = (*expected)[i], got = gpu->pixels[i];
      // The difference is absolute for values up to 1 and relative above. An error of 0.0008 is an
      // outlier at 0.5, but at 2 it counts as 0.0004 and passes.
      const double d = std::abs(got - want) / std::max(1.0, std::abs(want));
      worst = std::max(worst, d);
      if (d > 5e-4) ++outliers;
    }
    std::printf("post process %-36s max relative difference %.3g; outliers %zu of %zu\n", c.name, worst, outliers,
                source.size());
    EXPECT_LE(double(outliers), c.outlier_share * double(source.size())) << c.name;
  }
}

// The passes alternate between two buffers and the first one writes ping, so an odd number of
// iterations ends there and an even number does not.
TEST_F(PostProcessGpu, PingPongEndsWhereTheIterationsSay) {
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, 0.0f, 1.0f);
  struct Case {
    const char* name;
    PostProcessInput input;
    std::optional<bool> in_ping;  // none: nothing recorded
  };
  auto far_atmosphere = atmosphere();
  // Fog above 100 fails validation, yet this case still expects a recorded result, and one that is
  // not in ping. A lone invalid diffuse record, by contrast, records nothing.
  far_atmosphere.fog = 200;
  const Case cases[] = {
      {"three iterations", {diffuse(3), {}, {}, {}}, true},
      {"two iterations", {diffuse(2), {}, {}, {}}, false},
      {"65 iterations", {diffuse(65), {}, {}, {}}, std::nullopt},
      {"a denoise of strength 0", {{}, editing::ZevirDenoiseProfile{0, 0, {0.1f, 0.1f, 0.1f}, {}, 0.1f, {}}, {}, {}},
       std::nullopt},
      {"only an out-of-range atmosphere", {{}, {}, far_atmosphere, {}}, false},
  };
  for (const Case& c : cases) {
    auto run = run_on_device(*context_, source, c.input);
    ASSERT_TRUE(run.has_value()) << c.name;
    // This has to stop the case on a mismatch, because the next check dereferences recorded.
    ASSERT_EQ(run->recorded.has_value(), c.in_ping.has_value()) << c.name;
    if (c.in_ping) {
      EXPECT_EQ(run->recorded->result_in_ping, *c.in_ping) << c.name;
    }
  }
}

// Counts the cached masks after each run. The exact numbers need a cache that starts empty.
TEST_F(PostProcessGpu, MasksAreCachedByKeySizeAndContentAndOnlyWhenTheyAreTheEntrysOwn) {
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, 0.0f, 0.8f);
  // A cached mask takes 16 bytes per pixel: 41 * 27 * 16 = 17,712 bytes.
  const std::uint64_t mask_bytes = std::uint64_t{kWidth} * kHeight * 16;
  auto& masks = context_->atmosphere_masks();
  PostProcessInput input;
  input.atmosphere = atmosphere();
  input.locals.push_back({"blob", gradient_mask(kWidth, kHeight), atmosphere(), false,
                          editing::ZevirMaskCombineMode::replace});
  input.locals.push_back({"second", gradient_mask(kWidth, kHeight, true), atmosphere(), false,
                          editing::ZevirMaskCombineMode::add});
  ASSERT_TRUE(run_on_device(*context_, source, input).has_value());
  EXPECT_EQ(masks.size(), 2u);  // the full mask and the first local one; an added mask is never kept
  EXPECT_EQ(masks.bytes(), 2 * mask_bytes);
  // The same input again must find both masks in the cache, so the count stays at 2.
  ASSERT_TRUE(run_on_device(*context_, source, input).has_value());
  EXPECT_EQ(masks.size(), 2u);

  // The same mask key with other values (a new crop, say) is not served stale.
  PostProcessInput moved;
  moved.locals.push_back({"blob", gradient_mask(kWidth, kHeight, true), atmosphere(), false,
                          editing::ZevirMaskCombineMode::replace});
  auto fresh = run_on_device(*context_, source, moved);
  ASSERT_TRUE(fresh.has_value());
  // The new content gets an entry of its own beside the old one, hence 3 and not 2.
  EXPECT_EQ(masks.size(), 3u);
  // The count alone would not show which mask was used; comparing with the CPU result does.
  const auto expected = post_process_cpu(source, kWidth, kHeight, moved);
  for (std::size_t i = 0; i < source.size(); ++i) {
    ASSERT_NEAR(fresh->pixels[i], (*expected)[i], 5e-4 * std::max(1.0f, std::abs((*expected)[i]))) << i;
  }

  // An inverted entry is not kept.
  moved.locals[0].invert = true;
  ASSERT_TRUE(run_on_device(*context_, source, moved).has_value());
  EXPECT_EQ(masks.size(), 3u);
}

// The expected image chains the CPU preview pass and the CPU post process in the order the stage
// uses, so swapping the two on the GPU would show up as outliers.
TEST_F(PostProcessGpu, TheGpuStageRunsThePassesAndRefusesAShortMaskFirst) {
  const std::vector<float> source = testing::ramp_pixels(kWidth * kHeight, 0.0f, 1.0f, 4);
  PreviewPassInput in;
  in.globals.width = in.globals.canvas_width = kWidth;
  in.globals.height = in.globals.canvas_height = kHeight;
  // The first pair is the centre of the first pixel and the second pair the step to the next, so
  // column x lies at (x + 0.5) / 41.
  in.globals.vignette_coordinates = {0.5f / kWidth, 0.5f / kHeight, 1.0f / kWidth, 1.0f / kHeight};
  in.post_process.diffuse = diffuse(3);
  in.post_process.atmosphere = atmosphere();
  auto out = run_preview_pass(*context_, source, in);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const std::vector<float> previewed =
      preview_pass_cpu(*pack_preview_globals(in.globals), *pack_curve_lanes(nullptr), source);
  const auto expected = post_process_cpu(previewed, kWidth, kHeight, in.post_process);
  const auto& values = std::get<LinearStageOutput>(*out).values;
  std::size_t outliers = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::abs(values[i] - (*expected)[i]) > 5e-4f * std::max(1.0f, std::abs((*expected)[i]))) ++outliers;
  }
  // Integer division: 4428 / 100 allows 44 outliers.
  EXPECT_LE(outliers, values.size() / 100);

  // One value too few: 1106 for 1107 pixels. It must be refused as invalid input, not read past
  // its end.
  in.post_process.locals.push_back({"short", std::vector<float>(kWidth * kHeight - 1, 1.0f), atmosphere(), false,
                                    editing::ZevirMaskCombineMode::replace});
  auto refused = run_preview_pass(*context_, source, in);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, GpuErrorKind::InvalidInput);
}

}  // namespace
}  // namespace ambrisa::render

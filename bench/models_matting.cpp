// Portrait matting's own work per megapixel of a 12 MP picture (4000 x 3000
// at input size 512): the resize and input planes before the model, and the
// clamp and resize of its 672 x 512 matte after it, against the stand-in
// graph's bare run on the same tensor; and depth's own work before and after
// its model on the same picture against its stand-in graph's bare run.
// Median of five.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrisa/ml/depth_anything.hpp"
#include "ambrisa/ml/model_sessions.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/ml/portrait_matting.hpp"
#include "models_standins.hpp"
#include "models_timing.hpp"

namespace fs = std::filesystem;

// Times the preparation and finishing steps of two models on one synthetic picture, then divides
// each sum by a bare run of a placeholder graph. For each model the graph must be written before
// its session opens, and the runtime loaded once at the top serves both sessions. The matting
// finish step works on the matte its session returned, while the depth finish step works on a
// generated map. Each failure prints a reason and returns false; matting figures are printed
// before depth starts, so they stay on standard output if depth fails.
bool bench_portrait_matting(const fs::path& dir) {
  using namespace ambrisa;
  const fs::path model = dir / "matting.onnx";
  // The input leaves height and width as letters, but the output shape is written out as 512 x
  // 672. It has to agree with the w and h computed below, so a new picture size or input size
  // needs a new literal here.
  if (!make_bench_standin_graph(model, "input:float:1x3xHxW", "output:float:1x1x512x672")) {
    std::fprintf(stderr, "bench models: cannot make the stand-in matting graph\n");
    return false;
  }
  if (!load_bench_onnx_runtime()) return false;
  auto session = ml::open_model_session(ml::SessionModel::PortraitMatting, model, ml::ExecutionProviderPreference::Cpu);
  if (!session) {
    std::fprintf(stderr, "bench models: %s\n", session.error().message().c_str());
    return false;
  }
  constexpr std::uint32_t kWidth = 4000, kHeight = 3000;
  const ml::RgbImage picture = bench_picture(kWidth, kHeight);
  const auto [w, h] = ml::portrait_matting_input_size(kWidth, kHeight, 512);

  std::vector<float> input;
  const double pre = median_seconds([&] { input = ml::portrait_matting_input(picture, w, h); });
  // Height comes before width in the shape, so the tensor holds 3 * 512 * 672 = 1,032,192 values.
  const ml::TensorInput tensor = ml::TensorInput::floats("input", {1, 3, h, w}, input);
  const std::string output_name = "output";
  std::vector<float> matte;
  bool ok = true;
  // The timed work includes storing the output in matte, which the finish step below then reads.
  const double run = median_seconds([&] {
    auto outputs = session->run(std::span<const ml::TensorInput>(&tensor, 1), std::span<const std::string>(&output_name, 1));
    if (!outputs) ok = false;
    else matte = *outputs->front().floats();
  });
  const double post = median_seconds([&] {
    if (!ml::finish_portrait_matte(matte, w, h, kWidth, kHeight)) ok = false;
  });
  // One check covers both timed steps: ok is only ever cleared, so a failure in one of the five
  // repeats is enough to stop here.
  if (!ok) {
    std::fprintf(stderr, "bench models: the matting run failed\n");
    return false;
  }
  const double megapixels = static_cast<double>(kWidth) * kHeight / 1e6;
  std::printf("BENCH models.matting_pre_ms_per_mp %.2f ms\n", pre * 1e3 / megapixels);
  std::printf("BENCH models.matting_post_ms_per_mp %.2f ms\n", post * 1e3 / megapixels);
  std::printf("BENCH models.matting_standin_run_ms_per_mp %.2f ms\n", run * 1e3 / megapixels);
  // Both sides are in seconds, so the picture size cancels out: 0.03 s before and 0.03 s after a
  // 0.12 s run give 0.500.
  std::printf("BENCH models.matting_overhead_ratio %.3f x\n", (pre + post) / run);

  // Depth: Lanczos3 input before the model, percentile stretch and guided
  // enlargement of its 518 x 392 map after it.
  const auto [dw, dh] = ml::depth_input_size(kWidth, kHeight);
  std::vector<float> depth;
  const double depth_pre = median_seconds([&] { depth = ml::depth_input(picture, dw, dh); });
  std::vector<float> raw(static_cast<std::size_t>(dw) * dh);
  // Gives the percentile step a spread of values: 37 shares no factor with 1000, so each 1000
  // neighbours take every value from 0.00 to 9.99 once. Index 1 gives 0.37, index 28 gives 1036 %
  // 1000 = 36, so 0.36.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<float>((i * 37) % 1000) / 100.0F;
  const double depth_post = median_seconds([&] {
    auto stretched = ml::normalize_depth_percentiles(raw);
    // The order of the test matters: a failed stretch ends it before the result is dereferenced.
    if (!stretched || !ml::upsample_depth_guided(*stretched, dw, dh, picture)) ok = false;
  });
  if (!ok) {
    std::fprintf(stderr, "bench models: the depth steps failed\n");
    return false;
  }
  const fs::path depth_model = dir / "depth.onnx";
  const std::string depth_shape = std::to_string(dh) + "x" + std::to_string(dw);
  if (!make_bench_standin_graph(depth_model, "pixel_values:float:1x3x" + depth_shape,
                                "predicted_depth:float:1x" + depth_shape)) {
    std::fprintf(stderr, "bench models: cannot make the stand-in depth graph\n");
    return false;
  }
  auto depth_session = ml::create_onnx_session(depth_model, {4, 1, false}, {});
  if (!depth_session) {
    std::fprintf(stderr, "bench models: %s\n", depth_session.error().message().c_str());
    return false;
  }
  // The tensor names are passed because this graph does not use the helper's defaults, "input" and
  // "output".
  const double depth_run = bare_standin_seconds(*depth_session, {1, 3, dh, dw}, 1, "pixel_values", "predicted_depth");
  // The helper reports a failed run as -1, which must not reach the ratio below as a divisor.
  if (depth_run < 0) {
    std::fprintf(stderr, "bench models: the depth stand-in run failed\n");
    return false;
  }
  std::printf("BENCH models.depth_pre_ms_per_mp %.2f ms\n", depth_pre * 1e3 / megapixels);
  std::printf("BENCH models.depth_post_ms_per_mp %.2f ms\n", depth_post * 1e3 / megapixels);
  std::printf("BENCH models.depth_standin_run_ms_per_mp %.2f ms\n", depth_run * 1e3 / megapixels);
  std::printf("BENCH models.depth_overhead_ratio %.3f x\n", (depth_pre + depth_post) / depth_run);
  return true;
}

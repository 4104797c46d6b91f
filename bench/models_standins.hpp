#pragma once

// The models bench's stand-in graphs: one named ONNX graph with the given
// input and output ("name:type:shape"), written by the tests' script.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrisa/ml/decoded_image.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/platform/process.hpp"

// Runs one of the tests' stand-in makers: <script> <path> <args...>.
inline bool run_bench_standin_script(const std::string& script, const std::filesystem::path& path,
                                     const std::vector<std::string>& args) {
  ambrisa::platform::ProcessRequest request;
  request.program = "/usr/bin/python3";
  request.args = {std::string(AMBRISA_ML_STANDIN_SCRIPTS_DIR) + "/" + script, path.string()};
  request.args.insert(request.args.end(), args.begin(), args.end());
  auto ran = ambrisa::platform::run_process(request);
  return ran && ran->exit_code == 0;
}

inline bool make_bench_standin_graph(const std::filesystem::path& path, const std::string& input,
                                     const std::string& output) {
  return run_bench_standin_script("named_graph.py", path, {"--input", input, "--output", output});
}

// Loads the ONNX Runtime library the stand-in graphs run on; false (with the
// reason on standard error) when it cannot be loaded.
inline bool load_bench_onnx_runtime() {
  if (auto loaded = ambrisa::ml::resolve_onnx_execution_provider(AMBRISA_ONNXRUNTIME_LIBRARY); !loaded) {
    std::fprintf(stderr, "bench models: %s\n", loaded.error().message().c_str());
    return false;
  }
  return true;
}

// A synthetic picture of `width` x `height` whose bytes repeat a short ramp,
// the same input for every pixel-model figure.
inline ambrisa::ml::RgbImage bench_picture(std::uint32_t width, std::uint32_t height) {
  ambrisa::ml::RgbImage picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
  return picture;
}

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ambrisa/ml/session.hpp"
#include "models_timing.hpp"

// The median time of `runs` bare runs of a stand-in session on one tensor
// `input` of `shape` (every value 0.5), asking for `output`; negative when a
// run fails.
inline double bare_standin_seconds(const ambrisa::ml::OnnxSession& session, const std::vector<std::int64_t>& shape,
                                   int runs, const std::string& input = "input", const std::string& output = "output") {
  std::size_t count = 1;
  for (const auto d : shape) count *= static_cast<std::size_t>(d);
  const std::vector<float> values(count, 0.5F);
  const auto tensor = ambrisa::ml::TensorInput::floats(input, shape, values);
  bool ok = true;
  const double seconds = median_seconds([&] {
    for (int r = 0; r < runs; ++r) {
      if (!session.run(std::span<const ambrisa::ml::TensorInput>(&tensor, 1), std::span<const std::string>(&output, 1))) {
        ok = false;
      }
    }
  });
  return ok ? seconds : -1.0;
}

// Our own work per megapixel (the whole run less the bare runs), the bare
// runs per megapixel, and their ratio, as `models.<figure>_...` lines.
inline void print_own_work(const char* figure, double whole, double bare, double megapixels) {
  const double own = std::max(whole - bare, 0.0);
  std::printf("BENCH models.%s_own_ms_per_mp %.2f ms\n", figure, own * 1e3 / megapixels);
  std::printf("BENCH models.%s_standin_run_ms_per_mp %.2f ms\n", figure, bare * 1e3 / megapixels);
  std::printf("BENCH models.%s_overhead_ratio %.3f x\n", figure, own / bare);
}

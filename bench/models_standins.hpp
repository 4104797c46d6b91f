#pragma once

// The models bench's stand-in graphs: one named ONNX graph with the given
// inputs and output ("name:type:shape"), written by the tests' script.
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

inline bool make_bench_standin_graph(const std::filesystem::path& path, const std::vector<std::string>& inputs,
                                     const std::string& output) {
  std::vector<std::string> args;
  for (const std::string& input : inputs) args.insert(args.end(), {"--input", input});
  args.insert(args.end(), {"--output", output});
  return run_bench_standin_script("named_graph.py", path, args);
}

inline bool make_bench_standin_graph(const std::filesystem::path& path, const std::string& input,
                                     const std::string& output) {
  return make_bench_standin_graph(path, std::vector<std::string>{input}, output);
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

// One input of a bare run: its name and shape; every value is 0.5.
struct BareInput {
  std::string name;
  std::vector<std::int64_t> shape;
};

// The median time of `runs` bare runs of a stand-in session on `inputs`,
// asking for `output`; negative when a run fails.
inline double bare_standin_seconds(const ambrisa::ml::OnnxSession& session, const std::vector<BareInput>& inputs,
                                   int runs, const std::string& output = "output") {
  std::vector<std::vector<float>> values;
  std::vector<ambrisa::ml::TensorInput> tensors;
  for (const BareInput& input : inputs) {
    std::size_t count = 1;
    for (const auto d : input.shape) count *= static_cast<std::size_t>(d);
    values.emplace_back(count, 0.5F);
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    tensors.push_back(ambrisa::ml::TensorInput::floats(inputs[i].name, inputs[i].shape, values[i]));
  }
  bool ok = true;
  const double seconds = median_seconds([&] {
    for (int r = 0; r < runs; ++r) {
      if (!session.run(tensors, std::span<const std::string>(&output, 1))) ok = false;
    }
  });
  return ok ? seconds : -1.0;
}

// The same on one tensor `input` of `shape`.
inline double bare_standin_seconds(const ambrisa::ml::OnnxSession& session, const std::vector<std::int64_t>& shape,
                                   int runs, const std::string& input = "input", const std::string& output = "output") {
  return bare_standin_seconds(session, std::vector<BareInput>{{input, shape}}, runs, output);
}

// Our own work per megapixel (the whole run less the bare runs), the bare
// runs per megapixel, and their ratio, as `models.<figure>_...` lines.
inline void print_own_work(const char* figure, double whole, double bare, double megapixels) {
  const double own = std::max(whole - bare, 0.0);
  std::printf("BENCH models.%s_own_ms_per_mp %.2f ms\n", figure, own * 1e3 / megapixels);
  std::printf("BENCH models.%s_standin_run_ms_per_mp %.2f ms\n", figure, bare * 1e3 / megapixels);
  std::printf("BENCH models.%s_overhead_ratio %.3f x\n", figure, own / bare);
}

// Latency of one session run for a stand-in graph (output = input * 1 + 1)
// at two input sizes: through OnnxSession::run (tensor views in, outputs
// copied out by name) and through a bare C API Run of the same session in
// the same process (input value made once, output value released each time),
// and the bare run again keeping a copy of the output. Prints the median and
// mean per run and the ratios of ours to both bare forms.

#include <onnxruntime_c_api.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/ml/session.hpp"
#include "ambrisa/platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Figures {
  double median_us;
  double mean_us;
};

// Calls the function untimed for the warm-up, then times each run on its own. The number of runs
// must be at least 1, since the mean divides by it and the median reads an element.
template <typename Run>
Figures measure(int warmup, int runs, Run&& run) {
  for (int i = 0; i < warmup; ++i) run();
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
  // Only the middle element has to be in its sorted place, so a full sort is not needed. For an
  // even count this is the upper middle: with 2000 runs, index 1000, the 1001st smallest time.
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  return {times[times.size() / 2], mean};
}

bool make_graph(const fs::path& out) {
  ambrisa::platform::ProcessRequest request;
  request.program = "/usr/bin/python3";
  // Height and width are left symbolic in the input shape, so one graph serves both image sizes.
  request.args = {std::string(AMBRISA_ML_STANDIN_SCRIPTS_DIR) + "/named_graph.py", out.string(), "--input",
                  "input:float:1x3xHxW", "--output", "output"};
  auto ran = ambrisa::platform::run_process(request);
  // A process that could not be run and one that exited with an error are both failures. The
  // message comes from the runner in the first case and from the script's stderr in the second.
  if (!ran || ran->exit_code != 0) {
    std::fprintf(stderr, "bench_ml_session: cannot make the stand-in graph: %s\n",
                 ran ? ran->stderr_bytes.c_str() : ran.error().message.c_str());
    return false;
  }
  return true;
}

// Times the three forms on the same session and the same pixels, so their differences come from
// the calling code around the run. Returns false without printing figures if any run failed.
bool bench_size(const ambrisa::ml::OnnxSession& session, const OrtApi* api, int side, int runs, const char* label) {
  const std::vector<std::int64_t> shape = {1, 3, side, side};
  // Side 8 gives 192 values and side 224 gives 150528, filled with a ramp from 0 to 1 that repeats
  // every 255 values.
  std::vector<float> pixels(static_cast<std::size_t>(3 * side * side));
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i % 255) / 255.0f;

  const std::vector<ambrisa::ml::TensorInput> inputs = {ambrisa::ml::TensorInput::floats("input", shape, pixels)};
  const std::vector<std::string> outputs = {"output"};
  bool ok = true;
  const Figures ours = measure(20, runs, [&] {
    auto result = session.run(inputs, outputs);
    if (!result) ok = false;
  });

  OrtMemoryInfo* memory = nullptr;
  OrtValue* input = nullptr;
  // The C API reports success as a null status. The tensor wraps the memory of pixels without
  // copying it, so the vector must stay alive and keep its size until the input value is released.
  if (api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory) != nullptr ||
      api->CreateTensorWithDataAsOrtValue(memory, pixels.data(), pixels.size() * sizeof(float), shape.data(),
                                          shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input) != nullptr) {
    std::fprintf(stderr, "bench_ml_session: cannot make the bare input tensor\n");
    return false;
  }
  const char* input_names[] = {"input"};
  const char* output_names[] = {"output"};
  const Figures bare = measure(20, runs, [&] {
    // A null output makes Run allocate the result itself, so each iteration owns a new value and
    // has to release it.
    OrtValue* output = nullptr;
    const OrtValue* in[] = {input};
    OrtStatus* status = api->Run(session.raw(), nullptr, input_names, in, 1, output_names, 1, &output);
    // A failed status is an object the caller must release. The loop carries on and the failure is
    // reported after all measurements.
    if (status != nullptr) {
      api->ReleaseStatus(status);
      ok = false;
    }
    float* data = nullptr;
    // This only obtains a pointer into the output, so no values are copied in this form.
    if (output != nullptr && api->GetTensorMutableData(output, reinterpret_cast<void**>(&data)) != nullptr) ok = false;
    api->ReleaseValue(output);
  });
  // The same bare run, keeping the output values as a caller that holds on
  // to them would: the part of our figure that is the copy itself.
  std::size_t kept = 0;
  const Figures bare_kept = measure(20, runs, [&] {
    OrtValue* output = nullptr;
    const OrtValue* in[] = {input};
    OrtStatus* status = api->Run(session.raw(), nullptr, input_names, in, 1, output_names, 1, &output);
    if (status != nullptr) {
      api->ReleaseStatus(status);
      ok = false;
    }
    float* data = nullptr;
    if (output != nullptr && api->GetTensorMutableData(output, reinterpret_cast<void**>(&data)) == nullptr) {
      // The graph works element by element, so the output has as many values as the input and
      // pixels.size() is the right length to copy.
      const std::vector<float> values(data, data + pixels.size());
      kept += values.size();
    }
    api->ReleaseValue(output);
  });
  api->ReleaseValue(input);
  api->ReleaseMemoryInfo(memory);
  // The counter gives the copies a visible use, and zero here means that no output was ever
  // copied.
  if (kept == 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "bench_ml_session: a run failed\n");
    return false;
  }
  std::printf("BENCH ml_session.run_%s_p50 %.1f us\n", label, ours.median_us);
  std::printf("BENCH ml_session.run_%s_mean %.1f us\n", label, ours.mean_us);
  std::printf("BENCH ml_session.bare_run_%s_p50 %.1f us\n", label, bare.median_us);
  // Above 1 means OnnxSession::run is slower than the bare call. The ratio to the kept form
  // further down leaves out the cost of copying the output.
  std::printf("BENCH ml_session.run_%s_p50_ratio %.3f x\n", label, ours.median_us / bare.median_us);
  std::printf("BENCH ml_session.bare_run_kept_%s_p50 %.1f us\n", label, bare_kept.median_us);
  std::printf("BENCH ml_session.run_vs_kept_%s_p50_ratio %.3f x\n", label, ours.median_us / bare_kept.median_us);
  return true;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("ambrisa-bench-ml-session-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path model = dir / "standin.onnx";
  int status = 1;
  if (make_graph(model)) {
    // The runtime library must be loaded before a session is created, and the API table used for
    // the bare runs comes from the same loaded library.
    auto loaded = ambrisa::ml::resolve_onnx_execution_provider(AMBRISA_ONNXRUNTIME_LIBRARY);
    if (!loaded) {
      std::fprintf(stderr, "bench_ml_session: %s\n", loaded.error().message().c_str());
    } else {
      auto session = ambrisa::ml::create_onnx_session(
          model, {4, 1, false},
          {"standin session: {}", "standin threads: {}", "standin threads: {}", "standin DirectML: {}",
           "standin model: {}"});
      if (!session) {
        std::fprintf(stderr, "bench_ml_session: %s\n", session.error().message().c_str());
      } else {
        const OrtApi* api = ambrisa::ml::loaded_onnx_runtime()->api;
        // The small input gets more runs because each one is short. If it fails, the large one is
        // skipped and the status is 1.
        status = bench_size(*session, api, 8, 2000, "3x8x8") && bench_size(*session, api, 224, 300, "3x224x224") ? 0 : 1;
      }
    }
  }
  // The session has gone out of scope by now, so the model file is no longer in use when its
  // folder is removed.
  fs::remove_all(dir);
  return status;
}

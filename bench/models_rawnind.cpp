// The RAW denoiser's own work per megapixel: a tiled linear run over a
// 1344 x 896 plane set (six tiles: the tile reads by reflection, the ramp
// blending, the resolve and the mean-level match) against the bare runs of
// the stand-in graph on the same six tiles' tensors, in the same run. Median
// of five.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrisa/ml/model_sessions.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/ml/rawnind_denoiser.hpp"
#include "models_standins.hpp"
#include "models_timing.hpp"

namespace fs = std::filesystem;

bool bench_rawnind(const fs::path& dir) {
  using namespace ambrisa;
  const ml::RawNindModelPaths paths = ml::rawnind_model_paths(dir);
  fs::create_directories(paths.bayer_model.parent_path());
  if (!make_bench_standin_graph(paths.bayer_model, "input:float:1x4x512x512", "output:float:1x3x1024x1024") ||
      !make_bench_standin_graph(paths.linear_model, "input:float:1x3x512x512", "output:float")) {
    std::fprintf(stderr, "bench models: cannot make the stand-in RawNIND graphs\n");
    return false;
  }
  if (!load_bench_onnx_runtime()) return false;
  auto engine = ml::RawNindDenoiser::open(paths, ml::ExecutionProviderPreference::Cpu, false);
  auto session = ml::open_model_session(ml::SessionModel::RawNind, paths.linear_model, ml::ExecutionProviderPreference::Cpu);
  if (!engine || !session) {
    std::fprintf(stderr, "bench models: the RawNIND sessions do not open\n");
    return false;
  }
  constexpr std::uint32_t kWidth = 1344, kHeight = 896;  // tiles at 0, 448, 896 by 0, 448
  constexpr int kTiles = 6;
  std::vector<float> planes(std::size_t{3} * kWidth * kHeight);
  for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<float>(i * 13 % 1021) / 1021.0F;

  bool ok = true;
  const double tiled = median_seconds([&] {
    if (!(*engine)->run_linear_tiled(planes, kWidth, kHeight, nullptr)) ok = false;
  });
  const double bare = bare_standin_seconds(*session, {1, 3, 512, 512}, kTiles);
  if (!ok || bare < 0) {
    std::fprintf(stderr, "bench models: the RawNIND runs failed\n");
    return false;
  }
  print_own_work("rawnind_linear", tiled, bare, static_cast<double>(kWidth) * kHeight / 1e6);
  return true;
}

// The RealPLKSR upscaler's own work per megapixel of input: an x2 run over a
// 1440 x 960 picture (six 512-pixel tiles with a step of 480: the tile
// reads with their edge padding, the planes, the averaging of the enlarged
// tiles where they overlap and the clamp) against the bare runs of the
// stand-in graph on six tiles' tensors, in the same run. Median of five.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrisa/ml/model_sessions.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/ml/realplksr_upscaler.hpp"
#include "models_standins.hpp"
#include "models_timing.hpp"

namespace fs = std::filesystem;

bool bench_realplksr(const fs::path& dir) {
  using namespace ambrisa;
  const ml::RealPlksrModelPaths paths = ml::realplksr_model_paths(dir);
  fs::create_directories(paths.x2_model.parent_path());
  if (!make_bench_standin_graph(paths.x2_model, "input:float:1x3x512x512", "output:float:1x3x1024x1024") ||
      !make_bench_standin_graph(paths.x4_model, "input:float:1x3x256x256", "output:float:1x3x1024x1024")) {
    std::fprintf(stderr, "bench models: cannot make the stand-in RealPLKSR graphs\n");
    return false;
  }
  if (!load_bench_onnx_runtime()) return false;
  auto engine = ml::RealPlksrEngine::load(paths);
  auto session =
      ml::open_model_session(ml::SessionModel::RealPlksrX2, paths.x2_model, ml::ExecutionProviderPreference::Cpu);
  if (!engine || !session) {
    std::fprintf(stderr, "bench models: the RealPLKSR sessions do not open\n");
    return false;
  }
  constexpr std::uint32_t kWidth = 1440, kHeight = 960;  // tiles at 0, 480, 960 by 0, 480
  constexpr int kTiles = 6;
  ml::FloatRgbImage picture{kWidth, kHeight, std::vector<float>(std::size_t{3} * kWidth * kHeight)};
  for (std::size_t i = 0; i < picture.rgb.size(); ++i) picture.rgb[i] = static_cast<float>(i * 13 % 1021) / 1021.0F;

  bool ok = true;
  const double tiled = median_seconds([&] {
    if (!(*engine)->upscale(picture, 2, nullptr)) ok = false;
  });
  const double bare = bare_standin_seconds(*session, {1, 3, 512, 512}, kTiles);
  if (!ok || bare < 0) {
    std::fprintf(stderr, "bench models: the RealPLKSR runs failed\n");
    return false;
  }
  print_own_work("realplksr_x2", tiled, bare, static_cast<double>(kWidth) * kHeight / 1e6);
  return true;
}

// A LaMa tile's own work: the two 512 x 512 input tensors built and the
// output's name, type and shape checked around one run of the stand-in graph
// (the whole of infer_lama_tile on a CPU session), against the bare runs of
// the same graph on the same two tensors. Median of five runs of eight tiles.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrisa/ml/lama_inpainting.hpp"
#include "models_standins.hpp"
#include "models_timing.hpp"

namespace fs = std::filesystem;

bool bench_lama(const fs::path& dir) {
  using namespace ambrisa;
  ml::LamaSessionSettings settings;
  settings.runtime_library = AMBRISA_ONNXRUNTIME_LIBRARY;
  settings.model = dir / "models/generation/ambrisa-inpaint-v1/model.onnx";
  fs::create_directories(settings.model.parent_path());
  if (!make_bench_standin_graph(settings.model,
                                std::vector<std::string>{"image:float:1x3x512x512", "mask:float:1x1x512x512"}, "output")) {
    std::fprintf(stderr, "bench models: cannot make the stand-in LaMa graph\n");
    return false;
  }
  if (!load_bench_onnx_runtime()) return false;
  auto session = ml::open_lama_session(settings, ml::ExecutionProviderPreference::Cpu, false);
  if (!session) {
    std::fprintf(stderr, "bench models: %s\n", session.error().message().c_str());
    return false;
  }
  constexpr std::int64_t kSide = ml::kLamaTileSide;
  std::vector<float> image(ml::kLamaImageValues);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<float>(i * 7 % 251) / 255.0F;
  std::vector<float> mask(ml::kLamaMaskValues);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = (i / kSide) % 64 < 16 ? 1.0F : 0.0F;

  // Eight tiles per timing: one tile's own work is small beside the run's noise.
  constexpr int kTiles = 8;
  bool ok = true;
  const double whole = median_seconds([&] {
    for (int t = 0; t < kTiles; ++t) {
      auto tensors = ml::create_lama_tensors(image, mask);
      if (!tensors || !ml::infer_lama_tile(*session, settings, *tensors)) ok = false;
    }
  });
  const double bare = bare_standin_seconds(
      session->session, {{"image", {1, 3, kSide, kSide}}, {"mask", {1, 1, kSide, kSide}}}, kTiles);
  if (!ok || bare < 0) {
    std::fprintf(stderr, "bench models: the LaMa tile runs failed\n");
    return false;
  }
  print_own_work("lama_tile", whole, bare, static_cast<double>(kTiles * kSide * kSide) / 1e6);
  return true;
}

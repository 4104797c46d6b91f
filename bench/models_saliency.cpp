// U2NetP saliency's own work per megapixel of a 12 MP picture (4000 x 3000):
// the Lanczos3 stretch to 320 x 320 and the normalised planes before the
// model, and after it the stretch of its 320 x 320 map to 0..255 and the
// resize back to the picture's size; against the stand-in graph's bare run on
// the same tensor. Median of five.
#include <cstdio>
#include <filesystem>
#include <vector>

#include "ambrisa/ml/saliency_u2netp.hpp"
#include "models_standins.hpp"
#include "models_timing.hpp"

namespace fs = std::filesystem;

bool bench_saliency(const fs::path& dir) {
  using namespace ambrisa;
  const fs::path model = dir / "u2netp.onnx";
  if (!make_bench_standin_graph(model, "input:float:1x3x320x320", "output:float:1x1x320x320")) {
    std::fprintf(stderr, "bench models: cannot make the stand-in U2NetP graph\n");
    return false;
  }
  if (!load_bench_onnx_runtime()) return false;
  auto session = ml::create_onnx_session(model, {2, 1, false}, {});
  if (!session) {
    std::fprintf(stderr, "bench models: %s\n", session.error().message().c_str());
    return false;
  }
  constexpr std::uint32_t kWidth = 4000, kHeight = 3000;
  constexpr std::int64_t kSide = ml::kU2netpSide;
  const ml::RgbImage picture = bench_picture(kWidth, kHeight);

  std::vector<float> input;
  const double pre = median_seconds([&] { input = ml::u2netp_input(picture); });
  std::vector<float> map(static_cast<std::size_t>(kSide * kSide));
  for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<float>((i * 37) % 1000) / 1000.0F;
  bool ok = input.size() == static_cast<std::size_t>(3 * kSide * kSide);
  const double post = median_seconds([&] {
    if (!ml::finish_u2netp_mask(map, kWidth, kHeight)) ok = false;
  });
  const double bare = bare_standin_seconds(*session, {1, 3, kSide, kSide}, 1);
  if (!ok || bare < 0) {
    std::fprintf(stderr, "bench models: the U2NetP steps failed\n");
    return false;
  }
  const double megapixels = static_cast<double>(kWidth) * kHeight / 1e6;
  std::printf("BENCH models.saliency_pre_ms_per_mp %.2f ms\n", pre * 1e3 / megapixels);
  std::printf("BENCH models.saliency_post_ms_per_mp %.2f ms\n", post * 1e3 / megapixels);
  std::printf("BENCH models.saliency_standin_run_ms_per_mp %.2f ms\n", bare * 1e3 / megapixels);
  std::printf("BENCH models.saliency_overhead_ratio %.3f x\n", (pre + post) / bare);
  return true;
}

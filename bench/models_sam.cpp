// SAM 2.1's own work per megapixel of a 12 MP picture (4000 x 3000): the
// encoder input before the model (the resize to 1024 x 768, the normalised
// planes and the padding), and after the decoder the candidate's 256 x 256
// logits brought to the picture's size as the binary and the soft mask;
// against the stand-in encoder graph's bare run on the same tensor. Median
// of five.
#include <cstdio>
#include <filesystem>
#include <vector>

#include "ambrisa/ml/model_sessions.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/ml/sam21_segmentation.hpp"
#include "models_standins.hpp"
#include "models_timing.hpp"

namespace fs = std::filesystem;

bool bench_sam(const fs::path& dir) {
  using namespace ambrisa;
  const fs::path model = dir / "sam-encoder.onnx";
  if (!make_bench_standin_graph(model, "image:float:1x3x1024x1024", "output:float")) {
    std::fprintf(stderr, "bench models: cannot make the stand-in SAM encoder graph\n");
    return false;
  }
  if (!load_bench_onnx_runtime()) return false;
  auto session = ml::create_model_session(ml::SessionModel::SamEncoder, model, false);
  if (!session) {
    std::fprintf(stderr, "bench models: %s\n", session.error().message().c_str());
    return false;
  }
  constexpr std::uint32_t kWidth = 4000, kHeight = 3000;
  const ml::RgbImage picture = bench_picture(kWidth, kHeight);

  ml::SamEncoderInput input;
  const double pre = median_seconds([&] { input = ml::sam_encoder_input(picture); });
  ml::SamCandidate candidate;
  candidate.logits.resize(256 * 256);
  for (std::size_t i = 0; i < candidate.logits.size(); ++i) candidate.logits[i] = static_cast<float>(i % 9) - 4.0F;
  candidate.mask_width = 256;
  candidate.valid_width = 256;
  candidate.valid_height = 192;
  candidate.image_width = kWidth;
  candidate.image_height = kHeight;
  candidate.scale = input.scale;
  std::size_t inside = 0;
  const double post = median_seconds([&] {
    inside += ml::sam_binary_mask_from_candidate(candidate).pixels[0];
    inside += ml::sam_soft_mask_from_candidate(candidate).pixels[0];
  });
  const double bare = bare_standin_seconds(*session, {1, 3, 1024, 1024}, 1, "image");
  if (bare < 0) {
    std::fprintf(stderr, "bench models: the SAM encoder stand-in run failed\n");
    return false;
  }
  const double megapixels = static_cast<double>(kWidth) * kHeight / 1e6;
  std::printf("BENCH models.sam_pre_ms_per_mp %.2f ms\n", pre * 1e3 / megapixels);
  std::printf("BENCH models.sam_post_ms_per_mp %.2f ms\n", post * 1e3 / megapixels);
  std::printf("BENCH models.sam_standin_run_ms_per_mp %.2f ms\n", bare * 1e3 / megapixels);
  std::printf("BENCH models.sam_overhead_ratio %.3f x\n", (pre + post) / bare);
  return inside < SIZE_MAX;
}

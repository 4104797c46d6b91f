// The SD 1.5 text conditioning's and U-Net step's own work against the bare
// runs of their stand-in graphs in the same process: for the prompt, the
// tokenisation, the 77 ids and the widening of the 59,136 half values; for
// the step, the half conversion of the 73,728 sample and 118,272 conditioning
// values and the widening of the 32,768 predictions. Median of five.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "ambrisa/ml/clip_text_conditioning.hpp"
#include "ambrisa/ml/diffusion_scheduler.hpp"
#include "ambrisa/ml/sd15_sessions.hpp"
#include "ambrisa/ml/sd15_unet_step.hpp"
#include "models_standins.hpp"
#include "models_timing.hpp"
#include "support/clip_standins.hpp"

namespace fs = std::filesystem;

namespace {

using namespace ambrisa;

// Finds the cost of our own code around two models by subtraction: the whole call is timed, then
// the session alone on tensors prepared beforehand, and the difference is our share. Each timed
// sample repeats the call kRuns times, and print_figures divides by the same constant, so the two
// must stay together. The prompt and U-Net parts each write their graph, open a session and time
// both variants. The entry point loads the runtime before either session is opened and stops at
// the first part that fails.
constexpr int kRuns = 20;

// Takes the seconds for kRuns calls, not for one. With 0.5 s whole and 0.4 s bare over 20 calls it
// prints 5 ms own, 20 ms bare and a ratio of 0.25.
void print_figures(const char* figure, const char* unit_name, double whole, double bare) {
  // The two medians are measured separately, so noise can put the whole below the bare run; the
  // clamp then reports 0 instead of a negative cost.
  const double own = std::max(whole - bare, 0.0);
  std::printf("BENCH models.%s_own_ms_per_%s %.3f ms\n", figure, unit_name, own * 1e3 / kRuns);
  std::printf("BENCH models.%s_standin_run_ms_per_%s %.3f ms\n", figure, unit_name, bare * 1e3 / kRuns);
  std::printf("BENCH models.%s_overhead_ratio %.3f x\n", figure, own / bare);
}

bool bench_prompt(const fs::path& dir) {
  const fs::path model = dir / "sd15-text-encoder.onnx";
  if (!run_bench_standin_script("clip_text_encoder_standin.py", model,
                                {"--ids-type", "int32", "--hidden", "last_hidden_state:float16:768:1"})) {
    std::fprintf(stderr, "bench models: cannot make the stand-in CLIP text encoder\n");
    return false;
  }
  auto session = ml::create_sd15_session(model, false);
  const auto files = ml::testing::write_clip_tokenizer_files(dir / "clip-tokenizer");
  auto tokenizer = ml::build_clip_tokenizer(files.vocabulary, files.merges);
  if (!session || !tokenizer) {
    // Only the result that failed may be asked for its error, so the session is tested first and
    // the tokenizer's error is read only when the session is good.
    std::fprintf(stderr, "bench models: %s\n", (!session ? session.error() : tokenizer.error()).message().c_str());
    return false;
  }
  const std::string prompt = "A photo of a cat's 2024 portrait, photo of a cat, a photo of a cat!!";
  bool ok = true;
  const double whole = median_seconds([&] {
    // The call stands left of && so that it runs even after a failure. With ok first, later calls
    // would be skipped and the sample would time less work.
    for (int r = 0; r < kRuns; ++r) ok = encode_sd15_prompt(*tokenizer, *session, prompt).has_value() && ok;
  });
  // A ready row of 77 ids keeps tokenisation out of the bare figure.
  const std::vector<std::int32_t> ids(77, 20);
  const auto input = ml::TensorInput::int32s("input_ids", {1, 77}, ids);
  const std::string output = "last_hidden_state";
  const double bare = median_seconds([&] {
    for (int r = 0; r < kRuns; ++r) {
      ok = session->run(std::span<const ml::TensorInput>(&input, 1), std::span<const std::string>(&output, 1))
               .has_value() &&
           ok;
    }
  });
  if (!ok) {
    std::fprintf(stderr, "bench models: a stand-in CLIP run failed\n");
    return false;
  }
  print_figures("sd15_prompt", "prompt", whole, bare);
  return true;
}

bool bench_unet(const fs::path& dir) {
  const fs::path model = dir / "sd15-unet.onnx";
  if (!run_bench_standin_script("sd15_unet_standin.py", model, {})) {
    std::fprintf(stderr, "bench models: cannot make the stand-in U-Net\n");
    return false;
  }
  auto session = ml::create_sd15_session(model, false);
  if (!session) {
    std::fprintf(stderr, "bench models: %s\n", session.error().message().c_str());
    return false;
  }
  const std::vector<float> latents = ml::sd15_gaussian_noise(1, ml::kSd15LatentValues);
  const std::vector<float> masked = ml::sd15_gaussian_noise(2, ml::kSd15LatentValues);
  const std::vector<float> mask(ml::kSd15MaskValues, 1.0F);
  const std::vector<float> conditioning = ml::sd15_gaussian_noise(3, ml::kSd15ConditioningValues);
  bool ok = true;
  const double whole = median_seconds([&] {
    for (int r = 0; r < kRuns; ++r) {
      // The timestep 981 is used again in the bare run below, so both variants feed the model the
      // same step.
      ok = run_sd15_unet(*session, latents, mask, masked, 981, conditioning, false).has_value() && ok;
    }
  });
  // The same run on tensors already in half precision.
  std::vector<float> row;
  // The order latents, mask, masked latents fills the nine channels of the sample tensor, 9 * 64 *
  // 64 = 36,864 values in one row.
  row.insert(row.end(), latents.begin(), latents.end());
  row.insert(row.end(), mask.begin(), mask.end());
  row.insert(row.end(), masked.begin(), masked.end());
  std::vector<float> rows = row;
  // The second copy makes the batch of two, 73,728 values. It is read from row because a vector
  // must not insert a range of its own elements.
  rows.insert(rows.end(), row.begin(), row.end());
  // These conversions stay outside the timed block, which leaves their cost in the whole run only
  // and so in our share.
  const std::vector<std::uint16_t> sample = ml::floats_to_halves(rows);
  const std::vector<std::uint16_t> hidden = ml::floats_to_halves(conditioning);
  // Half precision holds whole numbers up to 2048 exactly, so 981 is not rounded.
  const std::uint16_t step = ml::float_to_half(981.0F);
  const ml::TensorInput inputs[] = {
      ml::TensorInput::float16s("sample", {2, 9, 64, 64}, sample),
      ml::TensorInput::float16s("timestep", {1}, std::span<const std::uint16_t>(&step, 1)),
      ml::TensorInput::float16s("encoder_hidden_states", {2, 77, 768}, hidden)};
  const std::string output = "out_sample";
  const double bare = median_seconds([&] {
    for (int r = 0; r < kRuns; ++r) {
      ok = session->run(inputs, std::span<const std::string>(&output, 1)).has_value() && ok;
    }
  });
  if (!ok) {
    std::fprintf(stderr, "bench models: a stand-in U-Net run failed\n");
    return false;
  }
  print_figures("sd15_unet", "step", whole, bare);
  return true;
}

}  // namespace

bool bench_sd15(const fs::path& dir) {
  if (!load_bench_onnx_runtime()) return false;
  // The U-Net part is skipped when the prompt part fails.
  return bench_prompt(dir) && bench_unet(dir);
}

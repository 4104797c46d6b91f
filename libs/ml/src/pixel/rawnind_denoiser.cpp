/*
 * Denoises camera planes by running a Bayer or linear ONNX model over overlapping tiles and
 * blending the outputs into one RGB picture. Samples beyond the edge are reflected, weighted tile
 * outputs are summed with their weights, and the sums are then divided and scaled to the input's
 * mean level. Both sessions live as a pair under one mutex, are opened with the object and are
 * loaded again by the next run after an unload. A DirectML inference failure under the Auto
 * preference switches later loads to the CPU, empties the result cache and repeats the whole run
 * once.
 */
#include "ambrisa/ml/rawnind_denoiser.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include "ambrisa/ml/model_sessions.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBayerPixelBudget = 25'000'000;
constexpr std::uint64_t kBayerWorkingSet = 1'073'741'824;
constexpr std::size_t kResolveStep = 16'384;
constexpr std::size_t kTilePlane = static_cast<std::size_t>(kRawNindTile) * kRawNindTile;

MlError failure(std::string text) { return MlError::message(std::move(text)); }
bool cancelled(const DenoiseCancel& cancel) { return cancel && cancel->load(); }
MlError cancelled_run() { return failure("RawNIND inference cancelled"); }

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

// The texts and shapes of one variant.
struct VariantSpec {
  std::int64_t channels;  // input planes
  std::int64_t scale;     // output side per input sample
  const char* dimensions;
  RunTexts texts;
  const char* shape;
};

// A Bayer run takes four planes and turns each sample into 2 by 2 output pixels; a linear run
// takes three planes and keeps their size. should_retry_on_cpu recognises inference failures by
// the start of the second text of each set, so the two places must change together.
const VariantSpec& spec(RawNindVariant variant) {
  static const VariantSpec bayer{4, 2, "RawNIND Bayer input dimensions are invalid",
                                 {"RawNIND tensor: {}", "RawNIND inference: {}", "RawNIND returned no output",
                                  "RawNIND output: {}"},
                                 "RawNIND output shape is invalid"};
  static const VariantSpec linear{3, 1, "RawNIND linear input dimensions are invalid",
                                  {"RawNIND linear tensor: {}", "RawNIND linear inference: {}",
                                   "RawNIND linear returned no output", "RawNIND linear output: {}"},
                                  "RawNIND linear output shape is invalid"};
  return variant == RawNindVariant::Bayer ? bayer : linear;
}

}  // namespace

RawNindModelPaths rawnind_model_paths(const fs::path& runtime_root) {
  const fs::path folder = runtime_root / "models" / "rawdenoise-nind";
  return {folder / "model_bayer.onnx", folder / "model_linear.onnx"};
}

// Maps a position past the edge back inside by mirroring, without repeating the edge sample. With
// n = 5 the period is 8, so 4 stays 4, 5 gives 3 and 8 gives 0. The modulo lets the mirroring
// repeat when a tile is several times wider than the plane. A side of 1 is handled first because
// its period would be zero.
std::uint32_t rawnind_reflect(std::uint64_t x, std::uint32_t n) {
  if (n <= 1) return 0;
  const std::uint64_t period = 2ULL * n - 2;
  const std::uint64_t u = x % period;
  return static_cast<std::uint32_t>(u < n ? u : period - u);
}

// Gives the blending weight of sample k along one axis for a tile that begins at start. It rises
// from 1/65 at k = 0 to 64/65 at k = 63, and falls to 1/65 at the tile's last sample. A side
// without a neighbouring tile keeps weight 1. Dividing by 65 with counts from 1 keeps weights
// above zero, which resolve_tile_accumulation requires.
float rawnind_ramp(std::uint32_t k, std::uint64_t start, std::uint64_t side) {
  float lead = 1.0F;
  float trail = 1.0F;
  if (k < 64 && start != 0) lead = static_cast<float>(k + 1) / 65.0F;
  if (k >= kRawNindStride && start + kRawNindTile < side) trail = static_cast<float>(kRawNindTile - k) / 65.0F;
  return lead * trail;
}

std::optional<std::string> rawnind_bayer_limit_failure(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t quads = static_cast<std::uint64_t>(width) * height;
  // width and height are those of one plane, so the budget counts groups of four samples. Testing
  // it first also keeps the products in the next test from wrapping.
  if (quads > kBayerPixelBudget) return "RawNIND Bayer input exceeds the supported pixel budget";
  // Each group costs 64 bytes of accumulation, four output pixels of four floats, plus 16 bytes of
  // input. At 80 bytes a group the limit admits 13,421,772 groups, so larger inputs up to 25
  // million fail here and not in the test above.
  if (16 * 4 * quads + 16 * quads > kBayerWorkingSet) return "RawNIND Bayer working set exceeds 1024 MiB";
  return std::nullopt;
}

// Turns groups of red, green, blue and weight sums into plain RGB by dividing by the weight. The
// vector is taken by value and reused, so no second picture-sized buffer is needed.
std::expected<std::vector<float>, MlError> resolve_tile_accumulation(std::vector<float> accumulation,
                                                                     const DenoiseCancel& cancel) {
  if (accumulation.size() % 4 != 0) return std::unexpected(failure("RawNIND tile accumulation has an invalid length"));
  const std::size_t pixels = accumulation.size() / 4;
  for (std::size_t p = 0; p < pixels; ++p) {
    // The flag is read once every 16,384 pixels, which keeps the check cheap inside a long loop.
    if (p % kResolveStep == 0 && cancelled(cancel)) return std::unexpected(cancelled_run());
    const float weight = accumulation[p * 4 + 3];
    // The negated comparison also rejects NaN, for which weight > 0 is false.
    if (!(weight > 0.0F) || !std::isfinite(weight)) {
      return std::unexpected(failure("RawNIND tiling left an output pixel uncovered"));
    }
    // Packed in place: pixel p's values land at or before where they were read.
    const float r = accumulation[p * 4] / weight;
    const float g = accumulation[p * 4 + 1] / weight;
    const float b = accumulation[p * 4 + 2] / weight;
    // Pixel 2 is read from slots 8 to 11 and written to 6 to 8, so the values of pixel 3, from
    // slot 12 on, are still intact.
    accumulation[p * 3] = r;
    accumulation[p * 3 + 1] = g;
    accumulation[p * 3 + 2] = b;
  }
  accumulation.resize(pixels * 3);
  return accumulation;
}

// Scales the RGB by one gain so that its mean matches that of the input planes: an input mean of
// 0.2 and an output mean of 0.25 give 0.8. The picture stays as it is when either side is empty, a
// mean is not finite, or the output mean is too near zero to divide by.
void match_mean_level(std::vector<float>& rgb, std::span<const float> planes) {
  if (rgb.empty() || planes.empty()) return;
  float in_sum = 0.0F;
  for (const float v : planes) in_sum += v;
  float out_sum = 0.0F;
  for (const float v : rgb) out_sum += v;
  const float in = in_sum / static_cast<float>(planes.size());
  const float out = out_sum / static_cast<float>(rgb.size());
  if (!std::isfinite(out) || !std::isfinite(in) || std::fabs(out) <= 0.000001F) return;
  float gain = in / out;
  // Only the magnitude is limited, and copysign then restores the sign. An input mean of zero
  // gives a gain of 1e-12 instead of 0.
  const float magnitude = std::clamp(std::fabs(gain), 1e-12F, 1e6F);
  gain = std::copysign(magnitude, gain);
  for (float& v : rgb) {
    const float scaled = v * gain;
    v = scaled > 0.0F ? scaled : 0.0F;  // NaN compares false
  }
}

std::expected<std::shared_ptr<RawNindDenoiser>, MlError> RawNindDenoiser::open(const RawNindModelPaths& paths,
                                                                                bool cache) {
  auto preference = denoise_preference_from_env();
  if (!preference) return std::unexpected(preference.error());
  return open(paths, *preference, cache);
}

std::expected<std::shared_ptr<RawNindDenoiser>, MlError> RawNindDenoiser::open(const RawNindModelPaths& paths,
                                                                                ExecutionProviderPreference preference,
                                                                                bool cache) {
  // Both files must exist, even for a caller that will use only one variant, because the sessions
  // are loaded as a pair.
  if (!regular_file(paths.bayer_model) || !regular_file(paths.linear_model)) {
    return std::unexpected(failure("RawNIND model variant is unavailable: Bayer=" + paths.bayer_model.string() +
                                   " Linear=" + paths.linear_model.string()));
  }
  std::shared_ptr<RawNindDenoiser> engine(new RawNindDenoiser(paths, preference, cache));
  // No lock is taken here, since the new object is not yet shared with another caller.
  auto sessions = engine->load_sessions(preference);
  if (!sessions) return std::unexpected(sessions.error());
  engine->sessions_.emplace(std::move(*sessions));
  return engine;
}

// Returns both sessions or an error; a failure on the second lets go of the first. It does not
// touch sessions_, so storing the pair under the lock is left to the caller.
std::expected<RawNindDenoiser::Sessions, MlError> RawNindDenoiser::load_sessions(
    ExecutionProviderPreference preference) const {
  auto bayer = open_model_session(SessionModel::RawNind, paths_.bayer_model, preference);
  if (!bayer) return std::unexpected(bayer.error());
  auto linear = open_model_session(SessionModel::RawNind, paths_.linear_model, preference);
  if (!linear) return std::unexpected(linear.error());
  return Sessions{std::move(*bayer), std::move(*linear)};
}

// Waits by polling, so a request can be cancelled while another run holds the sessions. A cancel
// during this wait gives the InferenceCancelled kind, whereas one noticed later in the run gives a
// text message.
std::expected<PoisonableMutex::Guard, MlError> RawNindDenoiser::lock_sessions(const DenoiseCancel& cancel) {
  bool poisoned = false;
  auto guard = session_mutex_.poll_lock([&] { return cancelled(cancel); }, poisoned);
  // Tested before the empty guard, so a poisoned lock is not reported as a cancellation.
  if (poisoned) return std::unexpected(failure("RawNIND session lock is poisoned"));
  if (!guard) return std::unexpected(MlError::fixed(MlErrorKind::InferenceCancelled));
  return std::move(*guard);
}

// Waits for a run in progress, because run_tiled holds the same mutex to its end. Without sessions
// it answers "cpu" if the CPU is already forced, as that is what the next load will use.
std::string RawNindDenoiser::provider_label() {
  auto guard = session_mutex_.lock();
  if (!guard) return "unknown";
  if (!sessions_) return forced_cpu_.load() ? "cpu" : "unloaded";
  const bool bayer = sessions_->bayer.provider() == SessionProvider::DirectMl;
  const bool linear = sessions_->linear.provider() == SessionProvider::DirectMl;
  if (!bayer && !linear) return "cpu";
  if (bayer && linear) return "directml";
  return "mixed";
}

// The next run finds sessions_ empty and loads the pair again, so unloading frees the sessions
// without closing the object.
void RawNindDenoiser::unload_sessions() {
  auto guard = session_mutex_.lock();
  if (guard) sessions_.reset();
}

void RawNindDenoiser::switch_to_cpu() {
  // The flag is set before the sessions are dropped, so a run that reloads them straight
  // afterwards already picks the CPU.
  forced_cpu_.store(true);
  unload_sessions();
  // Emptied so that results computed before the switch are not served after it. The session mutex
  // has been released by now, so the two locks are not held together.
  if (auto guard = cache_mutex_.lock()) {
    cache_.entries.clear();
    cache_.order.clear();
    cache_.bytes = 0;
  }
  std::cerr << "RawNIND DirectML inference failed; Auto is switching to CPU\n";
}

// Allows a retry only when the run was not cancelled, the variant's session is on DirectML, the
// preference is Auto and the error is a provider failure of inference itself. Errors about shapes,
// sizes or tensors would not carry those text prefixes and are returned as they are.
bool RawNindDenoiser::should_retry_on_cpu(const MlError& error, const DenoiseCancel& cancel, RawNindVariant variant) {
  if (cancelled(cancel)) return false;
  bool directml = false;
  {
    // The provider is read under the lock because another thread may drop the sessions. If that
    // has already happened, the answer is false and the first error stands.
    auto guard = session_mutex_.lock();
    if (!guard || !sessions_) return false;
    const OnnxSession& session = variant == RawNindVariant::Bayer ? sessions_->bayer : sessions_->linear;
    directml = session.provider() == SessionProvider::DirectMl;
  }
  if (!directml || cancelled(cancel) || preference_ != ExecutionProviderPreference::Auto) return false;
  return error.is_provider_failure_starting_with("RawNIND inference:") ||
         error.is_provider_failure_starting_with("RawNIND linear inference:");
}

// The planes lie one after another, each row by row. The session lock is held from the loading
// until the function returns, so runs on one object follow each other.
std::expected<DenoisedRgb, MlError> RawNindDenoiser::run_tiled(RawNindVariant variant, std::span<const float> planes,
                                                               std::uint32_t width, std::uint32_t height,
                                                               const DenoiseCancel& cancel) {
  const VariantSpec& v = spec(variant);
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  const std::uint64_t samples = w * h;
  const auto channels = static_cast<std::uint64_t>(v.channels);
  // With samples below 2^62, four channels times samples still fits in 64 bits, so the size
  // comparison cannot be fooled by wrapping.
  if (w == 0 || h == 0 || samples >= (1ULL << 62) || planes.size() != channels * samples) {
    return std::unexpected(failure(v.dimensions));
  }
  if (cancelled(cancel)) return std::unexpected(cancelled_run());
  const auto scale = static_cast<std::uint64_t>(v.scale);
  const std::uint64_t out_w = w * scale;
  const std::uint64_t out_h = h * scale;
  if (variant == RawNindVariant::Bayer) {
    if (auto refused = rawnind_bayer_limit_failure(width, height)) return std::unexpected(failure(*refused));
  }
  // Holds four floats for each output pixel: three weighted colour sums and the sum of the
  // weights. It is allocated after the Bayer limit has been checked.
  std::vector<float> accumulation(static_cast<std::size_t>(out_w * out_h * 4), 0.0F);

  auto guard = lock_sessions(cancel);
  if (!guard) return std::unexpected(guard.error());
  if (!sessions_) {
    // A CPU switch made by an earlier run overrides the stored preference here.
    auto loaded = load_sessions(forced_cpu_.load() ? ExecutionProviderPreference::Cpu : preference_);
    if (!loaded) return std::unexpected(loaded.error());
    sessions_.emplace(std::move(*loaded));
  }
  const OnnxSession& session = variant == RawNindVariant::Bayer ? sessions_->bayer : sessions_->linear;
  const std::int64_t out_side = static_cast<std::int64_t>(kRawNindTile) * v.scale;
  const std::size_t out_plane = static_cast<std::size_t>(out_side) * static_cast<std::size_t>(out_side);
  const std::string output_name = "output";
  // These buffers are allocated once and overwritten for each tile.
  std::vector<float> tile(static_cast<std::size_t>(channels) * kTilePlane);
  std::vector<std::uint32_t> columns(kRawNindTile);
  std::vector<float> column_weights(kRawNindTile);

  // Neither tile loop has a condition in its header; each breaks at the bottom once a tile reaches
  // the far edge. A picture smaller than one tile therefore still gets exactly one.
  for (std::uint64_t r = 0;; r += kRawNindStride) {
    if (cancelled(cancel)) return std::unexpected(cancelled_run());
    for (std::uint64_t c = 0;; c += kRawNindStride) {
      if (cancelled(cancel)) return std::unexpected(cancelled_run());
      for (std::uint32_t j = 0; j < kRawNindTile; ++j) {
        // Column positions and weights are the same for all rows and planes of a tile, so they are
        // worked out once per tile.
        columns[j] = rawnind_reflect(c + j, width);
        column_weights[j] = rawnind_ramp(j, c, w);
      }
      for (std::uint64_t p = 0; p < channels; ++p) {
        const float* plane = planes.data() + p * samples;
        float* into = tile.data() + p * kTilePlane;
        for (std::uint32_t i = 0; i < kRawNindTile; ++i) {
          const float* source = plane + rawnind_reflect(r + i, height) * w;
          float* target = into + static_cast<std::size_t>(i) * kRawNindTile;
          // Only columns are tested here; the row was already reflected when source was chosen, so
          // the fast copy also works for tiles that run past the bottom.
          if (c + kRawNindTile <= w) {
            std::copy_n(source + c, kRawNindTile, target);  // inside the plane: no reflection
            continue;
          }
          for (std::uint32_t j = 0; j < kRawNindTile; ++j) target[j] = source[columns[j]];
        }
      }
      const TensorInput input = TensorInput::floats("input", {1, v.channels, kRawNindTile, kRawNindTile}, tile);
      auto outputs = session.run(std::span<const TensorInput>(&input, 1),
                                 std::span<const std::string>(&output_name, 1), v.texts);
      if (!outputs) return std::unexpected(outputs.error());
      const Tensor& out = outputs->front();
      const std::vector<float>* values = out.floats();
      if (values == nullptr) {
        return std::unexpected(failure(variant == RawNindVariant::Bayer
                                           ? "RawNIND output: the output is not 32-bit floats"
                                           : "RawNIND linear output: the output is not 32-bit floats"));
      }
      if (out.shape != std::vector<std::int64_t>{1, 3, out_side, out_side} || values->size() != 3 * out_plane) {
        return std::unexpected(failure(v.shape));
      }
      // Samples the tile gained by reflection are dropped: only rows and columns inside the
      // picture are added to the sums.
      const std::uint64_t rows = std::min<std::uint64_t>(h - r, kRawNindTile);
      const std::uint64_t cols = std::min<std::uint64_t>(w - c, kRawNindTile);
      for (std::uint64_t i = 0; i < rows; ++i) {
        const float row_weight = rawnind_ramp(static_cast<std::uint32_t>(i), r, h);
        for (std::uint64_t j = 0; j < cols; ++j) {
          // The weight belongs to the input sample, so the 2 by 2 output pixels of a Bayer sample
          // share it.
          const float weight = row_weight * column_weights[j];
          for (std::uint64_t dy = 0; dy < scale; ++dy) {
            for (std::uint64_t dx = 0; dx < scale; ++dx) {
              // y and x are positions in the whole picture, while at counts from the tile's own
              // corner. In a Bayer tile at r = 0, sample row 1 with dy = 1 lands on output row 3.
              const std::uint64_t y = (r + i) * scale + dy;
              const std::uint64_t x = (c + j) * scale + dx;
              float* pixel = accumulation.data() + (y * out_w + x) * 4;
              const std::size_t at = static_cast<std::size_t>((i * scale + dy) * out_side + j * scale + dx);
              // The model returns separate colour planes and the sums are interleaved, so k steps
              // by out_plane on one side and by 1 on the other.
              for (std::size_t k = 0; k < 3; ++k) pixel[k] += weight * (*values)[k * out_plane + at];
              pixel[3] += weight;
            }
          }
        }
      }
      if (c + kRawNindTile >= w) break;
    }
    if (r + kRawNindTile >= h) break;
  }

  auto rgb = resolve_tile_accumulation(std::move(accumulation), cancel);
  if (!rgb) return std::unexpected(rgb.error());
  // The level is matched on the blended picture, so one gain applies everywhere and tiles cannot
  // differ in brightness through it.
  match_mean_level(*rgb, planes);
  return DenoisedRgb{static_cast<std::uint32_t>(out_w), static_cast<std::uint32_t>(out_h), std::move(*rgb)};
}

std::expected<DenoisedRgb, MlError> RawNindDenoiser::run_bayer_tiled(std::span<const float> planes,
                                                                     std::uint32_t width, std::uint32_t height,
                                                                     const DenoiseCancel& cancel) {
  return run_tiled(RawNindVariant::Bayer, planes, width, height, cancel);
}

std::expected<DenoisedRgb, MlError> RawNindDenoiser::run_linear_tiled(std::span<const float> planes,
                                                                      std::uint32_t width, std::uint32_t height,
                                                                      const DenoiseCancel& cancel) {
  return run_tiled(RawNindVariant::Linear, planes, width, height, cancel);
}

std::expected<DenoisedRgb, MlError> RawNindDenoiser::run_bayer_with_fallback(std::span<const float> planes,
                                                                             std::uint32_t width,
                                                                             std::uint32_t height,
                                                                             const DenoiseCancel& cancel) {
  // The first run has released the session lock when it returns, which switch_to_cpu needs in
  // order to unload. The retry starts again from the first tile, and its error, if there is one,
  // is final.
  auto first = run_bayer_tiled(planes, width, height, cancel);
  if (first || !should_retry_on_cpu(first.error(), cancel, RawNindVariant::Bayer)) return first;
  switch_to_cpu();
  return run_bayer_tiled(planes, width, height, cancel);
}

std::expected<DenoisedRgb, MlError> RawNindDenoiser::run_linear_with_fallback(std::span<const float> planes,
                                                                              std::uint32_t width,
                                                                              std::uint32_t height,
                                                                              const DenoiseCancel& cancel) {
  auto first = run_linear_tiled(planes, width, height, cancel);
  // The variant is passed on because the two sessions may use different providers, and only the
  // one that ran matters here.
  if (first || !should_retry_on_cpu(first.error(), cancel, RawNindVariant::Linear)) return first;
  switch_to_cpu();
  return run_linear_tiled(planes, width, height, cancel);
}

}  // namespace ambrisa::ml

#pragma once

// The RAW denoiser (RawNIND): two ONNX graphs of the raw denoise pack, a
// Bayer variant (four half-resolution planes of the 2 x 2 mosaic in, camera
// RGB at full sensor resolution out) and a linear variant (three planes of
// linear RGB in and out). The engine owns both sessions behind one lock,
// runs a whole image as overlapping 512 x 512 tiles blended with linear
// ramps, matches the output's mean level to the input's, and switches itself
// to the CPU for good when a DirectML run fails under the "auto" preference.
// Every call blocks; several threads may share one engine (one inference at
// a time).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/execution_provider.hpp"
#include "ambrisa/ml/face_lock.hpp"
#include "ambrisa/ml/session.hpp"

namespace ambrisa::ml {

enum class RawNindVariant { Bayer, Linear };

// models/rawdenoise-nind/model_bayer.onnx and model_linear.onnx under the runtime root.
struct RawNindModelPaths {
  std::filesystem::path bayer_model;
  std::filesystem::path linear_model;
};
RawNindModelPaths rawnind_model_paths(const std::filesystem::path& runtime_root);

// Camera RGB, three values per pixel, row by row.
struct DenoisedRgb {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> rgb;
};

// The token a caller raises to give up; empty never cancels.
using DenoiseCancel = std::shared_ptr<const std::atomic<bool>>;

inline constexpr std::uint32_t kRawNindTile = 512;
inline constexpr std::uint32_t kRawNindStride = 448;

// reflect(x, n): positions past the last index mirror about it without
// repeating it; with n = 1 every position reads index 0.
std::uint32_t rawnind_reflect(std::uint64_t x, std::uint32_t n);

// The blending weight factor of index k (0..511) of a tile starting at
// `start` on a side of `side` samples: (k + 1) / 65 over the first 64 unless
// the tile starts at 0, times (512 - k) / 65 over the last 64 when another
// tile follows.
float rawnind_ramp(std::uint32_t k, std::uint64_t start, std::uint64_t side);

// Four floats per pixel (weighted red, green, blue, weight) to packed RGB;
// every weight must be positive and finite.
std::expected<std::vector<float>, MlError> resolve_tile_accumulation(std::vector<float> accumulation,
                                                                     const DenoiseCancel& cancel);

// Rescales `rgb` so that its mean equals the planes' (the gain's magnitude
// kept within 1e-12..1e6), then clamps it to non-negative values; left as it
// is when either mean is not finite or the output's is 1e-6 or less.
void match_mean_level(std::vector<float>& rgb, std::span<const float> planes);

// The Bayer run's limits on width x height half-resolution quads: at most
// 25,000,000 of them, and 16 bytes for each of the 2W x 2H output pixels
// plus 16 for each quad within 1 GiB. The refusal's text, or nothing.
std::optional<std::string> rawnind_bayer_limit_failure(std::uint32_t width, std::uint32_t height);

class RawNindDenoiser {
 public:
  // Both sessions loaded under `preference` (both files must exist). The
  // ONNX Runtime library must have been resolved first.
  static std::expected<std::shared_ptr<RawNindDenoiser>, MlError> open(const RawNindModelPaths& paths,
                                                                        ExecutionProviderPreference preference,
                                                                        bool cache);
  // The preference read from AMBRISA_ONNX_EXECUTION_PROVIDER.
  static std::expected<std::shared_ptr<RawNindDenoiser>, MlError> open(const RawNindModelPaths& paths, bool cache);

  // "unloaded", "cpu", "directml", "mixed" or "unknown" (lock poisoned).
  std::string provider_label();
  void unload_sessions();
  // Forced to the CPU for good: sessions dropped, result cache emptied, one line on standard error.
  void switch_to_cpu();
  bool forced_cpu() const { return forced_cpu_.load(); }
  bool should_retry_on_cpu(const MlError& failure, const DenoiseCancel& cancel, RawNindVariant variant);

  // One tiled run with the current sessions (loaded again when absent). The
  // Bayer planes are 4 x width x height values, the linear 3 x width x height.
  std::expected<DenoisedRgb, MlError> run_bayer_tiled(std::span<const float> planes, std::uint32_t width,
                                                      std::uint32_t height, const DenoiseCancel& cancel);
  std::expected<DenoisedRgb, MlError> run_linear_tiled(std::span<const float> planes, std::uint32_t width,
                                                       std::uint32_t height, const DenoiseCancel& cancel);
  // The tiled run, once more on the CPU after a DirectML inference failure under "auto".
  std::expected<DenoisedRgb, MlError> run_bayer_with_fallback(std::span<const float> planes, std::uint32_t width,
                                                              std::uint32_t height, const DenoiseCancel& cancel);
  std::expected<DenoisedRgb, MlError> run_linear_with_fallback(std::span<const float> planes, std::uint32_t width,
                                                               std::uint32_t height, const DenoiseCancel& cancel);

  // Cached results of the denoise operation, least recently used first in
  // `order`; emptied by the switch to the CPU.
  struct CachedResult {
    std::vector<float> rgb;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool linear_model = false;
  };
  struct ResultCache {
    std::map<std::string, CachedResult> entries;  // by 32-byte key
    std::list<std::string> order;
    std::uint64_t bytes = 0;
  };
  PoisonableMutex& cache_lock() { return cache_mutex_; }
  ResultCache& cache() { return cache_; }
  bool cache_enabled() const { return cache_enabled_; }

 private:
  struct Sessions {
    OnnxSession bayer;
    OnnxSession linear;
  };
  RawNindDenoiser(RawNindModelPaths paths, ExecutionProviderPreference preference, bool cache)
      : paths_(std::move(paths)), preference_(preference), cache_enabled_(cache) {}
  std::expected<Sessions, MlError> load_sessions(ExecutionProviderPreference preference) const;
  std::expected<PoisonableMutex::Guard, MlError> lock_sessions(const DenoiseCancel& cancel);
  std::expected<DenoisedRgb, MlError> run_tiled(RawNindVariant variant, std::span<const float> planes,
                                                std::uint32_t width, std::uint32_t height,
                                                const DenoiseCancel& cancel);

  RawNindModelPaths paths_;
  ExecutionProviderPreference preference_;
  bool cache_enabled_;
  std::atomic<bool> forced_cpu_{false};
  PoisonableMutex session_mutex_;
  std::optional<Sessions> sessions_;
  PoisonableMutex cache_mutex_;
  ResultCache cache_;
};

}  // namespace ambrisa::ml

#pragma once

// The LaMa inpainting model's sessions and its one-tile inference: the
// DirectML-adapted graph resolved from the model folder's manifest, the
// session opened on DirectML or the CPU by the provider mode (with the Auto
// fallback lines on standard error), the engine loaded once with its
// preference, and the two 512 x 512 input tensors run through the session
// with the output's name and shape checked; a tile that fails on DirectML is
// run again on a CPU session of the shipped graph. The tiling and canvas
// expansion belong to the pipeline above.
//
// Blocking; ONNX Runtime must be resolved before sessions are opened.

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/execution_provider.hpp"
#include "ambrisa/ml/face_lock.hpp"
#include "ambrisa/ml/session.hpp"

namespace ambrisa::ml {

inline constexpr std::size_t kLamaTileSide = 512;
inline constexpr std::size_t kLamaImageValues = 3 * kLamaTileSide * kLamaTileSide;  // 786,432
inline constexpr std::size_t kLamaMaskValues = kLamaTileSide * kLamaTileSide;       // 262,144

struct LamaSessionSettings {
  std::filesystem::path runtime_library;  // the ONNX Runtime library in use
  std::filesystem::path model;            // models/generation/ambrisa-inpaint-v1/model.onnx
  // The shipped graph's pinned SHA-256, which an adapted graph's manifest must name.
  std::string pinned_model_sha256;
};

struct LamaSession {
  OnnxSession session;
  bool on_directml = false;
};

// The DirectML-adapted graph that manifest.json beside `model` declares:
// nothing without a manifest or without "directmlModel"; otherwise its hash,
// the shipped graph's hash and the transform version must be there and match
// ("DirectML LaMa model hash is missing from the manifest", "DirectML LaMa
// model provenance does not match the pinned graph patch", "DirectML LaMa
// model SHA-256 does not match the manifest").
std::expected<std::optional<std::filesystem::path>, MlError> resolve_lama_directml_graph(
    const std::filesystem::path& model, const std::string& pinned_model_sha256);

// 4 intra-op and 1 inter-op threads; DirectML on adapter 0 when asked.
std::expected<OnnxSession, MlError> create_lama_session(const std::filesystem::path& graph, bool directml);

// The session by provider mode: the shipped graph on the CPU when `force_cpu`
// or Cpu; DirectML only with the DirectML runtime in use and an adapted
// graph; Auto falls back to the CPU with a line. Then the names "image",
// "mask" and "output" are checked.
std::expected<LamaSession, MlError> open_lama_session(const LamaSessionSettings& settings,
                                                      ExecutionProviderPreference mode, bool force_cpu);

class LamaEngine {
 public:
  // "LaMa model is unavailable: {path}" before ONNX Runtime is touched; then
  // the runtime, the preference (AMBRISA_ONNX_EXECUTION_PROVIDER: auto, cpu or
  // directml) and the session.
  static std::expected<std::shared_ptr<LamaEngine>, MlError> load(const LamaSessionSettings& settings);

  ExecutionProviderPreference preference() const { return preference_; }
  bool runs_on_directml() const { return runs_on_directml_.load(); }
  // Set once a tile failed on DirectML: every later session is the CPU one.
  bool cpu_forced() const { return cpu_forced_.load(); }

  // One tile under the engine's lock ("LaMa session lock is poisoned"), with
  // infer_lama_tile's CPU retry.
  std::expected<std::vector<float>, MlError> inpaint_tile(std::span<const float> image, std::span<const float> mask);

 private:
  LamaEngine(LamaSessionSettings settings, ExecutionProviderPreference preference, LamaSession session)
      : settings_(std::move(settings)), preference_(preference), runs_on_directml_(session.on_directml),
        session_(std::move(session)) {}

  LamaSessionSettings settings_;
  PoisonableMutex mutex_;
  ExecutionProviderPreference preference_;
  std::atomic<bool> runs_on_directml_ = false;
  std::atomic<bool> cpu_forced_ = false;
  std::optional<LamaSession> session_;
};

// The tile's input tensors: image [1, 3, 512, 512] (values 0..1) and mask
// [1, 1, 512, 512] (1 fills, 0 keeps). Other lengths are refused with
// "failed to create LaMa image tensor: {}" or the mask's text.
struct LamaTensors {
  std::vector<float> image;
  std::vector<float> mask;
};
std::expected<LamaTensors, MlError> create_lama_tensors(std::span<const float> image, std::span<const float> mask);

// Runs "image" then "mask"; the output named "output" must be exactly
// [1, 3, 512, 512] ("LaMa returned no output", "invalid LaMa output: {}",
// "LaMa output shape is invalid"). The values are on the 8-bit scale.
std::expected<std::vector<float>, MlError> run_lama_inference(const OnnxSession& session, const LamaTensors& tensors);

// One tile on `session`. When the session is on DirectML and the tile fails,
// writes "LaMa DirectML inference failed; retrying tile on CPU: {}" (the
// failure's text) to standard error, replaces `session` with the shipped
// graph on the CPU (open_lama_session with Cpu and force-CPU) and runs the
// tile there; a failure to open that session or of the second run is the
// result. `session` stays on the CPU for the tiles after it.
std::expected<std::vector<float>, MlError> infer_lama_tile(LamaSession& session, const LamaSessionSettings& settings,
                                                           const LamaTensors& tensors);

}  // namespace ambrisa::ml

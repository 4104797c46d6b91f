#pragma once

// The SD 1.5 inpainting profile (models/generation/ambrisa-sd15-inpaint-v1)
// opened for one generation run: every pinned file checked, the deterministic
// VAE encoder graph prepared, ONNX Runtime loaded, the rule that the FP16
// U-Net runs only through DirectML, the CLIP tokenizer and the four sessions
// (text encoder on the CPU; VAE encoder, VAE decoder and U-Net on DirectML).
//
// Blocking: runs on a blocking worker thread; the cancellation token is
// polled between steps and between the 1 MiB pieces of every file hash.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ambrisa/ml/clip_tokenizer.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/face_lock.hpp"
#include "ambrisa/ml/model_packs.hpp"
#include "ambrisa/ml/session.hpp"
#include "ambrisa/platform/process.hpp"

namespace ambrisa::ml {

inline constexpr std::string_view kSd15DirectMlDeviceVariable = "AMBRISA_ONNX_DIRECTML_DEVICE_ID";

// The DirectML adapter of the SD 1.5 sessions: the variable's value when set
// (a signed 32-bit integer that is not negative, else "AMBRISA_ONNX_DIRECTML_
// DEVICE_ID must be a non-negative integer"), else adapter 0, the runtime's
// default. `raw` is the variable's value, absent when unset.
std::expected<int, MlError> parse_sd15_directml_device(std::optional<std::string_view> raw);

// One session of the profile: 2 intra-op and 1 inter-op threads; with
// DirectML its provider on the configured adapter (a registration failure is
// an error), without it the CPU memory arena and the memory pattern off.
// Texts: "cannot create SD 1.5 session: {}", "cannot configure SD 1.5
// session: {}", "SD 1.5 DirectML provider: {}", "SD 1.5 CPU provider: {}",
// "SD 1.5 CPU memory pattern: {}", "cannot load SD 1.5 model: {}".
std::expected<OnnxSession, MlError> create_sd15_session(const std::filesystem::path& graph, bool directml);

// The four sessions, in this order.
struct Sd15GraphSessions {
  OnnxSession text_encoder;  // text_encoder/model.onnx, CPU
  OnnxSession vae_encoder;   // vae_encoder/model_ambrisa_deterministic.onnx, DirectML
  OnnxSession vae_decoder;   // vae_decoder/model.onnx, DirectML
  OnnxSession unet;          // unet/model.onnx, DirectML
};

// The SD 1.5 session set of one generation run. The sessions are used only
// while `lock` is held (lock_sd15_sessions); the tokenizer is read-only.
struct Sd15InpaintSessions {
  Sd15InpaintSessions(ClipTokenizer tokenizer_, Sd15GraphSessions sessions_)
      : tokenizer(std::move(tokenizer_)), sessions(std::move(sessions_)) {}

  ClipTokenizer tokenizer;
  PoisonableMutex lock;
  Sd15GraphSessions sessions;
  // The text encoder on the CPU and the image graphs on DirectML: the
  // pipeline reports the provider "mixed".
  bool mixed = true;
  // Both guidance halves in one U-Net batch while set; the pipeline clears it
  // (an exchange) after a batched failure and runs the halves one by one.
  std::atomic<bool> batched_guidance{true};
};

// "SD 1.5 session lock is poisoned".
MlError sd15_session_lock_poisoned();
// The set's lock held, or sd15_session_lock_poisoned() (the lock released).
std::expected<PoisonableMutex::Guard, MlError> lock_sd15_sessions(Sd15InpaintSessions& set);

// Builds one session of the profile (create_sd15_session in the program).
using Sd15SessionBuilder = std::function<std::expected<OnnxSession, MlError>(const std::filesystem::path& graph,
                                                                             bool directml)>;
// Derives vae_encoder/model_ambrisa_deterministic.onnx in the profile folder
// (or finds it current) and gives its SHA-256.
using Sd15VaePreparation =
    std::function<std::expected<std::string, MlError>(const std::filesystem::path& profile_folder,
                                                      const platform::CancellationToken& token)>;

// What the open needs beside its three arguments: the pins, the preparation
// of the derived VAE graph and the session builder.
struct Sd15OpenSteps {
  const ModelPackCatalogue* catalogue = &ModelPackCatalogue::shipped();
  // Empty: this build cannot derive the graph, and the open fails with
  // "deterministic SD 1.5 VAE graph preparation is not available in this build".
  Sd15VaePreparation prepare_vae;
  Sd15SessionBuilder build_session = create_sd15_session;
};

// tokenizer/vocab.json, tokenizer/merges.txt and tokenizer/tokenizer_config.json
// checked against their pins (the settings file is never read), then the
// tokenizer built from the first two.
std::expected<ClipTokenizer, MlError> open_sd15_clip_tokenizer(const std::filesystem::path& profile_folder,
                                                               const ModelPackCatalogue& catalogue,
                                                               const platform::CancellationToken& token);

// The four sessions, a cancel check before each and one after the last; a
// failure drops the sessions already made.
std::expected<Sd15GraphSessions, MlError> create_sd15_graph_sessions(const std::filesystem::path& profile_folder,
                                                                     const platform::CancellationToken& token,
                                                                     const Sd15SessionBuilder& build = create_sd15_session);

// The whole open, in order: cancel check; the pins of the four graphs' source
// files and the scheduler settings; cancel check; the derived VAE graph; ONNX
// Runtime for `runtime_library`; cancel check; the provider rule
// (sd15_execution_provider: "directml" passes, "cpu" fails, "auto" needs the
// library in the "onnxruntime-directml" folder); the tokenizer; the sessions.
// A cancelled token ends it with "SD 1.5 model startup cancelled".
std::expected<std::unique_ptr<Sd15InpaintSessions>, MlError> open_sd15_inpaint_sessions(
    const std::filesystem::path& runtime_library, const std::filesystem::path& profile_folder,
    const platform::CancellationToken& token, const Sd15OpenSteps& steps = {});

}  // namespace ambrisa::ml

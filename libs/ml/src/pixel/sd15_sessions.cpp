/*
 * Opens everything SD 1.5 inpainting needs and returns it as one object holding a tokenizer and
 * four graph sessions. The opening runs as a fixed chain: verify the graph files, prepare the VAE
 * graph, resolve the runtime, check the provider, build the tokenizer, then create the sessions.
 * The first error ends the chain and is passed on unchanged. Cancellation is polled between
 * stages, because several of them are given no token and cannot be interrupted from here.
 */
#include "ambrisa/ml/sd15_sessions.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/ml/sd15_artifacts.hpp"
#include "ambrisa/platform/environment.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

MlError failure(std::string_view text) { return MlError::message(std::string(text)); }

std::expected<void, MlError> cancel_check(const platform::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(failure(kSd15StartupCancelled));
  return {};
}

// The files the open checks before anything is derived or loaded.
constexpr std::array<std::string_view, 5> kGraphFiles = {
    "text_encoder/model.onnx", "vae_encoder/model.onnx", "vae_decoder/model.onnx", "unet/model.onnx",
    "scheduler/scheduler_config.json"};
// Kept apart from kGraphFiles so that these are hashed just before the tokenizer is built. The
// config file is verified too, although only the vocabulary and merges are passed to the builder.
constexpr std::array<std::string_view, 3> kTokenizerFiles = {"tokenizer/vocab.json", "tokenizer/merges.txt",
                                                             "tokenizer/tokenizer_config.json"};

struct GraphStep {
  std::string_view file;
  bool directml;
};
// The order is a contract: create_sd15_graph_sessions moves the results by index into
// Sd15GraphSessions. The deterministic encoder name is not in kGraphFiles, which pins the plain
// vae_encoder/model.onnx instead. Only the text encoder runs without DirectML.
constexpr std::array<GraphStep, 4> kSessionSteps = {{{"text_encoder/model.onnx", false},
                                                     {"vae_encoder/model_ambrisa_deterministic.onnx", true},
                                                     {"vae_decoder/model.onnx", true},
                                                     {"unet/model.onnx", true}}};

}  // namespace

// An unset variable selects device 0, but a variable that is set must be a complete non-negative
// number. "3" and "+3" both give 3, while "", "+", "3x" and "-1" are errors.
std::expected<int, MlError> parse_sd15_directml_device(std::optional<std::string_view> raw) {
  if (!raw) return 0;
  std::string_view text = *raw;
  // from_chars does not accept a leading plus sign, so one is stripped first.
  if (text.starts_with('+')) text.remove_prefix(1);
  int device = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), device);
  // Comparing end with the end of the text rejects trailing characters, and the error code catches
  // values too large for int.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || device < 0) {
    return std::unexpected(failure("AMBRISA_ONNX_DIRECTML_DEVICE_ID must be a non-negative integer"));
  }
  return device;
}

std::expected<OnnxSession, MlError> create_sd15_session(const fs::path& graph, bool directml) {
  SessionSettings settings{2, 1, directml};
  if (directml) {
    // Read only for DirectML sessions, so a malformed device id cannot fail a CPU session.
    const auto raw = platform::env(kSd15DirectMlDeviceVariable);
    auto device = parse_sd15_directml_device(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
    if (!device) return std::unexpected(device.error());
    settings.directml_device = *device;
  } else {
    settings.cpu_memory_arena = false;
    settings.memory_pattern = false;
  }
  // These texts are matched by position, so their order must follow the fields of SessionTexts.
  const SessionTexts texts{"cannot create SD 1.5 session: {}", "cannot configure SD 1.5 session: {}",
                           "cannot configure SD 1.5 session: {}", "SD 1.5 DirectML provider: {}",
                           "cannot load SD 1.5 model: {}",        "SD 1.5 CPU provider: {}",
                           "SD 1.5 CPU memory pattern: {}"};
  return create_onnx_session(graph, settings, texts);
}

MlError sd15_session_lock_poisoned() { return failure("SD 1.5 session lock is poisoned"); }

// An empty optional from the mutex is turned into the poisoned-lock error; otherwise ownership of
// the guard moves to the caller.
std::expected<PoisonableMutex::Guard, MlError> lock_sd15_sessions(Sd15InpaintSessions& set) {
  std::optional<PoisonableMutex::Guard> guard = set.lock.lock();
  if (!guard) return std::unexpected(sd15_session_lock_poisoned());
  return std::move(*guard);
}

std::expected<ClipTokenizer, MlError> open_sd15_clip_tokenizer(const fs::path& profile_folder,
                                                               const ModelPackCatalogue& catalogue,
                                                               const platform::CancellationToken& token) {
  if (auto ok = verify_sd15_files(profile_folder, catalogue, kTokenizerFiles, token); !ok) {
    return std::unexpected(ok.error());
  }
  // Catches a cancellation that arrived after the last hash, before the vocabulary is parsed.
  if (auto ok = cancel_check(token); !ok) return std::unexpected(ok.error());
  return build_clip_tokenizer(profile_folder / "tokenizer" / "vocab.json",
                              profile_folder / "tokenizer" / "merges.txt");
}

// The builder is passed in, so this function only fixes the order, the provider flag and the
// polling. If a step fails, the sessions already made are destroyed with the vector.
std::expected<Sd15GraphSessions, MlError> create_sd15_graph_sessions(const fs::path& profile_folder,
                                                                     const platform::CancellationToken& token,
                                                                     const Sd15SessionBuilder& build) {
  std::vector<OnnxSession> made;
  made.reserve(kSessionSteps.size());
  for (const GraphStep& step : kSessionSteps) {
    // A builder receives no token, so a cancellation during one build takes effect only before the
    // next.
    if (auto ok = cancel_check(token); !ok) return std::unexpected(ok.error());
    auto session = build(catalogue_path(profile_folder, step.file), step.directml);
    if (!session) return std::unexpected(session.error());
    made.push_back(std::move(*session));
  }
  // Covers a cancellation during the last build, which the loop would not see.
  if (auto ok = cancel_check(token); !ok) return std::unexpected(ok.error());
  return Sd15GraphSessions{std::move(made[0]), std::move(made[1]), std::move(made[2]), std::move(made[3])};
}

std::expected<std::unique_ptr<Sd15InpaintSessions>, MlError> open_sd15_inpaint_sessions(
    const fs::path& runtime_library, const fs::path& profile_folder, const platform::CancellationToken& token,
    const Sd15OpenSteps& steps) {
  if (auto ok = cancel_check(token); !ok) return std::unexpected(ok.error());
  // The catalogue pointer is dereferenced without a check, so callers must set it.
  if (auto ok = verify_sd15_files(profile_folder, *steps.catalogue, kGraphFiles, token); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = cancel_check(token); !ok) return std::unexpected(ok.error());
  // An empty prepare_vae is reported only after hashing, so a missing or altered model file is
  // named first.
  if (!steps.prepare_vae) {
    return std::unexpected(failure("deterministic SD 1.5 VAE graph preparation is not available in this build"));
  }
  // Runs after the hashes match, so the preparation starts from verified graphs, and before the
  // sessions, which load the deterministic encoder.
  if (auto prepared = steps.prepare_vae(profile_folder, token); !prepared) {
    return std::unexpected(prepared.error());
  }
  if (auto loaded = resolve_onnx_execution_provider(runtime_library); !loaded) {
    return std::unexpected(loaded.error());
  }
  if (auto ok = cancel_check(token); !ok) return std::unexpected(ok.error());
  // An unsuitable provider is refused here, before time is spent on the tokenizer and the
  // sessions.
  if (auto ok = check_sd15_provider(sd15_execution_provider(), runtime_library); !ok) {
    return std::unexpected(ok.error());
  }
  auto tokenizer = open_sd15_clip_tokenizer(profile_folder, *steps.catalogue, token);
  if (!tokenizer) return std::unexpected(tokenizer.error());
  auto sessions = create_sd15_graph_sessions(profile_folder, token, steps.build_session);
  if (!sessions) return std::unexpected(sessions.error());
  return std::make_unique<Sd15InpaintSessions>(std::move(*tokenizer), std::move(*sessions));
}

}  // namespace ambrisa::ml

/*
 * Fills masked image tiles with a LaMa ONNX session and moves from DirectML to the CPU where the
 * preference allows it. Loading opens a session on the graph that suits the provider and checks
 * its input and output names; the engine then keeps that session behind a mutex. A tile is copied
 * into tensors before the lock is taken, run, and repeated once on a CPU session if DirectML
 * failed. The DirectML graph is a separate file, accepted only when the manifest beside the model
 * agrees with the pinned hash, the transform name and the file's own SHA-256.
 */
#include "ambrisa/ml/lama_inpainting.hpp"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ambrisa/ml/model_packs.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

MlError failure(std::string text) { return MlError::message(std::move(text)); }

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

void error_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Passes a failure to open through unchanged, and otherwise wraps the session only once the graph
// has the three names that run_lama_inference binds. on_directml is recorded here because the
// later CPU retry depends on it.
std::expected<LamaSession, MlError> checked(std::expected<OnnxSession, MlError> session, bool on_directml) {
  if (!session) return std::unexpected(session.error());
  const GraphNameCheck names[] = {{GraphSide::Input, "image", "LaMa graph is missing {} input"},
                                  {GraphSide::Input, "mask", "LaMa graph is missing {} input"},
                                  {GraphSide::Output, "output", "LaMa graph is missing output"}};
  if (auto ok = check_graph_names(*session, names); !ok) return std::unexpected(ok.error());
  return LamaSession{std::move(*session), on_directml};
}

// A missing key and a value that is not a string both give an empty string, so callers handle them
// as one case without an exception.
std::string manifest_string(const nlohmann::json& manifest, const char* key) {
  const auto found = manifest.find(key);
  return found != manifest.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// There are three outcomes: an empty optional when no adapted graph is offered, an error when the
// manifest is unusable or a check fails, and a path once the hash agrees. open_lama_session relies
// on the difference between the first two.
std::expected<std::optional<fs::path>, MlError> resolve_lama_directml_graph(const fs::path& model,
                                                                           const std::string& pinned_model_sha256) {
  const fs::path manifest_path = model.parent_path() / "manifest.json";
  if (!is_regular(manifest_path)) return std::optional<fs::path>();
  std::ifstream in(manifest_path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has failbit set without eofbit and stops here, before its
  // empty text would reach the parser and look like bad JSON.
  if (!in.good() && !in.eof()) {
    return std::unexpected(failure("cannot read the LaMa manifest: " + manifest_path.string()));
  }
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(failure(std::string("invalid LaMa manifest: ") + e.what()));
  }
  if (!manifest.is_object()) return std::unexpected(failure("invalid LaMa manifest: not a JSON object"));
  const auto adapted = manifest.find("directmlModel");
  // A null entry counts the same as an absent one: the pack has no adapted graph, which is not an
  // error.
  if (adapted == manifest.end() || adapted->is_null()) return std::optional<fs::path>();
  if (!adapted->is_string() || adapted->get<std::string>().empty()) {
    return std::unexpected(failure("invalid LaMa manifest: directmlModel is not a file name"));
  }
  const std::string adapted_sha256 = manifest_string(manifest, "directmlModelSha256");
  if (adapted_sha256.empty()) return std::unexpected(failure("DirectML LaMa model hash is missing from the manifest"));
  // The manifest must name both the pinned source model and the expected transform, so a graph
  // recorded as made from another model is refused even if its own file hash is right.
  if (manifest_string(manifest, "modelSha256") != pinned_model_sha256 ||
      manifest_string(manifest, "directmlTransformVersion") != kLamaDirectMlTransform) {
    return std::unexpected(failure("DirectML LaMa model provenance does not match the pinned graph patch"));
  }
  // The adapted graph lies beside the shipped one; a name that leaves the folder is refused.
  const fs::path name(adapted->get<std::string>());
  // has_parent_path catches names such as "sub/x.onnx" and "../x.onnx"; the two dot names have no
  // parent path and need their own test.
  if (name.has_parent_path() || name == "." || name == "..") {
    return std::unexpected(failure("invalid LaMa manifest: directmlModel is not a file name"));
  }
  const fs::path graph = model.parent_path() / name;
  auto digest = platform::sha256_file(graph);
  // A file that cannot be hashed, for instance because it is missing, gives the same error as a
  // wrong digest.
  if (!digest || digest->sha256 != adapted_sha256) {
    return std::unexpected(failure("DirectML LaMa model SHA-256 does not match the manifest"));
  }
  return std::optional<fs::path>(graph);
}

// The flag does not choose the file: the caller must pair false with the shipped model and true
// with the adapted graph.
std::expected<OnnxSession, MlError> create_lama_session(const fs::path& graph, bool directml) {
  const SessionTexts texts{"failed to create LaMa session: {}", "failed to configure LaMa session: {}",
                           "failed to configure LaMa session: {}", "LaMa DirectML provider: {}",
                           "failed to load LaMa model: {}"};
  return create_onnx_session(graph, SessionSettings{4, 1, directml}, texts);
}

// With force_cpu or the Cpu preference the manifest is not read at all. Under DirectMl each
// obstacle becomes an error, while other preferences fall back to the CPU session.
std::expected<LamaSession, MlError> open_lama_session(const LamaSessionSettings& settings,
                                                      ExecutionProviderPreference mode, bool force_cpu) {
  const bool directml_runtime = is_directml_runtime_library(settings.runtime_library);
  const auto cpu = [&] { return checked(create_lama_session(settings.model, false), false); };
  if (force_cpu || mode == ExecutionProviderPreference::Cpu) return cpu();
  // This comes before the runtime test, so a broken manifest is reported even when the loaded
  // runtime has no DirectML.
  auto adapted = resolve_lama_directml_graph(settings.model, settings.pinned_model_sha256);
  if (!adapted) {
    if (mode == ExecutionProviderPreference::DirectMl) return std::unexpected(adapted.error());
    error_line("LaMa DirectML graph verification failed; using CPU: " + adapted.error().message());
    return cpu();
  }
  if (mode == ExecutionProviderPreference::DirectMl) {
    if (!directml_runtime) {
      return std::unexpected(failure("DirectML was selected, but the DirectML ONNX Runtime is not loaded"));
    }
    // The expected holds a value by now: *adapted is the optional and **adapted the path inside
    // it.
    if (!*adapted) {
      return std::unexpected(
          failure("DirectML LaMa graph is not prepared; use CPU or prepare the generation model pack"));
    }
    return checked(create_lama_session(**adapted, true), true);
  }
  if (directml_runtime && *adapted) {
    auto on_directml = create_lama_session(**adapted, true);
    // Only a failure to create the session leads to the CPU here; a created session whose graph
    // lacks a name is returned as an error by checked.
    if (on_directml) return checked(std::move(on_directml), true);
    error_line("LaMa DirectML session failed; falling back to CPU: " + on_directml.error().message());
  }
  return cpu();
}

// The session is opened at load, so a bad model shows up here and not at the first tile. The
// settings and preference are kept because inpaint_tile may have to open a session again.
std::expected<std::shared_ptr<LamaEngine>, MlError> LamaEngine::load(const LamaSessionSettings& settings) {
  std::error_code error;
  if (!fs::exists(settings.model, error)) {
    return std::unexpected(failure("LaMa model is unavailable: " + settings.model.string()));
  }
  if (auto loaded = resolve_onnx_execution_provider(settings.runtime_library); !loaded) {
    return std::unexpected(loaded.error());
  }
  auto preference = matting_preference_from_env();
  if (!preference) return std::unexpected(preference.error());
  auto session = open_lama_session(settings, *preference, false);
  if (!session) return std::unexpected(session.error());
  return std::shared_ptr<LamaEngine>(new LamaEngine(settings, *preference, std::move(*session)));
}

std::expected<std::vector<float>, MlError> LamaEngine::inpaint_tile(std::span<const float> image,
                                                                    std::span<const float> mask) {
  // Sizes are checked and the data copied before locking, so a bad call does not wait for a
  // running tile.
  auto tensors = create_lama_tensors(image, mask);
  if (!tensors) return std::unexpected(tensors.error());
  auto guard = mutex_.lock();
  if (!guard) return std::unexpected(failure("LaMa session lock is poisoned"));
  // An empty session is reopened from the stored settings; cpu_forced_ carries an earlier DirectML
  // failure over into the new session.
  if (!session_) {
    auto reopened = open_lama_session(settings_, preference_, cpu_forced_.load());
    if (!reopened) return std::unexpected(reopened.error());
    session_.emplace(std::move(*reopened));
    runs_on_directml_ = session_->on_directml;
  }
  // infer_lama_tile may swap the session for a CPU one. Comparing the flag before and after
  // reveals the swap, even when the CPU run then fails too.
  const bool was_on_directml = session_->on_directml;
  auto result = infer_lama_tile(*session_, settings_, *tensors);
  if (was_on_directml && !session_->on_directml) cpu_forced_ = true;
  runs_on_directml_ = session_->on_directml;
  return result;
}

// A success or a CPU failure returns at once, so a tile runs at most twice. If the CPU session
// cannot be opened, the DirectML session stays in place and the next tile tries it again.
std::expected<std::vector<float>, MlError> infer_lama_tile(LamaSession& session, const LamaSessionSettings& settings,
                                                           const LamaTensors& tensors) {
  auto result = run_lama_inference(session.session, tensors);
  if (result || !session.on_directml) return result;
  error_line("LaMa DirectML inference failed; retrying tile on CPU: " + result.error().message());
  auto cpu = open_lama_session(settings, ExecutionProviderPreference::Cpu, true);
  if (!cpu) return std::unexpected(cpu.error());
  // Replacing the caller's session makes the following tiles start on the CPU.
  session = std::move(*cpu);
  return run_lama_inference(session.session, tensors);
}

// The spans are copied so the tensors own their data and the same tensors can serve the CPU retry.
std::expected<LamaTensors, MlError> create_lama_tensors(std::span<const float> image, std::span<const float> mask) {
  if (image.size() != kLamaImageValues) {
    return std::unexpected(failure("failed to create LaMa image tensor: expected " +
                                   std::to_string(kLamaImageValues) + " values, got " + std::to_string(image.size())));
  }
  if (mask.size() != kLamaMaskValues) {
    return std::unexpected(failure("failed to create LaMa mask tensor: expected " + std::to_string(kLamaMaskValues) +
                                   " values, got " + std::to_string(mask.size())));
  }
  return LamaTensors{std::vector<float>(image.begin(), image.end()), std::vector<float>(mask.begin(), mask.end())};
}

std::expected<std::vector<float>, MlError> run_lama_inference(const OnnxSession& session, const LamaTensors& tensors) {
  const auto side = static_cast<std::int64_t>(kLamaTileSide);
  const TensorInput inputs[] = {TensorInput::floats("image", {1, 3, side, side}, tensors.image),
                                TensorInput::floats("mask", {1, 1, side, side}, tensors.mask)};
  if (!session.has_output("output")) return std::unexpected(failure("LaMa returned no output"));
  const std::string output = "output";
  const RunTexts texts{"failed to create LaMa image tensor: {}", "LaMa inference failed: {}", "LaMa returned no output",
                       "invalid LaMa output: {}"};
  auto outputs = session.run(inputs, std::span<const std::string>(&output, 1), texts);
  if (!outputs) return std::unexpected(outputs.error());
  Tensor& result = outputs->front();
  std::vector<float>* values = std::get_if<std::vector<float>>(&result.values);
  if (values == nullptr) return std::unexpected(failure("invalid LaMa output: the output is not 32-bit float"));
  // Both the shape and the number of values must match, since callers receive a bare vector and
  // can no longer see the shape.
  if (result.shape != std::vector<std::int64_t>{1, 3, side, side} || values->size() != kLamaImageValues) {
    return std::unexpected(failure("LaMa output shape is invalid"));
  }
  return std::move(*values);
}

}  // namespace ambrisa::ml

/*
 * Keeps one ONNX session for the SCRFD detector and one for the identity engine, each in a slot
 * with its own lock, and runs tensors through them. A session is created by the first run that
 * finds its slot empty and is reused by later runs. Both run functions follow the same path:
 * describe the input, take the lock, create the session if needed, run it, and move the float
 * outputs out. They do not call ensure_runtime themselves; loading the runtime is a separate step.
 */
#include "face_sessions.hpp"

#include <optional>

#include "ambrisa/ml/face_lock.hpp"
#include "ambrisa/ml/model_sessions.hpp"
#include "ambrisa/ml/onnx_runtime.hpp"
#include "ambrisa/ml/session.hpp"

namespace ambrisa::ml {

// The lock guards the session, including its creation, so two first calls cannot both build one.
struct ScrfdDetector::Slot {
  PoisonableMutex lock;
  std::optional<OnnxSession> session;
};

struct FaceIdentityEngine::Slot {
  PoisonableMutex lock;
  std::optional<OnnxSession> session;
};

ScrfdDetector::ScrfdDetector(std::filesystem::path runtime_library_path, std::filesystem::path model_path)
    : runtime_library_path_(std::move(runtime_library_path)),
      model_path_(std::move(model_path)),
      slot_(std::make_unique<Slot>()) {}

// Defaulted here and not in the class, because destroying the slot needs the complete Slot type,
// which is defined only in this file.
ScrfdDetector::~ScrfdDetector() = default;

FaceIdentityEngine::FaceIdentityEngine(ValidatedFaceIdentityProfile profile, std::filesystem::path runtime_library_path,
                                       std::filesystem::path model_path, std::string input_name,
                                       std::string output_name, std::uint8_t input_layout)
    : profile_(std::move(profile)),
      runtime_library_path_(std::move(runtime_library_path)),
      model_path_(std::move(model_path)),
      input_name_(std::move(input_name)),
      output_name_(std::move(output_name)),
      input_layout_(input_layout),
      slot_(std::make_unique<Slot>()) {}

FaceIdentityEngine::~FaceIdentityEngine() = default;

void FaceIdentityEngine::release_identity_session() {
  auto held = slot_->lock.lock();
  // A run holds the same lock, so this waits until a running inference has finished. The engine
  // stays usable afterwards, since the next run finds the slot empty and creates a new session.
  // With a poisoned lock nothing is released.
  if (held) slot_->session.reset();
}

namespace face {
namespace {

// The detector runs on the CPU provider of whichever build was loaded, with
// two intra-op threads and no DirectML registration.
SessionSettings face_model_settings() { return SessionSettings{2, std::nullopt, false}; }

}  // namespace

std::expected<void, MlError> ensure_runtime(const std::filesystem::path& runtime_library_path) {
  return resolve_onnx_execution_provider(runtime_library_path);
}

std::expected<std::vector<FaceDetection>, MlError> run_scrfd_session(
    ScrfdDetector::Slot& slot, const std::filesystem::path& model_path, std::vector<float> tensor,
    const std::function<std::expected<std::vector<FaceDetection>, MlError>(const ScrfdRun&)>& decode) {
  // One picture, three planes, then rows and columns. The tensor parameter lives until the
  // function returns, so the input stays valid during the run even if it only refers to those
  // values.
  const TensorInput input = TensorInput::floats(
      std::string(kScrfdInputName), {1, 3, kScrfdInputSide, kScrfdInputSide}, tensor);
  auto held = slot.lock.lock();
  if (!held) return std::unexpected(face_provider_failure("SCRFD session lock is poisoned"));
  if (!slot.session) {
    auto created = create_onnx_session(model_path, face_model_settings(),
                                       SessionTexts{"failed to create SCRFD session: {}",
                                                    "failed to configure SCRFD session: {}", "", "",
                                                    "failed to load SCRFD model: {}"});
    // The slot is still empty after a failure, so the next call tries to create the session again.
    if (!created) return std::unexpected(created.error());
    slot.session.emplace(std::move(*created));
  }
  std::vector<std::string> names;
  // Three names per stride, in the order in which the loop below reads the outputs: output k of a
  // level is at level * 3 + k, so the boxes of level 1 are number 4.
  for (const auto& s : kScrfdStrides) {
    names.emplace_back(s.scores);
    names.emplace_back(s.boxes);
    names.emplace_back(s.keypoints);
  }
  auto outputs = slot.session->run(std::span(&input, 1), names,
                                   RunTexts{"failed to create SCRFD tensor: {}", "SCRFD inference failed: {}",
                                            "SCRFD output {} is missing", "failed to extract SCRFD output: {}"});
  if (!outputs) return std::unexpected(outputs.error());
  ScrfdRun run;
  for (std::size_t level = 0; level < kScrfdStrides.size(); ++level) {
    // ScrfdRun has room for three levels, so kScrfdStrides must not grow without it. The order of
    // these pointers must match the order of the names above.
    std::array<std::vector<float>*, 3> into{&run.scores[level], &run.boxes[level], &run.keypoints[level]};
    for (std::size_t k = 0; k < 3; ++k) {
      auto& out = (*outputs)[level * 3 + k];
      const auto* values = out.floats();
      if (values == nullptr) {
        return std::unexpected(face_provider_failure("failed to extract SCRFD output " + out.name +
                                                     ": the output is not a float tensor"));
      }
      *into[k] = std::move(*std::get_if<std::vector<float>>(&out.values));
    }
  }
  // Decoding happens with the lock still held, so a slow decoder delays other runs on the same
  // slot.
  return decode(run);
}

std::expected<std::vector<float>, MlError> run_identity_session(FaceIdentityEngine& engine,
                                                                std::vector<float> tensor) {
  const TensorInput input = TensorInput::floats(engine.input_name(),
                                                {1, 3, kAlignedFaceSide, kAlignedFaceSide}, tensor);
  auto& slot = engine.slot();
  auto held = slot.lock.lock();
  if (!held) return std::unexpected(face_provider_failure("face session lock is poisoned"));
  // The same lazy creation as for the detector; it also rebuilds a session dropped by
  // release_identity_session.
  if (!slot.session) {
    auto created = create_face_session(engine.model_path());
    if (!created) return std::unexpected(created.error());
    slot.session.emplace(std::move(*created));
  }
  // Held in a local variable because the span below needs the address of a string that lives
  // through the run.
  const std::string output_name = engine.output_name();
  auto outputs = slot.session->run(std::span(&input, 1), std::span(&output_name, 1),
                                   RunTexts{"failed to create face tensor: {}", "face inference failed: {}",
                                            "face model returned no tensor", "failed to extract face embedding: {}"});
  if (!outputs) return std::unexpected(outputs.error());
  auto* values = std::get_if<std::vector<float>>(&outputs->front().values);
  if (values == nullptr) {
    return std::unexpected(face_provider_failure("failed to extract face embedding: the output is not a float tensor"));
  }
  // The explicit move is needed because the vector is reached through a pointer and would
  // otherwise be copied. The values are returned as the model gave them, without any L2 scaling.
  return std::move(*values);
}

}  // namespace face
}  // namespace ambrisa::ml

#include "face_sessions.hpp"

#include "ambrisa/ml/face_lock.hpp"

namespace ambrisa::ml {

struct ScrfdDetector::Slot {
  PoisonableMutex lock;
};

struct FaceIdentityEngine::Slot {
  PoisonableMutex lock;
};

ScrfdDetector::ScrfdDetector(std::filesystem::path runtime_library_path, std::filesystem::path model_path)
    : runtime_library_path_(std::move(runtime_library_path)),
      model_path_(std::move(model_path)),
      slot_(std::make_unique<Slot>()) {}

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
  (void)held;
}

namespace face {

std::expected<void, FaceError> ensure_runtime(const std::filesystem::path& /*runtime_library_path*/) {
  return std::unexpected(face_provider_failure("ONNX Runtime is not available in this build"));
}

std::expected<std::vector<FaceDetection>, FaceError> run_scrfd_session(
    ScrfdDetector::Slot& /*slot*/, const std::filesystem::path& /*model_path*/, std::vector<float> /*tensor*/,
    const std::function<std::expected<std::vector<FaceDetection>, FaceError>(const ScrfdRun&)>& /*decode*/) {
  return std::unexpected(face_provider_failure("ONNX Runtime is not available in this build"));
}

std::expected<std::vector<float>, FaceError> run_identity_session(FaceIdentityEngine& /*engine*/,
                                                                  std::vector<float> /*tensor*/) {
  return std::unexpected(face_provider_failure("ONNX Runtime is not available in this build"));
}

}  // namespace face
}  // namespace ambrisa::ml

#pragma once

// The model-session side of the face models: loading ONNX Runtime for the
// process, the SCRFD and identity sessions in their slots, and their runs.
#include <array>
#include <functional>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "ambrisa/ml/face_error.hpp"
#include "ambrisa/ml/face_identity.hpp"
#include "ambrisa/ml/scrfd.hpp"

namespace ambrisa::ml::face {

// Makes sure ONNX Runtime is loaded for the process (once; the outcome is kept).
[[nodiscard]] std::expected<void, MlError> ensure_runtime(const std::filesystem::path& runtime_library_path);

// The nine outputs of one SCRFD run, in stride order (scores, boxes, keypoints).
struct ScrfdRun {
  std::array<std::vector<float>, 3> scores;
  std::array<std::vector<float>, 3> boxes;
  std::array<std::vector<float>, 3> keypoints;
};

// Runs the decoding step under the detector's lock: the session is created
// when the slot is empty, run on the tensor, and its outputs handed to `decode`
// while the lock is still held.
[[nodiscard]] std::expected<std::vector<FaceDetection>, MlError> run_scrfd_session(
    ScrfdDetector::Slot& slot, const std::filesystem::path& model_path, std::vector<float> tensor,
    const std::function<std::expected<std::vector<FaceDetection>, MlError>(const ScrfdRun&)>& decode);

// Creates the session when the slot is empty and runs it under the engine's
// lock; returns the output values.
[[nodiscard]] std::expected<std::vector<float>, MlError> run_identity_session(FaceIdentityEngine& engine,
                                                                                std::vector<float> tensor);

}  // namespace ambrisa::ml::face

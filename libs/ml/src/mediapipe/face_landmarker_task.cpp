#include "ambrisa/ml/face_landmarker_task.hpp"

#include <limits>

namespace ambrisa::ml {
namespace {

constexpr std::size_t kFaceLimit = std::numeric_limits<std::uint16_t>::max();

}  // namespace

std::expected<void, MlError> assign_face_indices(MediaPipeFaceResult& result, std::size_t first) {
  if (result.faces.size() > kFaceLimit + 1) {
    return std::unexpected(face_provider_failure("MediaPipe returned too many faces"));
  }
  for (std::size_t k = 0; k < result.faces.size(); ++k) result.faces[k].face_index = static_cast<std::uint16_t>(k);
  for (std::size_t j = 0; j < result.detector_only_faces.size(); ++j) {
    if (first + j > kFaceLimit) return std::unexpected(face_provider_failure("MediaPipe returned too many faces"));
    result.detector_only_faces[j].face_index = static_cast<std::uint16_t>(first + j);
  }
  return {};
}

std::expected<MediaPipeFaceResult, MlError> run_mediapipe_face_task(const MediaPipeFaceTask& task) {
  auto held = task.session_slot->lock.lock();
  if (!held) return std::unexpected(face_provider_failure("MediaPipe face session lock is poisoned"));
  auto& slot = *task.session_slot;
  if (!slot.session) {
    auto loaded = load_face_landmarker(task.library_path, task.task_path, task.options);
    if (!loaded) return std::unexpected(loaded.error());
    slot.session.emplace(std::move(*loaded));
  }
  auto result = detect_face_landmarks(*slot.session, *task.image);
  if (!result) return std::unexpected(result.error());
  // Without a keypoint detector of its own the task adds no detector-only
  // faces: the whole-picture detection is the result.
  const std::size_t first = result->faces.size();
  if (auto numbered = assign_face_indices(*result, first); !numbered) return std::unexpected(numbered.error());
  return result;
}

}  // namespace ambrisa::ml

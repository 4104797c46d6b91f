#pragma once

// The landmarker provider's blocking task: the analyzer's one landmarker,
// loaded into its shared slot on first use and kept, run on the whole preview
// with every face numbered by its position.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "ambrisa/ml/face_landmarker.hpp"
#include "ambrisa/ml/face_lock.hpp"

namespace ambrisa::ml {

struct MediaPipeFaceSlot {
  PoisonableMutex lock;
  std::optional<MediaPipeFaceSession> session;
};

struct MediaPipeFaceTask {
  std::filesystem::path library_path;
  std::filesystem::path task_path;
  std::shared_ptr<MediaPipeFaceSlot> session_slot;
  std::shared_ptr<const RgbImage> image;
  LandmarkerOptions options;
};

[[nodiscard]] std::expected<MediaPipeFaceResult, MlError> run_mediapipe_face_task(const MediaPipeFaceTask& task);

// Face k of the result gets index k; detector-only face j gets first + j.
[[nodiscard]] std::expected<void, MlError> assign_face_indices(MediaPipeFaceResult& result, std::size_t first);

}  // namespace ambrisa::ml

#pragma once

// The landmarker provider's blocking task: the analyzer's one landmarker,
// loaded into its shared slot on first use and kept, run on the whole preview
// with every face numbered by its position.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ambrisa/ml/face_landmarker.hpp"
#include "ambrisa/ml/face_lock.hpp"

namespace ambrisa::ml {

struct MediaPipeFaceSlot {
  PoisonableMutex lock;
  std::optional<MediaPipeFaceSession> session;
};

// A keypoint face detector run on the whole picture for faces the
// landmarker missed (best score first). It runs while the task holds the
// landmarker slot's lock.
using KeypointFaceDetector = std::function<std::expected<std::vector<FaceDetection>, MlError>(const RgbImage&)>;

struct MediaPipeFaceTask {
  std::filesystem::path library_path;
  std::filesystem::path task_path;
  std::shared_ptr<MediaPipeFaceSlot> session_slot;
  std::shared_ptr<const RgbImage> image;
  LandmarkerOptions options;
  // Absent in the face analysis: the result is then the whole-picture detection.
  KeypointFaceDetector keypoint_detector;
};

// A region of the picture in source pixels, with its pixels.
struct FaceCrop {
  RgbImage image;
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A face the landmarker found in a crop, in whole-picture fractions.
struct CropFace {
  FaceInstanceDetection face;
  FaceLandmarks landmarks;
};

// IoU at or above which a face counts as already found.
inline constexpr float kKnownFaceOverlap = 0.25F;

// The detection's box widened by 18% of its width (height) on each side,
// clamped to the picture and at least one pixel wide and high.
[[nodiscard]] FaceCrop crop_face_with_margin(const RgbImage& image, const FaceDetection& detection);

[[nodiscard]] std::vector<FacePoint> map_crop_points(std::span<const FacePoint> points, const FaceCrop& crop,
                                                     std::uint32_t image_width, std::uint32_t image_height);

[[nodiscard]] std::expected<CropFace, MlError> map_crop_face(const FaceInstanceDetection& face,
                                                             const FaceLandmarks& landmarks, const FaceCrop& crop,
                                                             std::uint32_t image_width, std::uint32_t image_height,
                                                             std::uint16_t face_index);

struct FaceBox {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
};

[[nodiscard]] bool overlaps_known_face(const FaceBox& box, std::span<const FaceInstanceDetection> faces,
                                       std::span<const CropFace> crop_faces);

[[nodiscard]] std::expected<MediaPipeFaceResult, MlError> run_mediapipe_face_task(const MediaPipeFaceTask& task);

// Face k of the result gets index k; detector-only face j gets first + j.
[[nodiscard]] std::expected<void, MlError> assign_face_indices(MediaPipeFaceResult& result, std::size_t first);

}  // namespace ambrisa::ml

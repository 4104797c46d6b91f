#pragma once

// The face landmarker binding: a native library loaded at run time and bound
// by symbol name, one landmarker created from a task file, run on whole
// pictures; its meshes, presence values and blink scores read back into our
// own records and checked before they leave here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/ml/decoded_image.hpp"
#include "ambrisa/ml/face_alignment.hpp"
#include "ambrisa/ml/face_error.hpp"
#include "ambrisa/ml/scrfd.hpp"

namespace ambrisa::ml {

struct LandmarkerOptions {
  std::uint32_t num_faces = 10;
  float min_face_detection_confidence = 0.5F;
  float min_face_presence_confidence = 0.5F;
  float min_tracking_confidence = 0.5F;
};

struct EyeBlinkScores {
  float left = 0;
  float right = 0;
};

// A face a keypoint detector found that the landmarker did not confirm.
struct YuNetOnlyFace {
  float bounds_left = 0;
  float bounds_top = 0;
  float bounds_right = 0;
  float bounds_bottom = 0;
  std::uint16_t face_index = 0;
  std::uint16_t landmark_count = 5;
  FaceDetection detection;
};

struct MediaPipeFaceResult {
  std::vector<EyeBlinkScores> eye_blinks;
  std::vector<FaceInstanceDetection> faces;
  std::vector<YuNetOnlyFace> detector_only_faces;
  // Absent when the landmarks of any face fail their checks.
  std::optional<std::vector<FaceLandmarks>> landmarks;
  std::optional<float> eyes_open_score;
  std::uint16_t face_count = 0;
};

// One loaded landmarker. Closing it (release or destruction) closes the
// library's landmarker; the library itself stays loaded for the process.
class MediaPipeFaceSession {
 public:
  struct Functions;

  MediaPipeFaceSession(const MediaPipeFaceSession&) = delete;
  MediaPipeFaceSession& operator=(const MediaPipeFaceSession&) = delete;
  MediaPipeFaceSession(MediaPipeFaceSession&& other) noexcept;
  MediaPipeFaceSession& operator=(MediaPipeFaceSession&& other) noexcept;
  ~MediaPipeFaceSession();

  void release();
  [[nodiscard]] bool open() const { return landmarker_ != nullptr; }

 private:
  friend std::expected<MediaPipeFaceSession, MlError> load_face_landmarker(const std::filesystem::path&,
                                                                             const std::filesystem::path&,
                                                                             const LandmarkerOptions&);
  friend std::expected<MediaPipeFaceResult, MlError> detect_face_landmarks(MediaPipeFaceSession&, const RgbImage&);

  MediaPipeFaceSession(const Functions& functions, void* library, void* landmarker);

  std::unique_ptr<Functions> functions_;
  void* library_ = nullptr;
  void* landmarker_ = nullptr;
};

[[nodiscard]] std::expected<MediaPipeFaceSession, MlError> load_face_landmarker(
    const std::filesystem::path& library_path, const std::filesystem::path& task_path,
    const LandmarkerOptions& options);

// One detection on a whole picture; one call at a time per session.
[[nodiscard]] std::expected<MediaPipeFaceResult, MlError> detect_face_landmarks(MediaPipeFaceSession& session,
                                                                                  const RgbImage& image);

// Exactly 478 finite points within [0, 1] (negative zero accepted).
[[nodiscard]] std::expected<FaceLandmarks, MlError> face_landmarks_from_points(std::vector<FacePoint> points);
[[nodiscard]] std::expected<FaceLandmarks, MlError> face_landmarks_with_presence(
    std::vector<FacePoint> points, std::optional<std::vector<float>> presence);

// {"eyeBlinkLeft": f, "eyeBlinkRight": f}
[[nodiscard]] nlohmann::json eye_blink_scores_to_json(const EyeBlinkScores& scores);

}  // namespace ambrisa::ml

#pragma once

// The SCRFD face detector of the InsightFace buffalo_l set: 640 x 640
// top-left letterbox input, nine outputs (scores, box distances and keypoint
// offsets at strides 8, 16 and 32), anchor decoding, score sort and
// non-maximum suppression. The decoding works on plain float buffers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/ml/decoded_image.hpp"
#include "ambrisa/ml/face_error.hpp"
#include "ambrisa/ml/face_profiles.hpp"

namespace ambrisa::ml {

// One detected face: five keypoints and a box as fractions of the image size,
// and the model's score. Keypoint slots: 0 the eye on the image's right,
// 1 the eye on the image's left, 2 the nose tip, 3 the mouth corner on the
// image's right, 4 the mouth corner on the image's left.
struct FaceDetection {
  std::array<float, 10> keypoints{};
  float bounds_left = 0;
  float bounds_top = 0;
  float bounds_right = 0;
  float bounds_bottom = 0;
  float score = 0;

  friend bool operator==(const FaceDetection&, const FaceDetection&) = default;
};

inline constexpr std::uint32_t kScrfdInputSide = 640;
inline constexpr std::size_t kScrfdInputValues = std::size_t{3} * kScrfdInputSide * kScrfdInputSide;
inline constexpr std::size_t kScrfdMaxDetections = 5000;
inline constexpr std::string_view kScrfdInputName = "input.1";

// The output names of one stride.
struct ScrfdStrideNames {
  std::uint32_t stride;
  std::string_view scores;
  std::string_view boxes;
  std::string_view keypoints;
};

inline constexpr std::array<ScrfdStrideNames, 3> kScrfdStrides{{
    {8, "448", "451", "454"},
    {16, "471", "474", "477"},
    {32, "494", "497", "500"},
}};

// The picture's placement on the canvas: scale (never above 1) and the
// resized size, pasted at the top-left corner.
struct ScrfdLetterbox {
  float scale = 1;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};

[[nodiscard]] ScrfdLetterbox scrfd_letterbox(std::uint32_t width, std::uint32_t height);

// True when both thresholds are finite within [0, 1] and the picture is not empty.
[[nodiscard]] bool scrfd_arguments_valid(std::uint32_t width, std::uint32_t height, float score_threshold,
                                         float nms_threshold);

// The [1, 3, 640, 640] planar input (R, G, B planes) of a letterboxed picture:
// (byte - 127.5) * 0.0078125, the margins black.
[[nodiscard]] std::vector<float> scrfd_input_tensor(const RgbImage& image);

// The three outputs of one stride, as flat float lists.
struct ScrfdStrideOutputs {
  std::span<const float> scores;
  std::span<const float> boxes;
  std::span<const float> keypoints;
};

// Decodes every anchor scoring at least the threshold, stride 8 first, then
// by anchor index, mapped back to fractions of the original picture. The
// error is "SCRFD output shape is too small".
[[nodiscard]] std::expected<std::vector<FaceDetection>, std::string> decode_scrfd_outputs(
    const std::array<ScrfdStrideOutputs, 3>& outputs, float score_threshold, std::uint32_t width,
    std::uint32_t height);

// True when the candidate overlaps every kept record by an IoU below the threshold.
[[nodiscard]] bool passes_nms(std::span<const FaceDetection> kept, const FaceDetection& candidate,
                              float iou_threshold);

// Stable sort, highest score first, scores compared by the IEEE total order.
void sort_detections_by_score(std::vector<FaceDetection>& records);

// Sorts the candidates and keeps each one that passes suppression against
// those kept before it, at most `limit` (both keypoint detectors use it).
[[nodiscard]] std::vector<FaceDetection> suppress_face_detections(std::vector<FaceDetection> candidates,
                                                                  float iou_threshold, std::size_t limit);

// suppress_face_detections with SCRFD's limit of 5000.
[[nodiscard]] std::vector<FaceDetection> select_scrfd_detections(std::vector<FaceDetection> candidates,
                                                                 float nms_threshold);

// The detector of one model file: its session is created by the first
// detection and kept; one detection at a time runs on it.
class ScrfdDetector {
 public:
  ScrfdDetector(std::filesystem::path runtime_library_path, std::filesystem::path model_path);
  ~ScrfdDetector();
  ScrfdDetector(const ScrfdDetector&) = delete;
  ScrfdDetector& operator=(const ScrfdDetector&) = delete;

  [[nodiscard]] const std::filesystem::path& runtime_library_path() const { return runtime_library_path_; }
  [[nodiscard]] const std::filesystem::path& model_path() const { return model_path_; }

  struct Slot;

 private:
  friend std::expected<std::vector<FaceDetection>, MlError> detect_scrfd_faces(ScrfdDetector&, const RgbImage&,
                                                                                 float, float);
  std::filesystem::path runtime_library_path_;
  std::filesystem::path model_path_;
  std::unique_ptr<Slot> slot_;
};

// Faces in decreasing score order. The InsightFace task passes 0.5 and 0.4.
[[nodiscard]] std::expected<std::vector<FaceDetection>, MlError> detect_scrfd_faces(ScrfdDetector& detector,
                                                                                      const RgbImage& image,
                                                                                      float score_threshold,
                                                                                      float nms_threshold);

// Checks the detector file against its pinned size and digest and returns a
// detector with an empty session slot.
[[nodiscard]] std::expected<std::shared_ptr<ScrfdDetector>, MlError> verify_scrfd_model(
    const std::filesystem::path& runtime_library_path, const std::filesystem::path& detector_path,
    const FaceModelPins& pins = buffalo_model_pins());

}  // namespace ambrisa::ml

#pragma once

// The YuNet face detector: the picture at its own resolution, padded to
// multiples of 32 (never shrunk), as planar blue/green/red 0..255 floats;
// twelve outputs (class and objectness scores, boxes and five keypoints at
// strides 8, 16 and 32), one anchor per grid cell. Large pictures get a
// second pass on a copy whose longer side is 1280 pixels. The decoding works
// on plain float buffers; the detection record and the suppression test are
// the SCRFD detector's.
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
#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/face_landmarker_task.hpp"
#include "ambrisa/ml/scrfd.hpp"

namespace ambrisa::ml {

inline constexpr std::string_view kYuNetInputName = "input";
inline constexpr std::uint32_t kYuNetPadding = 32;
inline constexpr std::array<std::uint32_t, 3> kYuNetStrides{8, 16, 32};
inline constexpr std::size_t kYuNetMaxDetections = 5000;
// A picture whose longer side is above this gets the second pass.
inline constexpr std::uint32_t kYuNetLargeSide = 1600;
inline constexpr std::uint32_t kYuNetSecondPassSide = 1280;
// What the MediaPipe face task asks of the detector.
inline constexpr float kYuNetTaskScoreThreshold = 0.5F;
inline constexpr float kYuNetTaskOverlapThreshold = 0.3F;

// A side rounded up to a multiple of 32 (640 stays 640, 641 becomes 672).
[[nodiscard]] std::uint32_t yunet_padded_side(std::uint32_t side);

// True when both thresholds are finite within [0, 1] and the picture is not empty.
[[nodiscard]] bool yunet_arguments_valid(std::uint32_t width, std::uint32_t height, float score_threshold,
                                         float overlap_threshold);

// The [1, 3, Hp, Wp] input: plane 0 blue, 1 green, 2 red, the 8-bit samples
// unscaled, zero right of and below the picture.
struct YuNetInput {
  std::uint32_t padded_width = 0;
  std::uint32_t padded_height = 0;
  std::vector<float> values;
};
[[nodiscard]] YuNetInput yunet_input_tensor(const RgbImage& image);

// The four outputs of one stride, as flat float lists.
struct YuNetStrideOutputs {
  std::span<const float> cls;
  std::span<const float> obj;
  std::span<const float> bbox;
  std::span<const float> kps;
};

// The output names of one stride: "cls_8", "obj_8", "bbox_8", "kps_8", ...
[[nodiscard]] std::array<std::string, 4> yunet_output_names(std::uint32_t stride);

// Decodes every anchor whose combined score sqrt(cls * obj) reaches the
// threshold, stride 8 first, then by anchor index, as fractions of the
// unpadded picture. An output shorter than its grid needs is refused with
// "YuNet output <name> holds fewer values than its grid needs".
[[nodiscard]] std::expected<std::vector<FaceDetection>, std::string> decode_yunet_outputs(
    const std::array<YuNetStrideOutputs, 3>& outputs, float score_threshold, std::uint32_t width,
    std::uint32_t height);

// The second pass' size: the longer side 1280, the other scaled alike
// (rounded half away from zero, at least 1).
struct YuNetSize {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};
[[nodiscard]] YuNetSize yunet_second_pass_size(std::uint32_t width, std::uint32_t height);

// The two passes merged: the second list after the first, sorted by score
// (equal scores keep the first pass' detection ahead), each kept when it
// passes suppression against those kept before it; no keep limit.
[[nodiscard]] std::vector<FaceDetection> merge_yunet_passes(std::vector<FaceDetection> first,
                                                            std::vector<FaceDetection> second,
                                                            float overlap_threshold);

// The detector of one model file, shared by its users: its session is
// created by the first detection and kept; one detection at a time runs on it.
class YuNetDetector {
 public:
  YuNetDetector(std::filesystem::path runtime_library, std::filesystem::path model_path);
  ~YuNetDetector();
  YuNetDetector(const YuNetDetector&) = delete;
  YuNetDetector& operator=(const YuNetDetector&) = delete;

  [[nodiscard]] const std::filesystem::path& runtime_library() const { return runtime_library_; }
  [[nodiscard]] const std::filesystem::path& model_path() const { return model_path_; }
  // Whether a detection created the session (and it is kept).
  [[nodiscard]] bool has_session() const;

  struct Slot;

 private:
  friend std::expected<std::vector<FaceDetection>, MlError> detect_faces_yunet(YuNetDetector&, const RgbImage&,
                                                                                 float, float);
  std::filesystem::path runtime_library_;
  std::filesystem::path model_path_;
  std::unique_ptr<Slot> slot_;
};

// The error of a detection that found the detector's lock poisoned.
[[nodiscard]] MlError yunet_lock_poisoned_error();

// Faces best score first, at most 5000, from one pass over the padded picture.
[[nodiscard]] std::expected<std::vector<FaceDetection>, MlError> detect_faces_yunet(YuNetDetector& detector,
                                                                                      const RgbImage& image,
                                                                                      float score_threshold,
                                                                                      float overlap_threshold);

// The same, with a second pass on a 1280-pixel copy when the longer side is
// above 1600 pixels, the two lists merged.
[[nodiscard]] std::expected<std::vector<FaceDetection>, MlError> detect_faces_yunet_two_pass(
    YuNetDetector& detector, const RgbImage& image, float score_threshold, float overlap_threshold);

// The MediaPipe face task's hook: two-pass detection at 0.5 and 0.3.
[[nodiscard]] KeypointFaceDetector yunet_keypoint_detector(std::shared_ptr<YuNetDetector> detector);

}  // namespace ambrisa::ml

#pragma once

// Face geometry shared by the face detectors, the landmarker and the identity
// model: the face box record and its check, the five-point similarity fit to
// the 112 x 112 identity template, the aligned crop and its digest, and the
// pose and sharpness gates applied before a face is embedded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/ml/decoded_image.hpp"

namespace ambrisa::ml {

// One detected face as the face analysis returns it and the catalog stores it.
// Bounds are fractions of the image width (left, right) and height (top, bottom).
struct FaceInstanceDetection {
  float bounds_left = 0;
  float bounds_top = 0;
  float bounds_right = 0;
  float bounds_bottom = 0;
  std::uint16_t face_index = 0;
  // 478 for a landmarker face, 5 for a keypoint-detector face.
  std::uint16_t landmark_count = 0;

  friend bool operator==(const FaceInstanceDetection&, const FaceInstanceDetection&) = default;
};

struct FacePoint {
  float x = 0;
  float y = 0;

  friend bool operator==(const FacePoint&, const FacePoint&) = default;
};

// The mesh of one landmarker face: 478 points as fractions of the image size,
// with an optional presence value per point.
struct FaceLandmarks {
  std::vector<FacePoint> points;
  std::optional<std::vector<float>> presence;
};

inline constexpr std::size_t kFaceMeshPointCount = 478;
inline constexpr std::uint32_t kAlignedFaceSide = 112;
inline constexpr std::size_t kAlignedFaceBytes = std::size_t{kAlignedFaceSide} * kAlignedFaceSide * 3;

// 112 x 112 RGB, rows top to bottom, no padding.
struct AlignedFaceCrop {
  std::array<std::uint8_t, kAlignedFaceBytes> bytes{};
};

// Source-image pixels to crop pixels: rows (m[0], m[1], m[2]) and (m[3], m[4], m[5]).
struct SimilarityTransform {
  std::array<float, 6> m{};
};

struct FacePoseEvidence {
  float roll_degrees = 0;
  float yaw_asymmetry = 0;
  std::optional<float> low_presence_fraction;
  bool accepted = false;
};

// Limits of the pose and sharpness gates.
inline constexpr float kMaximumRollDegrees = 35.0F;
inline constexpr float kMaximumYawAsymmetry = 0.45F;
inline constexpr float kMaximumLowPresenceFraction = 0.15F;
inline constexpr float kMinimumLaplacianVariance = 40.0F;

// The five template points in template order: eye on the crop's left, eye on
// the crop's right, nose tip, mouth corner left, mouth corner right.
inline constexpr std::array<FacePoint, 5> kIdentityTemplate{{{38.2946F, 51.6963F},
                                                            {73.5318F, 51.5014F},
                                                            {56.0252F, 71.7366F},
                                                            {41.5493F, 92.3655F},
                                                            {70.7299F, 92.2041F}}};

// A face box that fails its check.
struct InvalidFaceGeometry {
  static constexpr std::string_view kMessage = "face instances require finite ordered normalized bounds and landmarks";
  std::string message() const { return std::string(kMessage); }
};

// Accepts a box with a non-zero landmark count and finite bounds in [0, 1]
// (negative zero counts as 0), left < right and top < bottom.
[[nodiscard]] std::expected<FaceInstanceDetection, InvalidFaceGeometry> validate_face_box(
    const FaceInstanceDetection& face);

// Least-squares rotation and uniform scale (no reflection) taking the five
// source points (pixels, template order) onto the template; none when the
// points are degenerate.
[[nodiscard]] std::optional<SimilarityTransform> fit_template_similarity(const std::array<FacePoint, 5>& source);

// Bilinear sample with edge pixels replicated outside the image; the image
// must not be empty.
[[nodiscard]] std::array<std::uint8_t, 3> sample_rgb_bilinear(const RgbImage& image, float x, float y);

// The five source points in pixels, template order, from detector keypoints
// in slot order (slots crossed 1,0,2,4,3).
[[nodiscard]] std::array<FacePoint, 5> keypoint_source_points(const std::array<float, 10>& keypoints,
                                                              std::uint32_t width, std::uint32_t height);

// The five source points in pixels from a mesh: iris centres 468/473 and mouth
// corners 61/291 ordered by x (total order; ties keep 468 and 61 first), nose tip 1.
[[nodiscard]] std::array<FacePoint, 5> mesh_source_points(const FaceLandmarks& mesh, std::uint32_t width,
                                                          std::uint32_t height);

// Inverse-maps every crop pixel through the transform; nullopt when the
// transform is singular.
[[nodiscard]] std::optional<AlignedFaceCrop> warp_aligned_face(const RgbImage& image,
                                                               const SimilarityTransform& transform);

// Crop from a mesh; the error is the failure text.
[[nodiscard]] std::expected<AlignedFaceCrop, std::string> align_face_from_mesh(const RgbImage& image,
                                                                               const FaceLandmarks& mesh);

// Crop from five keypoints in slot order; the error is the failure text.
[[nodiscard]] std::expected<AlignedFaceCrop, std::string> align_face_from_keypoints(
    const RgbImage& image, const std::array<float, 10>& keypoints);

// SHA-256 of the 37,632 crop bytes, 64 lower-case hexadecimal characters.
[[nodiscard]] std::string aligned_crop_sha256(const AlignedFaceCrop& crop);

// Roll, yaw asymmetry and visible fraction of a mesh face; the mesh must hold
// at least 264 points.
[[nodiscard]] FacePoseEvidence assess_face_pose(const FaceLandmarks& mesh);

// Population variance of the 4-neighbour Laplacian of the grey image inside
// the face box; the face box error when the box fails its check.
[[nodiscard]] std::expected<float, InvalidFaceGeometry> measure_face_sharpness(
    const RgbImage& image, const FaceInstanceDetection& face);

}  // namespace ambrisa::ml

#pragma once

// Face targets for face and face-part masks, made from the face landmarker's
// meshes: faces whose landmarks are incomplete, out of range or too small
// are left out, the box of each remaining face is the span of its landmarks,
// and the remaining faces are numbered from 0 in the landmarker's order.
#include <cstdint>
#include <optional>
#include <vector>

#include "ambrisa/editing/live_face_targets.hpp"
#include "ambrisa/editing/values.hpp"

namespace ambrisa::editing {

// The number of points of a complete face mesh.
inline constexpr std::size_t kFaceMeshPoints = 478;
// The smallest span of a face's landmarks, as a fraction of the image's
// width or height.
inline constexpr float kMinimumLandmarkSpan = 0.008F;

// One face of the landmarker's run: its points (x, y) normalised to the
// image, and an optional list of further per-face values.
struct FaceLandmarkerFace {
  std::vector<Float2> points;
  std::optional<std::vector<float>> values;
};

// An accepted face: the top-left corner and size of the span of its
// landmarks (normalised), and the landmarks.
struct LandmarkFaceBox {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  std::vector<Float2> landmarks;
};

// The landmark list of each face, in order; the other values are dropped.
[[nodiscard]] std::vector<std::vector<Float2>> keep_face_landmarks(std::vector<FaceLandmarkerFace> faces);

// The box of one face: nothing unless it has exactly 478 points, every
// coordinate finite within [0, 1], and a span of at least 0.008 each way.
[[nodiscard]] std::optional<LandmarkFaceBox> landmark_face_box(std::vector<Float2> landmarks);

// The boxes of the faces that landmark_face_box accepts, in order.
[[nodiscard]] std::vector<LandmarkFaceBox> collect_landmark_face_boxes(std::vector<std::vector<Float2>> faces);

// Face targets without a token, numbered by position.
[[nodiscard]] std::vector<FaceTarget> landmark_boxes_to_face_targets(std::vector<LandmarkFaceBox> boxes);

}  // namespace ambrisa::editing

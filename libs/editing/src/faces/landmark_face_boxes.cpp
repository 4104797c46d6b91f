/*
 * Turns detected face landmarks into bounding boxes and then into numbered face targets. Landmarks
 * are moved from step to step, so the vectors passed in are consumed. A face that fails the checks
 * is dropped without an error, and the rest keep their order.
 */
#include "ambrisa/editing/landmark_face_boxes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ambrisa::editing {
namespace {

bool unit_coordinate(float v) { return std::isfinite(v) && v >= 0.0F && v <= 1.0F; }

// A count saturated at the largest value the field holds.
template <class T>
T saturated(std::size_t n) {
  return static_cast<T>(std::min<std::size_t>(n, static_cast<std::size_t>(std::numeric_limits<T>::max())));
}

}  // namespace

std::vector<std::vector<Float2>> keep_face_landmarks(std::vector<FaceLandmarkerFace> faces) {
  std::vector<std::vector<Float2>> landmarks;
  landmarks.reserve(faces.size());
  for (auto& face : faces) landmarks.push_back(std::move(face.points));
  return landmarks;
}

// Needs exactly kFaceMeshPoints points, each finite and within 0 to 1; a single bad point rejects
// the whole face.
std::optional<LandmarkFaceBox> landmark_face_box(std::vector<Float2> landmarks) {
  if (landmarks.size() != kFaceMeshPoints) return std::nullopt;
  for (const auto& [x, y] : landmarks) {
    if (!unit_coordinate(x) || !unit_coordinate(y)) return std::nullopt;
  }
  float min_x = landmarks.front()[0];
  float max_x = min_x;
  float min_y = landmarks.front()[1];
  float max_y = min_y;
  for (const auto& [x, y] : landmarks) {
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  const float width = std::max(0.0F, max_x - min_x);
  const float height = std::max(0.0F, max_y - min_y);
  // The same sums later become the right and bottom edges, so this keeps both at 1 or below. A
  // span equal to the minimum is accepted.
  if (min_y + height > 1.0F || min_x + width > 1.0F || width < kMinimumLandmarkSpan ||
      height < kMinimumLandmarkSpan) {
    return std::nullopt;
  }
  return LandmarkFaceBox{min_x, min_y, width, height, std::move(landmarks)};
}

std::vector<LandmarkFaceBox> collect_landmark_face_boxes(std::vector<std::vector<Float2>> faces) {
  std::vector<LandmarkFaceBox> boxes;
  for (auto& face : faces) {
    if (auto box = landmark_face_box(std::move(face))) boxes.push_back(std::move(*box));
  }
  return boxes;
}

std::vector<FaceTarget> landmark_boxes_to_face_targets(std::vector<LandmarkFaceBox> boxes) {
  std::vector<FaceTarget> targets;
  targets.reserve(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    auto& box = boxes[i];
    FaceTarget t;
    t.left = box.x;
    t.top = box.y;
    t.right = box.x + box.width;
    t.bottom = box.y + box.height;
    // The index is the position among the boxes given here. If the first of three faces was
    // dropped earlier, the second one gets index 0.
    t.face_index = saturated<decltype(t.face_index)>(i);
    // Has to be read before the landmarks are moved out on the next line.
    t.landmark_count = saturated<decltype(t.landmark_count)>(box.landmarks.size());
    t.landmarks = std::move(box.landmarks);
    targets.push_back(std::move(t));
  }
  return targets;
}

}  // namespace ambrisa::editing

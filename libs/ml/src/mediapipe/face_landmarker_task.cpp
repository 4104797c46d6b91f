/*
 * Runs face detection on one image and can add faces that the landmarker missed.
 * run_mediapipe_face_task locks the shared slot, loads the session on first use, runs the
 * landmarker on the whole image and, if a keypoint detector is set, passes its uncovered
 * detections to add_keypoint_faces. That step runs the landmarker again on a crop around each such
 * detection and maps what it finds back to image coordinates. Face indices are settled last, by
 * assign_face_indices, because they depend on the final order of the list.
 */
#include "ambrisa/ml/face_landmarker_task.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ambrisa::ml {
namespace {

// The largest face index, not the largest count: indices 0 to 65535 allow 65536 faces.
constexpr std::size_t kFaceLimit = std::numeric_limits<std::uint16_t>::max();
// Floor for the union in iou, so two boxes without area give 0 instead of a division by zero.
constexpr float kEpsilon = 1.1920929e-7F;
constexpr float kCropMargin = 0.18F;

MlError too_many_faces() { return face_provider_failure("MediaPipe returned too many faces"); }

// Toward zero, saturating at the 32-bit limits; not-a-number gives 0.
std::int64_t truncate(float v) {
  if (std::isnan(v)) return 0;
  // As a float this limit rounds up to 2147483648, so what passes below it fits 32 bits.
  if (v >= 2147483647.0F) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0F) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(std::trunc(v));
}

float unit_clamp(float v) { return std::min(std::max(v, 0.0F), 1.0F); }

float iou(const FaceBox& a, const FaceBox& b) {
  const float w = std::max(0.0F, std::min(a.right, b.right) - std::max(a.left, b.left));
  const float h = std::max(0.0F, std::min(a.bottom, b.bottom) - std::max(a.top, b.top));
  const float inter = w * h;
  const float uni = (a.right - a.left) * (a.bottom - a.top) + (b.right - b.left) * (b.bottom - b.top) - inter;
  return inter / std::max(uni, kEpsilon);
}

FaceBox box_of(const FaceInstanceDetection& f) { return {f.bounds_left, f.bounds_top, f.bounds_right, f.bounds_bottom}; }
FaceBox box_of(const FaceDetection& d) { return {d.bounds_left, d.bounds_top, d.bounds_right, d.bounds_bottom}; }

bool overlaps_any(const FaceBox& box, std::span<const FaceInstanceDetection> faces) {
  return std::any_of(faces.begin(), faces.end(), [&](const auto& f) { return iou(box, box_of(f)) >= kKnownFaceOverlap; });
}

// Looks for faces the landmarker missed: each keypoint face not yet covered
// is cropped and run through the landmarker again.
std::expected<void, MlError> add_keypoint_faces(MediaPipeFaceSession& session, const MediaPipeFaceTask& task,
                                                MediaPipeFaceResult& r) {
  const auto& image = *task.image;
  auto detections = task.keypoint_detector(image);
  if (!detections) return std::unexpected(detections.error());
  const std::size_t first = r.faces.size();
  if (first > kFaceLimit) return std::unexpected(too_many_faces());
  // Counts kept faces of both kinds. The indices taken from it are provisional, since
  // assign_face_indices numbers the faces again.
  std::size_t next = first;
  std::vector<CropFace> crop_faces;
  bool added = false;
  for (const auto& d : *detections) {
    // Checks only r.faces; faces found in earlier crops are still waiting in crop_faces and are
    // compared further down.
    if (overlaps_any(box_of(d), r.faces)) continue;
    const auto crop = crop_face_with_margin(image, d);
    auto found = detect_face_landmarks(session, crop.image);
    if (!found) return std::unexpected(found.error());
    if (found->faces.empty()) {
      const auto index = static_cast<std::uint16_t>(next);
      // The landmarker found nothing in the crop, so the detector's own box is kept. It joins
      // r.faces at once, which lets later detections that overlap it be skipped.
      r.faces.push_back({d.bounds_left, d.bounds_top, d.bounds_right, d.bounds_bottom, index, 5});
      r.detector_only_faces.push_back({d.bounds_left, d.bounds_top, d.bounds_right, d.bounds_bottom, index, 5, d});
      added = true;
      if (next == kFaceLimit) return std::unexpected(too_many_faces());
      ++next;
      continue;
    }
    // Without meshes the crop's faces cannot be mapped, so this detection adds nothing.
    if (!found->landmarks) continue;
    for (std::size_t i = 0; i < found->faces.size() && i < found->landmarks->size(); ++i) {
      auto mapped = map_crop_face(found->faces[i], (*found->landmarks)[i], crop, image.width, image.height,
                                  static_cast<std::uint16_t>(next));
      if (!mapped) return std::unexpected(mapped.error());
      // A crop can show a neighbour that is already known, or the same face as an earlier crop.
      if (overlaps_known_face(box_of(mapped->face), r.faces, crop_faces)) continue;
      crop_faces.push_back(std::move(*mapped));
      if (next == kFaceLimit) return std::unexpected(too_many_faces());
      ++next;
    }
  }
  if (!crop_faces.empty() || added) {
    // The blink scores cover only the faces of the first pass, so they no longer describe the
    // enlarged list.
    r.eye_blinks.clear();
    r.eyes_open_score.reset();
    // Appended after the detector-only faces, an order assign_face_indices relies on.
    // Detector-only faces have no mesh, so landmarks can hold fewer entries than faces.
    for (auto& c : crop_faces) {
      r.faces.push_back(c.face);
      if (r.landmarks) r.landmarks->push_back(std::move(c.landmarks));
    }
    r.face_count = static_cast<std::uint16_t>(std::min(r.faces.size(), kFaceLimit));
  }
  return {};
}

}  // namespace

// Widens the box by 18 percent of its size on each side and cuts it at the image edge. In an image
// 1000 wide, bounds 0.25 to 0.5 give a margin of 45 and columns 205 to 545, so the crop is 340
// wide. Both image sides must be at least 1, or clamp gets a low bound above its high one.
FaceCrop crop_face_with_margin(const RgbImage& image, const FaceDetection& d) {
  const auto w = static_cast<float>(image.width);
  const auto h = static_cast<float>(image.height);
  const std::int64_t m = truncate((d.bounds_right - d.bounds_left) * w * kCropMargin);
  const std::int64_t n = truncate((d.bounds_bottom - d.bounds_top) * h * kCropMargin);
  const std::int64_t max_x = static_cast<std::int64_t>(image.width);
  const std::int64_t max_y = static_cast<std::int64_t>(image.height);
  const std::int64_t x0 = std::clamp<std::int64_t>(truncate(d.bounds_left * w) - m, 0, max_x - 1);
  const std::int64_t y0 = std::clamp<std::int64_t>(truncate(d.bounds_top * h) - n, 0, max_y - 1);
  // Starting at x0 + 1 keeps the crop at least one pixel wide even for an empty or inverted box.
  const std::int64_t x1 = std::clamp<std::int64_t>(truncate(d.bounds_right * w) + m, x0 + 1, max_x);
  const std::int64_t y1 = std::clamp<std::int64_t>(truncate(d.bounds_bottom * h) + n, y0 + 1, max_y);
  FaceCrop crop;
  crop.left = static_cast<std::uint32_t>(x0);
  crop.top = static_cast<std::uint32_t>(y0);
  crop.width = static_cast<std::uint32_t>(x1 - x0);
  crop.height = static_cast<std::uint32_t>(y1 - y0);
  crop.image.width = crop.width;
  crop.image.height = crop.height;
  crop.image.pixels.resize(static_cast<std::size_t>(crop.width) * crop.height * 3);
  for (std::uint32_t y = 0; y < crop.height; ++y) {
    const auto* from = &image.pixels[((static_cast<std::size_t>(crop.top) + y) * image.width + crop.left) * 3];
    std::copy_n(from, static_cast<std::size_t>(crop.width) * 3,
                &crop.image.pixels[static_cast<std::size_t>(y) * crop.width * 3]);
  }
  return crop;
}

// Inverse of the crop: with left 205, width 340 and an image width of 1000, x 0.5 becomes (205 +
// 170) / 1000 = 0.375. Clamping absorbs rounding just past the edge.
std::vector<FacePoint> map_crop_points(std::span<const FacePoint> points, const FaceCrop& crop,
                                       std::uint32_t image_width, std::uint32_t image_height) {
  const auto l = static_cast<float>(crop.left);
  const auto t = static_cast<float>(crop.top);
  const auto w = static_cast<float>(crop.width);
  const auto h = static_cast<float>(crop.height);
  const auto iw = static_cast<float>(image_width);
  const auto ih = static_cast<float>(image_height);
  std::vector<FacePoint> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back({unit_clamp((l + p.x * w) / iw), unit_clamp((t + p.y * h) / ih)});
  return out;
}

// The mesh is checked again after mapping and carries no presence scores. The box corners go
// through the same mapping as the points, so the two stay aligned.
std::expected<CropFace, MlError> map_crop_face(const FaceInstanceDetection& face, const FaceLandmarks& landmarks,
                                               const FaceCrop& crop, std::uint32_t image_width,
                                               std::uint32_t image_height, std::uint16_t face_index) {
  auto mesh = face_landmarks_from_points(map_crop_points(landmarks.points, crop, image_width, image_height));
  if (!mesh) return std::unexpected(mesh.error());
  const std::array<FacePoint, 2> corners{FacePoint{face.bounds_left, face.bounds_top},
                                         FacePoint{face.bounds_right, face.bounds_bottom}};
  const auto mapped = map_crop_points(corners, crop, image_width, image_height);
  return CropFace{{mapped[0].x, mapped[0].y, mapped[1].x, mapped[1].y, face_index, face.landmark_count},
                  std::move(*mesh)};
}

// Looks at crop_faces too, because those are not added to faces until the detections have been
// gone through.
bool overlaps_known_face(const FaceBox& box, std::span<const FaceInstanceDetection> faces,
                         std::span<const CropFace> crop_faces) {
  if (overlaps_any(box, faces)) return true;
  return std::any_of(crop_faces.begin(), crop_faces.end(),
                     [&](const CropFace& c) { return iou(box, box_of(c.face)) >= kKnownFaceOverlap; });
}

// Numbers faces by position. Detector-only faces directly follow the first pass, so the j-th has
// index first + j. With two first-pass faces, then a crop face A and a detector-only face B, the
// list ends as the two, B, A; B gets 2 in both lists and A gets 3.
std::expected<void, MlError> assign_face_indices(MediaPipeFaceResult& result, std::size_t first) {
  if (result.faces.size() > kFaceLimit + 1) return std::unexpected(too_many_faces());
  for (std::size_t k = 0; k < result.faces.size(); ++k) result.faces[k].face_index = static_cast<std::uint16_t>(k);
  for (std::size_t j = 0; j < result.detector_only_faces.size(); ++j) {
    if (first + j > kFaceLimit) return std::unexpected(too_many_faces());
    result.detector_only_faces[j].face_index = static_cast<std::uint16_t>(first + j);
  }
  return {};
}

std::expected<MediaPipeFaceResult, MlError> run_mediapipe_face_task(const MediaPipeFaceTask& task) {
  auto held = task.session_slot->lock.lock();
  if (!held) return std::unexpected(face_provider_failure("MediaPipe face session lock is poisoned"));
  auto& slot = *task.session_slot;
  // A failed load leaves the slot empty, so the next task tries again. Once a session exists it is
  // reused, and the paths and options of later tasks are not read.
  if (!slot.session) {
    auto loaded = load_face_landmarker(task.library_path, task.task_path, task.options);
    if (!loaded) return std::unexpected(loaded.error());
    slot.session.emplace(std::move(*loaded));
  }
  auto result = detect_face_landmarks(*slot.session, *task.image);
  if (!result) return std::unexpected(result.error());
  // Taken before keypoint faces are added, since assign_face_indices needs the size of the first
  // pass.
  const std::size_t first = result->faces.size();
  if (task.keypoint_detector) {
    if (auto added = add_keypoint_faces(*slot.session, task, *result); !added) return std::unexpected(added.error());
  }
  if (auto numbered = assign_face_indices(*result, first); !numbered) return std::unexpected(numbered.error());
  return result;
}

}  // namespace ambrisa::ml

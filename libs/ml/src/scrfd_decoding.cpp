/*
 * Turns a picture into the SCRFD input tensor, and the model's per-stride outputs into a ranked
 * list of faces without near-duplicates. The letterbox scale is never stored: it is worked out
 * from the picture size when the tensor is filled and again when the outputs are decoded, so both
 * steps need the same width and height. Decoded boxes and keypoints are fractions of the source
 * picture, and suppression compares them in that form. Sizes and thresholds need to pass
 * validation first, because width and height become divisors.
 */
#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "ambrisa/ml/scrfd.hpp"
#include "face/triangle_resize.hpp"

namespace ambrisa::ml {
namespace {

constexpr float kEpsilon = 1.1920929e-7F;

// Halves round away from zero, so 2.5 gives 3. Negative values and NaN give 0.
std::uint32_t saturating_round(float v) {
  const float r = std::round(v);
  if (!(r > 0.0F)) return 0;
  // As a float this literal is 4294967296, so everything that gets past the test fits the cast.
  if (r >= 4294967295.0F) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

float unit_clamp(float v) { return std::min(std::max(v, 0.0F), 1.0F); }

float area(const FaceDetection& d) { return (d.bounds_right - d.bounds_left) * (d.bounds_bottom - d.bounds_top); }

float iou(const FaceDetection& a, const FaceDetection& b) {
  const float w = std::max(0.0F, std::min(a.bounds_right, b.bounds_right) - std::max(a.bounds_left, b.bounds_left));
  const float h = std::max(0.0F, std::min(a.bounds_bottom, b.bounds_bottom) - std::max(a.bounds_top, b.bounds_top));
  const float inter = w * h;
  const float uni = area(a) + area(b) - inter;
  return inter / std::max(uni, kEpsilon);
}

}  // namespace

// Only ever shrinks: 1280x960 gets scale 0.5 and becomes 640x480, while 320x200 keeps scale 1. The
// floor of 1 matters for extreme shapes, as 10000x1 would otherwise round to a height of 0.
ScrfdLetterbox scrfd_letterbox(std::uint32_t width, std::uint32_t height) {
  const auto side = static_cast<float>(kScrfdInputSide);
  const float scale = std::min(side / static_cast<float>(std::max(width, height)), 1.0F);
  return {scale, std::max(saturating_round(scale * static_cast<float>(width)), 1U),
          std::max(saturating_round(scale * static_cast<float>(height)), 1U)};
}

bool scrfd_arguments_valid(std::uint32_t width, std::uint32_t height, float score_threshold, float nms_threshold) {
  auto unit = [](float v) { return std::isfinite(v) && v >= 0.0F && v <= 1.0F; };
  return width != 0 && height != 0 && unit(score_threshold) && unit(nms_threshold);
}

std::vector<float> scrfd_input_tensor(const RgbImage& image) {
  const auto box = scrfd_letterbox(image.width, image.height);
  // A picture scaled by 1 is its own resize; the canvas never gets wider than 640.
  const RgbImage resized = face::resize_triangle(image, std::min(box.width, kScrfdInputSide),
                                                 std::min(box.height, kScrfdInputSide));
  constexpr std::size_t plane = std::size_t{kScrfdInputSide} * kScrfdInputSide;
  // Black margins: (0 - 127.5) * 0.0078125.
  std::vector<float> tensor(kScrfdInputValues, -127.5F * 0.0078125F);
  for (std::uint32_t y = 0; y < resized.height; ++y) {
    for (std::uint32_t x = 0; x < resized.width; ++x) {
      // The picture sits in the top left corner, so decoding has no offset to undo. Channels lie
      // in separate planes: x 2, y 1, channel 1 lands at 409600 + 642 = 410242.
      const std::size_t at = static_cast<std::size_t>(y) * kScrfdInputSide + x;
      for (unsigned c = 0; c < 3; ++c) {
        tensor[c * plane + at] = (static_cast<float>(resized.at(x, y, c)) - 127.5F) * 0.0078125F;
      }
    }
  }
  return tensor;
}

std::expected<std::vector<FaceDetection>, std::string> decode_scrfd_outputs(
    const std::array<ScrfdStrideOutputs, 3>& outputs, float score_threshold, std::uint32_t width,
    std::uint32_t height) {
  const float scale = scrfd_letterbox(width, height).scale;
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  // Undoes the letterbox first, then divides by the source size. For a 1280 wide picture at scale
  // 0.5, model x 320 becomes 640 and then 0.5.
  auto fx = [&](float x) { return unit_clamp(x / scale / w); };
  auto fy = [&](float y) { return unit_clamp(y / scale / h); };

  std::vector<FaceDetection> found;
  for (std::size_t level = 0; level < kScrfdStrides.size(); ++level) {
    const std::uint32_t s = kScrfdStrides[level].stride;
    const auto sf = static_cast<float>(s);
    const std::size_t cells = kScrfdInputSide / s;
    // Each grid cell has two anchors. A stride of 32 would give 20 cells a side and 800 anchors.
    const std::size_t anchors = 2 * cells * cells;
    const auto& out = outputs[level];
    // Guards all the indexing below. One short level fails the whole call, while surplus values
    // are ignored.
    if (out.scores.size() < anchors || out.boxes.size() < 4 * anchors || out.keypoints.size() < 10 * anchors) {
      return std::unexpected(std::string("SCRFD output shape is too small"));
    }
    for (std::size_t i = 0; i < anchors; ++i) {
      const float score = out.scores[i];
      if (!std::isfinite(score) || !(score >= score_threshold)) continue;
      // Neighbouring anchors share a cell, and cells run row by row. With 20 cells a side, anchor
      // 43 is cell 21, which is column 1, row 1.
      const std::size_t cell = i / 2;
      const auto cx = static_cast<float>(cell % cells) * sf;
      const auto cy = static_cast<float>(cell / cells) * sf;
      const float* d = &out.boxes[4 * i];
      // The four box values are distances from the anchor point to each edge, measured in strides.
      const float left = cx - d[0] * sf;
      const float top = cy - d[1] * sf;
      const float right = cx + d[2] * sf;
      const float bottom = cy + d[3] * sf;
      // Written as negations so that a NaN edge is dropped too.
      if (!(right > left) || !(bottom > top)) continue;

      struct Point { float x = 0; float y = 0; };
      std::array<Point, 5> model_points{};
      for (std::size_t k = 0; k < 5; ++k) {
        model_points[k] = {fx(cx + out.keypoints[10 * i + 2 * k] * sf), fy(cy + out.keypoints[10 * i + 2 * k + 1] * sf)};
      }
      FaceDetection det;
      // Slot order: model keypoints 1, 0, 2, 4, 3.
      constexpr std::array<std::size_t, 5> from_model{1, 0, 2, 4, 3};
      for (std::size_t slot = 0; slot < 5; ++slot) {
        det.keypoints[2 * slot] = model_points[from_model[slot]].x;
        det.keypoints[2 * slot + 1] = model_points[from_model[slot]].y;
      }
      det.bounds_left = fx(left);
      det.bounds_top = fy(top);
      det.bounds_right = fx(right);
      det.bounds_bottom = fy(bottom);
      det.score = score;
      found.push_back(det);
    }
  }
  return found;
}

// An overlap equal to the threshold already rejects, so a threshold of 0 lets only the first box
// through.
bool passes_nms(std::span<const FaceDetection> kept, const FaceDetection& candidate, float iou_threshold) {
  for (const auto& k : kept) {
    const float v = iou(k, candidate);
    if (!(iou_threshold > v)) return false;
  }
  return true;
}

void sort_detections_by_score(std::vector<FaceDetection>& records) {
  std::stable_sort(records.begin(), records.end(), [](const FaceDetection& a, const FaceDetection& b) {
    // A total order keeps the sort well defined for any float, and stability leaves equal scores
    // in their incoming order.
    return std::strong_order(a.score, b.score) > 0;
  });
}

// Greedy suppression: a candidate is compared only with boxes already kept, so the sort must come
// first for the stronger face to win. A limit of 0 returns nothing.
std::vector<FaceDetection> suppress_face_detections(std::vector<FaceDetection> candidates, float iou_threshold,
                                                    std::size_t limit) {
  sort_detections_by_score(candidates);
  std::vector<FaceDetection> kept;
  for (const auto& c : candidates) {
    if (kept.size() >= limit) break;
    if (passes_nms(kept, c, iou_threshold)) kept.push_back(c);
  }
  return kept;
}

std::vector<FaceDetection> select_scrfd_detections(std::vector<FaceDetection> candidates, float nms_threshold) {
  return suppress_face_detections(std::move(candidates), nms_threshold, kScrfdMaxDetections);
}

}  // namespace ambrisa::ml

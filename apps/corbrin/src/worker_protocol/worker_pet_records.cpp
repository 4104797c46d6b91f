/*
 * Decides whether a decoded pet analysis is well formed, working from the profiles down to each
 * detection and its optional embedding; it reads only the record passed in.
 */
#include "worker_protocol/worker_pet_records.hpp"

#include <cmath>
#include <set>

namespace corbrin {
namespace {

bool unit_interval(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

// Finite values can still overflow the sum, so the norm is tested for finiteness too. A norm of
// 0.9995 passes and 0.998 does not.
bool is_unit_pet_embedding(const std::vector<float>& values) {
  if (values.size() != 512) return false;
  float sum = 0;
  for (const float v : values) {
    if (!std::isfinite(v)) return false;
    sum += v * v;
  }
  const float norm = std::sqrt(sum);
  return std::isfinite(norm) && std::fabs(norm - 1.0f) <= 0.001f;
}

bool detection_is_valid(const PetDetection& d) {
  if (!unit_interval(d.confidence) || !unit_interval(d.left) || !unit_interval(d.top) || !unit_interval(d.right) ||
      !unit_interval(d.bottom)) {
    return false;
  }
  // The comparisons are strict, so a box of zero width or height is refused.
  if (!(d.left < d.right) || !(d.top < d.bottom)) return false;
  return !d.embedding || is_unit_pet_embedding(*d.embedding);
}

}  // namespace

bool pet_analysis_is_valid(const PetAnalysisResult& result) {
  if (result.detector_profile.capability != "pet_detection" ||
      result.identity_profile.capability != "pet_identity_embedding") {
    return false;
  }
  if (result.detector_profile.model_profile_id == result.identity_profile.model_profile_id) return false;
  if (result.detections.size() > 300) return false;
  std::set<std::uint16_t> indexes;
  for (const auto& detection : result.detections) {
    // insert reports false for an index already seen, so the second of two detections numbered 4
    // fails the whole result.
    if (!detection_is_valid(detection) || !indexes.insert(detection.detection_index).second) return false;
  }
  return true;
}

}  // namespace corbrin

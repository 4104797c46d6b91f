#pragma once

#include <cmath>

#include "ambrisa/curation/records.hpp"

namespace ambrisa::curation::detail {

inline bool is_unit_score(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }

inline bool is_unit_score(const std::optional<float>& value) { return !value || is_unit_score(*value); }

// A positive capture gap, finite scores from zero through one, a floor not
// above the minimum and a fingerprint limit of at most 256 bits.
inline bool is_valid_policy(const CurationGroupingPolicy& policy) {
  return policy.max_capture_gap_seconds > 0 && is_unit_score(policy.min_visual_similarity) &&
         is_unit_score(policy.floor_visual_similarity) &&
         policy.floor_visual_similarity <= policy.min_visual_similarity &&
         is_unit_score(policy.auxiliary_score_threshold) && policy.max_fingerprint_distance <= 256;
}

}  // namespace ambrisa::curation::detail

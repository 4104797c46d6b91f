/*
 * Turns a strictness into policy numbers: the stricter it is, the shorter the capture gap and the
 * higher the similarity needed. The fingerprint limit is 31 in each, so a pair linked by
 * fingerprint stays linked whatever the strictness.
 */
#include "ambrisa/curation/records.hpp"

namespace ambrisa::curation {

CurationGroupingPolicy grouping_policy_for(GroupingStrictness strictness) {
  switch (strictness) {
    case GroupingStrictness::broad:
      return {.max_capture_gap_seconds = 30,
              .min_visual_similarity = 0.52f,
              .floor_visual_similarity = 0.52f,
              .auxiliary_score_threshold = 0.55f,
              .max_fingerprint_distance = 31};
    case GroupingStrictness::strict:
      return {.max_capture_gap_seconds = 10,
              .min_visual_similarity = 0.78f,
              .floor_visual_similarity = 0.78f,
              .auxiliary_score_threshold = 0.55f,
              .max_fingerprint_distance = 31};
    // Leaves the switch for the shared return, which also serves values outside the enumeration.
    case GroupingStrictness::balanced:
      break;
  }
  return {.max_capture_gap_seconds = 15,
          .min_visual_similarity = 0.64f,
          .floor_visual_similarity = 0.64f,
          .auxiliary_score_threshold = 0.55f,
          .max_fingerprint_distance = 31};
}

}  // namespace ambrisa::curation

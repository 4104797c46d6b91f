#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::curation {

using platform::Uuid;

// A capture time in UTC: whole seconds since 1970-01-01T00:00:00Z (rounded
// down) plus the nanoseconds into that second. Kept as two fields rather than
// one 64-bit nanosecond count so that any date a camera writes fits.
struct CaptureTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0 through 999'999'999

  template <class Duration>
  static constexpr CaptureTime from(std::chrono::sys_time<Duration> time) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(time);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(time - whole);
    return CaptureTime{static_cast<std::int64_t>(whole.time_since_epoch().count()),
                       static_cast<std::uint32_t>(rest.count())};
  }

  friend constexpr auto operator<=>(const CaptureTime&, const CaptureTime&) = default;
};

// One candidate asset as the catalog's curation pass reads it.
struct CurationSignal {
  std::optional<std::string> camera_key;  // "make/model"; compared byte for byte
  std::optional<float> sharpness_score;   // zero through one
  std::optional<float> quality_score;     // zero through one
  Uuid asset_id;
  std::optional<CaptureTime> captured_at;
};

// One candidate pair of assets.
struct PairEvidence {
  std::optional<float> visual_similarity;              // zero through one
  std::optional<std::uint16_t> fingerprint_distance;   // differing fingerprint bits
  Uuid left_asset_id;
  Uuid right_asset_id;
};

struct CurationGroupingPolicy {
  std::int64_t max_capture_gap_seconds = 15;     // greater than zero
  float min_visual_similarity = 0.64f;           // zero through one
  float floor_visual_similarity = 0.64f;         // zero through one, at most min_visual_similarity
  float auxiliary_score_threshold = 0.55f;       // zero through one
  std::uint16_t max_fingerprint_distance = 31;   // at most 256
};

// The user's related-photo grouping strictness.
enum class GroupingStrictness { broad, balanced, strict };

// The grouping policy of a strictness; balanced is the one used when the user
// has chosen none.
CurationGroupingPolicy grouping_policy_for(GroupingStrictness strictness = GroupingStrictness::balanced);

enum class RecommendationDecision { keep_best, review };

struct RecommendedAsset {
  std::optional<Uuid> recommended_asset_id;
  RecommendationDecision decision = RecommendationDecision::review;

  friend bool operator==(const RecommendedAsset&, const RecommendedAsset&) = default;
};

}  // namespace ambrisa::curation

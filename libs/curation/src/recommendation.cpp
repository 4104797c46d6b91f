#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "ambrisa/curation/grouping.hpp"
#include "policy.hpp"
#include "uuid_index.hpp"

namespace ambrisa::curation {
namespace {

// A key whose integer order is the IEEE total order of the float:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

struct Scored {
  Uuid asset_id;
  float score;
};

}  // namespace

std::expected<RecommendedAsset, CurationError> select_recommended_asset(
    std::span<const CurationSignal> signals, std::span<const Uuid> members, float min_quality,
    float min_margin) {
  if (!detail::is_unit_score(min_quality) || !detail::is_unit_score(min_margin) || members.size() < 2 ||
      members.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(CurationError{CurationErrorKind::InvalidPolicy});
  }

  detail::UuidIndex member_set(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) member_set.insert(members[i], static_cast<std::uint32_t>(i));

  // One score per member, the first in input order: a repeated signal must
  // not stand in for a member that has no score.
  std::vector<Scored> scored;
  scored.reserve(members.size());
  std::vector<bool> has_score(members.size(), false);
  for (const CurationSignal& signal : signals) {
    if (!signal.quality_score) continue;
    const auto position = member_set.find(signal.asset_id);
    if (!position || has_score[*position]) continue;
    has_score[*position] = true;
    scored.push_back({signal.asset_id, *signal.quality_score});
  }
  // A member without a score (or not among the signals) cannot be ranked.
  if (scored.size() != members.size()) return RecommendedAsset{std::nullopt, RecommendationDecision::review};

  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    const std::int32_t ka = total_order_key(a.score);
    const std::int32_t kb = total_order_key(b.score);
    if (ka != kb) return ka > kb;
    return a.asset_id < b.asset_id;
  });
  const Scored& best = scored[0];
  const float margin = best.score - scored[1].score;
  const bool clear = best.score >= min_quality && margin >= min_margin;
  return RecommendedAsset{best.asset_id, clear ? RecommendationDecision::keep_best : RecommendationDecision::review};
}

}  // namespace ambrisa::curation

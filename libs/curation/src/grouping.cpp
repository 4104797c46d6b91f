#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "ambrisa/curation/grouping.hpp"
#include "capture_gap.hpp"
#include "policy.hpp"
#include "uuid_index.hpp"

namespace ambrisa::curation {
namespace {

using Index = std::uint32_t;
constexpr Index kNone = std::numeric_limits<Index>::max();

std::unexpected<CurationError> fail(CurationErrorKind kind) { return std::unexpected(CurationError{kind}); }

bool pair_links(const CurationSignal& left, const CurationSignal& right, const PairEvidence& pair,
                const CurationGroupingPolicy& policy) {
  if (pair.fingerprint_distance && *pair.fingerprint_distance <= policy.max_fingerprint_distance) {
    return true;
  }
  return left.camera_key && right.camera_key && *left.camera_key == *right.camera_key &&
         left.captured_at && right.captured_at &&
         detail::within_capture_gap(*left.captured_at, *right.captured_at,
                                    policy.max_capture_gap_seconds) &&
         pair.visual_similarity && *pair.visual_similarity >= policy.min_visual_similarity;
}

// For every signal, the earlier signals it is linked to, as compressed rows:
// the links of signal i are earlier[offsets[i]] .. earlier[offsets[i + 1]].
// A link given twice appears twice, which changes nothing below.
struct EarlierLinks {
  std::vector<Index> offsets;
  std::vector<Index> earlier;
};

EarlierLinks to_rows(std::size_t signal_count, const std::vector<std::pair<Index, Index>>& links) {
  EarlierLinks rows;
  rows.offsets.assign(signal_count + 1, 0);
  for (const auto& [lower, upper] : links) ++rows.offsets[upper + 1];
  for (std::size_t i = 0; i < signal_count; ++i) rows.offsets[i + 1] += rows.offsets[i];
  rows.earlier.resize(links.size());
  std::vector<Index> fill(rows.offsets.begin(), rows.offsets.end() - 1);
  for (const auto& [lower, upper] : links) rows.earlier[fill[upper]++] = lower;
  return rows;
}

}  // namespace

// Members of one connected set, taken in input order, join the earliest seed
// they are directly linked to. A linked pair always lies in one connected set
// and seeds are created in input order, so "the first cluster whose seed this
// member links to" is the smallest-indexed seed among the member's earlier
// neighbours. One pass over the signals in input order, looking at each link
// once, gives every signal its seed without forming the sets at all.
std::expected<std::vector<AssetGroup>, CurationError> group_related_assets(
    std::span<const CurationSignal> signals, std::span<const PairEvidence> evidence,
    const CurationGroupingPolicy& policy) {
  if (!detail::is_valid_policy(policy)) return fail(CurationErrorKind::InvalidPolicy);
  if (signals.size() >= kNone) return fail(CurationErrorKind::InvalidSignals);

  const std::size_t count = signals.size();
  detail::UuidIndex index(count);
  for (std::size_t i = 0; i < count; ++i) {
    const CurationSignal& signal = signals[i];
    if (!index.insert(signal.asset_id, static_cast<Index>(i)) ||
        !detail::is_unit_score(signal.sharpness_score) || !detail::is_unit_score(signal.quality_score)) {
      return fail(CurationErrorKind::InvalidSignals);
    }
  }

  std::vector<std::pair<Index, Index>> links;
  for (const PairEvidence& pair : evidence) {
    const auto left = index.find(pair.left_asset_id);
    const auto right = index.find(pair.right_asset_id);
    if (!left || !right || *left == *right || !detail::is_unit_score(pair.visual_similarity)) {
      return fail(CurationErrorKind::InvalidPairEvidence);
    }
    if (pair_links(signals[*left], signals[*right], pair, policy)) {
      links.emplace_back(std::min(*left, *right), std::max(*left, *right));
    }
  }
  const EarlierLinks rows = to_rows(count, links);
  links = {};

  std::vector<Index> seed_of(count);
  std::vector<Index> cluster_size(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    Index seed = kNone;
    for (Index k = rows.offsets[i]; k < rows.offsets[i + 1]; ++k) {
      const Index neighbour = rows.earlier[k];
      if (seed_of[neighbour] == neighbour && neighbour < seed) seed = neighbour;
    }
    seed_of[i] = seed == kNone ? static_cast<Index>(i) : seed;
    ++cluster_size[seed_of[i]];
  }

  // Clusters of two or more, each filled in input order, then put in order.
  std::vector<Index> slot_of_seed(count, kNone);
  std::vector<AssetGroup> groups;
  for (std::size_t i = 0; i < count; ++i) {
    const Index seed = seed_of[i];
    if (cluster_size[seed] < 2) continue;
    if (slot_of_seed[seed] == kNone) {
      slot_of_seed[seed] = static_cast<Index>(groups.size());
      groups.emplace_back().reserve(cluster_size[seed]);
    }
    groups[slot_of_seed[seed]].push_back(signals[i].asset_id);
  }
  for (AssetGroup& group : groups) std::sort(group.begin(), group.end());
  std::sort(groups.begin(), groups.end(),
            [](const AssetGroup& a, const AssetGroup& b) { return a.front() < b.front(); });
  return groups;
}

}  // namespace ambrisa::curation

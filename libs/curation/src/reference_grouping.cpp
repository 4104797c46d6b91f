/*
 * Groups signals in separate passes that can be followed one at a time. Policy, signals and
 * evidence are checked in that order, and the first failure ends the call. Accepted pairs go both
 * into a union-find forest, which tells which signals are connected at all, and into a link set,
 * which tells which are connected directly. Components come from the forest, and the split into
 * clusters then asks the link set only. Hash containers are used for lookups and never walked, so
 * their order cannot reach the output.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ambrisa/curation/reference_grouping.hpp"

namespace ambrisa::curation::reference {
namespace {

// Folds the bytes in one at a time by xor and multiply; the unsigned product simply wraps.
struct UuidHash {
  std::size_t operator()(const Uuid& id) const {
    std::size_t h = 1469598103934665603ULL;
    for (auto byte : id.bytes()) h = (h ^ byte) * 1099511628211ULL;
    return h;
  }
};

// The standard library has no hash for pairs. Multiplying the first index before the xor keeps
// pairs such as (1, 2) and (2, 1) from cancelling to the same value.
struct LinkHash {
  std::size_t operator()(const std::pair<std::size_t, std::size_t>& link) const {
    return std::hash<std::size_t>{}(link.first * 1000003ULL ^ link.second);
  }
};

std::unexpected<CurationError> fail(CurationErrorKind kind) { return std::unexpected(CurationError{kind}); }

bool unit(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }

bool policy_ok(const CurationGroupingPolicy& p) {
  if (p.max_capture_gap_seconds <= 0) return false;
  if (!unit(p.min_visual_similarity)) return false;
  if (!unit(p.floor_visual_similarity)) return false;
  if (p.floor_visual_similarity > p.min_visual_similarity) return false;
  if (!unit(p.auxiliary_score_threshold)) return false;
  return p.max_fingerprint_distance <= 256;
}

// Whole seconds between two times, truncated toward zero: the seconds apart,
// moved one toward zero when the sub-second parts point the other way.
__extension__ typedef __int128 Wide;
// For 10.1 s and 5.9 s the seconds differ by 5 and the nanoseconds are negative, so the result is
// 4, matching the true 4.2 s truncated. A seconds difference of zero needs no correction, as the
// times are then less than a second apart.
Wide whole_seconds_between(const CaptureTime& a, const CaptureTime& b) {
  Wide seconds = static_cast<Wide>(a.seconds) - static_cast<Wide>(b.seconds);
  const std::int64_t nanos = static_cast<std::int64_t>(a.nanoseconds) - static_cast<std::int64_t>(b.nanoseconds);
  if (seconds > 0 && nanos < 0) seconds -= 1;
  if (seconds < 0 && nanos > 0) seconds += 1;
  return seconds;
}

// The first loop finds the root; the second points every node on the path straight at it, so later
// lookups are short. Parent must start with each node as its own root, or the walk would not end.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t node) {
  std::size_t root = node;
  while (parent[root] != root) root = parent[root];
  while (parent[node] != root) {
    const std::size_t next = parent[node];
    parent[node] = root;
    node = next;
  }
  return root;
}

}  // namespace

std::expected<std::vector<AssetGroup>, CurationError> group_related_assets_quadratic(
    std::span<const CurationSignal> signals, std::span<const PairEvidence> evidence,
    const CurationGroupingPolicy& policy) {
  // 1. The policy.
  if (!policy_ok(policy)) return fail(CurationErrorKind::InvalidPolicy);

  // 2. Index the signals.
  std::unordered_map<Uuid, std::size_t, UuidHash> index_of;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const CurationSignal& s = signals[i];
    // emplace leaves an existing entry alone and reports false, which is how a repeated identifier
    // is caught.
    if (!index_of.emplace(s.asset_id, i).second) return fail(CurationErrorKind::InvalidSignals);
    if (s.sharpness_score && !unit(*s.sharpness_score)) return fail(CurationErrorKind::InvalidSignals);
    if (s.quality_score && !unit(*s.quality_score)) return fail(CurationErrorKind::InvalidSignals);
  }

  // 3. The forest and the link set.
  std::vector<std::size_t> parent(signals.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  std::unordered_set<std::pair<std::size_t, std::size_t>, LinkHash> links;

  // 4. The evidence, in input order.
  for (const PairEvidence& pair : evidence) {
    const auto l = index_of.find(pair.left_asset_id);
    const auto r = index_of.find(pair.right_asset_id);
    if (l == index_of.end() || r == index_of.end()) return fail(CurationErrorKind::InvalidPairEvidence);
    // Both ends naming the same signal is an error, not a link to itself.
    if (l->second == r->second) return fail(CurationErrorKind::InvalidPairEvidence);
    if (pair.visual_similarity && !unit(*pair.visual_similarity)) {
      return fail(CurationErrorKind::InvalidPairEvidence);
    }
    const std::size_t li = l->second;
    const std::size_t ri = r->second;
    const CurationSignal& left = signals[li];
    const CurationSignal& right = signals[ri];

    // A fingerprint match is enough alone; a missing camera key, time or similarity only rules out
    // the visual route.
    const bool fingerprint_match =
        pair.fingerprint_distance.has_value() && *pair.fingerprint_distance <= policy.max_fingerprint_distance;
    bool visual_match = false;
    if (left.camera_key.has_value() && right.camera_key.has_value() && *left.camera_key == *right.camera_key &&
        left.captured_at.has_value() && right.captured_at.has_value()) {
      Wide gap = whole_seconds_between(*left.captured_at, *right.captured_at);
      if (gap < 0) gap = -gap;
      visual_match = gap <= static_cast<Wide>(policy.max_capture_gap_seconds) &&
                     pair.visual_similarity.has_value() &&
                     *pair.visual_similarity >= policy.min_visual_similarity;
    }
    if (!fingerprint_match && !visual_match) continue;

    // Smaller index first, so a pair given as (5, 2) or (2, 5) is stored once and step 6 finds it
    // either way.
    links.insert({std::min(li, ri), std::max(li, ri)});
    const std::size_t left_root = find_root(parent, li);
    const std::size_t right_root = find_root(parent, ri);
    // Which root wins does not affect the output, since components are numbered by their first
    // member.
    if (left_root != right_root) parent[right_root] = left_root;
  }

  // 5. Components, each in input order, in order of first appearance.
  std::unordered_map<std::size_t, std::size_t> component_of_root;
  std::vector<std::vector<std::size_t>> components;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const std::size_t root = find_root(parent, i);
    auto [it, added] = component_of_root.emplace(root, components.size());
    if (added) components.emplace_back();
    components[it->second].push_back(i);
  }

  // 6. Split each component around seeds.
  std::vector<std::vector<std::size_t>> clusters;
  for (const auto& component : components) {
    // Only this component's clusters are scanned: linked signals always share a component, so
    // earlier clusters cannot match.
    const std::size_t first_cluster = clusters.size();
    for (const std::size_t member : component) {
      bool joined = false;
      for (std::size_t c = first_cluster; c < clusters.size(); ++c) {
        // The seed stays in front because members are only appended.
        const std::size_t seed = clusters[c].front();
        if (links.contains({std::min(member, seed), std::max(member, seed)})) {
          clusters[c].push_back(member);
          joined = true;
          break;
        }
      }
      // With links 0-1 and 1-2, signal 0 becomes a seed and 1 joins it. Signal 2 is linked to 1
      // but not to seed 0, so it starts its own cluster, which step 7 drops if nothing joins it.
      if (!joined) clusters.push_back({member});
    }
  }

  // 7. Drop clusters of one and order each cluster's identifiers.
  std::vector<AssetGroup> groups;
  for (const auto& cluster : clusters) {
    if (cluster.size() < 2) continue;
    AssetGroup group;
    for (const std::size_t member : cluster) group.push_back(signals[member].asset_id);
    // Puts the smallest identifier in front, where step 8 reads it. Each signal is in one cluster,
    // so no two groups tie.
    std::sort(group.begin(), group.end());
    groups.push_back(std::move(group));
  }

  // 8. Order the groups by their smallest identifier.
  std::sort(groups.begin(), groups.end(),
            [](const AssetGroup& a, const AssetGroup& b) { return a.front() < b.front(); });
  return groups;
}

}  // namespace ambrisa::curation::reference

#include "curation/regrouping.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "ambrisa/curation/grouping.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::commands {
namespace {

using db::catalog::CurationGroupRecord;
using db::catalog::CurationMemberRecord;
using db::catalog::RegroupingCandidate;
using db::catalog::RegroupingPair;
using platform::Uuid;

// The keeper must score at least this and lead the runner-up by the margin.
constexpr float kMinKeeperQuality = 0.8f;
constexpr float kMinKeeperMargin = 0.03f;

curation::CurationSignal signal_of(const RegroupingCandidate& c) {
  curation::CurationSignal s;
  s.camera_key = c.camera_key;
  s.sharpness_score = c.sharpness_score;
  s.quality_score = c.overall_score;
  s.asset_id = c.asset_id;
  if (c.captured_at_micros) {
    std::int64_t seconds = *c.captured_at_micros / 1'000'000;
    std::int64_t micros = *c.captured_at_micros % 1'000'000;
    if (micros < 0) {
      micros += 1'000'000;
      --seconds;
    }
    s.captured_at = curation::CaptureTime{seconds, static_cast<std::uint32_t>(micros * 1000)};
  }
  return s;
}

// A name-based id: the SHA-256 of the space, the profile and the sorted
// members, laid out as a version 5 UUID.
Uuid group_id_of(const Uuid& space_id, const Uuid& profile_id, std::vector<Uuid> members) {
  std::sort(members.begin(), members.end());
  std::string name = "curation-group:" + space_id.to_string() + ":" + profile_id.to_string();
  for (const Uuid& id : members) name += ":" + id.to_string();
  const std::string digest = platform::sha256_bytes(name);
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(digest[i]);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

}  // namespace

std::expected<CurationGroupRecord, ml::MlError> build_curation_group(const Uuid& space_id,
                                                                     const Uuid& model_profile_id,
                                                                     std::span<const RegroupingCandidate> candidates,
                                                                     std::span<const RegroupingPair> pairs,
                                                                     std::span<const Uuid> cluster) {
  std::map<Uuid, const RegroupingCandidate*> by_id;
  for (const RegroupingCandidate& c : candidates) by_id.emplace(c.asset_id, &c);
  std::vector<curation::CurationSignal> signals;
  for (const Uuid& id : cluster) {
    auto found = by_id.find(id);
    if (found != by_id.end()) signals.push_back(signal_of(*found->second));
  }
  auto decision = curation::select_recommended_asset(signals, cluster, kMinKeeperQuality, kMinKeeperMargin);
  if (!decision) return std::unexpected(ml::MlError::curation_policy(decision.error()));

  // Members by quality, best first (unscored last), then id; the keeper leads.
  std::vector<Uuid> order(cluster.begin(), cluster.end());
  auto quality = [&](const Uuid& id) -> std::optional<float> {
    auto found = by_id.find(id);
    return found == by_id.end() ? std::nullopt : found->second->overall_score;
  };
  std::stable_sort(order.begin(), order.end(), [&](const Uuid& a, const Uuid& b) {
    const auto qa = quality(a), qb = quality(b);
    if (qa.has_value() != qb.has_value()) return qa.has_value();
    if (qa && *qa != *qb) return *qa > *qb;
    return a < b;
  });
  const Uuid keeper = decision->recommended_asset_id.value_or(order.front());
  std::stable_partition(order.begin(), order.end(), [&](const Uuid& id) { return id == keeper; });

  CurationGroupRecord group;
  group.group_id = group_id_of(space_id, model_profile_id, {cluster.begin(), cluster.end()});
  group.model_profile_id = model_profile_id;
  group.kind = "burst";
  group.recommendation =
      decision->decision == curation::RecommendationDecision::keep_best ? "keep_best" : "review";
  group.merge_feasibility = "unsafe";
  group.recommended_asset_id = keeper;
  group.expected_reclaimable_bytes = 0;
  // How alike the least alike linked members of the group are.
  float confidence = 1;
  bool linked = false;
  for (const RegroupingPair& pair : pairs) {
    const bool left = std::find(cluster.begin(), cluster.end(), pair.left_asset_id) != cluster.end();
    const bool right = std::find(cluster.begin(), cluster.end(), pair.right_asset_id) != cluster.end();
    if (left && right && std::isfinite(pair.visual_similarity)) {
      confidence = std::min(confidence, std::clamp(pair.visual_similarity, 0.0f, 1.0f));
      linked = true;
    }
  }
  group.confidence = linked ? confidence : 0;
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    CurationMemberRecord m;
    m.asset_id = order[rank];
    m.role = order[rank] == keeper ? "recommended" : "alternative";
    m.rank = static_cast<std::uint16_t>(rank);
    if (auto found = by_id.find(order[rank]); found != by_id.end()) {
      const RegroupingCandidate& c = *found->second;
      m.quality_score = c.overall_score;
      m.sharpness_score = c.sharpness_score;
      m.eyes_open_score = c.eyes_open_score;
      m.exposure_score = c.exposure_score;
      m.detected_face_count = c.detected_face_count;
      m.face_evidence_status = c.evidence_status;
    } else {
      m.face_evidence_status = "not_evaluated";
    }
    group.members.push_back(std::move(m));
  }
  return group;
}

std::expected<std::uint64_t, tessit::AnalysisError> refresh_curation_groups(const db::Pool& pool,
                                                                            const ml::CurationProvider& provider,
                                                                            const Uuid& space_id,
                                                                            curation::GroupingStrictness strictness,
                                                                            int limit) {
  const curation::CurationGroupingPolicy policy = curation::grouping_policy_for(strictness);
  std::optional<Uuid> profile;
  for (const ml::ModelProfileDescriptor& descriptor : provider.profiles()) {
    if (descriptor.capability == "visual_embedding") {
      profile = descriptor.model_profile_id;
      break;
    }
  }
  if (!profile) return std::unexpected(ml::MlError::fixed(ml::MlErrorKind::NoCapabilities));
  auto loaded = db::catalog::load_curation_candidates(pool, space_id, *profile, limit, policy.max_capture_gap_seconds,
                                                      policy.min_visual_similarity);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->candidates.empty()) return 0;

  std::vector<curation::CurationSignal> signals;
  for (const RegroupingCandidate& c : loaded->candidates) signals.push_back(signal_of(c));
  std::vector<curation::PairEvidence> evidence;
  for (const RegroupingPair& pair : loaded->pairs) {
    evidence.push_back({pair.visual_similarity, std::nullopt, pair.left_asset_id, pair.right_asset_id});
  }
  auto clusters = curation::group_related_assets(signals, evidence, policy);
  if (!clusters) return std::unexpected(ml::MlError::curation_policy(clusters.error()));

  std::vector<Uuid> kept;
  for (const curation::AssetGroup& cluster : *clusters) {
    auto group = build_curation_group(space_id, *profile, loaded->candidates, loaded->pairs, cluster);
    if (!group) return std::unexpected(group.error());
    auto stored = db::catalog::store_curation_group(pool, space_id, *group);
    if (!stored && stored.error().code() != db::DbErrorCode::CurationGroupFinalized) {
      return std::unexpected(stored.error());
    }
    kept.push_back(group->group_id);
  }
  std::vector<Uuid> candidate_ids;
  for (const RegroupingCandidate& c : loaded->candidates) candidate_ids.push_back(c.asset_id);
  auto removed = db::catalog::delete_stale_curation_groups(pool, space_id, *profile, kept, candidate_ids);
  if (!removed) return std::unexpected(removed.error());
  return *removed;
}

}  // namespace ambrisa::commands

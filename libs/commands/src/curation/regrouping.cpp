/*
 * Rebuilds a space's stored groups of related shots from the candidates and pair similarities in
 * the catalog. refresh_curation_groups drives the run: it loads the candidates, clusters them, has
 * evaluate_burst_group turn each cluster into a record, stores the records and then deletes stale
 * groups. A group's id is derived from its profile and members, so an unchanged cluster gets the
 * same id on the next run. The deletion relies on the ids gathered while storing, so it has to
 * come last.
 */
#include "curation/regrouping.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <limits>
#include <set>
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
// At or below these a member other than the keeper is flagged.
constexpr float kBlurredSharpness = 0.55f;
constexpr float kPoorExposure = 0.35f;
constexpr float kClosedEyes = 0.4f;

// Converts a catalog candidate to the form the grouping policy reads. The overall score becomes
// the quality score, and a candidate without a capture time leaves that field unset.
curation::CurationSignal signal_of(const RegroupingCandidate& c) {
  curation::CurationSignal s;
  s.camera_key = c.camera_key;
  s.sharpness_score = c.sharpness_score;
  s.quality_score = c.overall_score;
  s.asset_id = c.asset_id;
  if (c.captured_at_micros) {
    std::int64_t seconds = *c.captured_at_micros / 1'000'000;
    std::int64_t micros = *c.captured_at_micros % 1'000'000;
    // Division truncates towards zero, so times before the epoch need a borrow to keep the
    // fraction positive. For -1 microsecond, seconds is 0 and micros is -1; this makes them -1 and
    // 999999.
    if (micros < 0) {
      micros += 1'000'000;
      --seconds;
    }
    // Microseconds become nanoseconds; the largest value, 999999000, fits in 32 bits.
    s.captured_at = curation::CaptureTime{seconds, static_cast<std::uint32_t>(micros * 1000)};
  }
  return s;
}

// A name-based id: the SHA-256 of the profile followed by each member id
// (ascending, each after a zero byte), laid out as a version 5 UUID.
Uuid group_id_of(const Uuid& profile_id, std::span<const Uuid> members) {
  std::vector<std::string> ids;
  ids.reserve(members.size());
  for (const Uuid& id : members) ids.push_back(id.to_string());
  // Sorting makes the id independent of the order in which the clustering lists the members.
  std::sort(ids.begin(), ids.end());
  std::string name = profile_id.to_string();
  for (const std::string& id : ids) {
    name += '\0';
    name += id;
  }
  const std::string digest = platform::sha256_bytes(name);
  std::array<std::uint8_t, 16> bytes{};
  // The first 16 bytes of the digest are used and the rest dropped.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(digest[i]);
  // The masks replace the version and variant bits and keep the others: 0xAB becomes 0x5B here,
  // and 0xFF becomes 0xBF on the next line.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

// Raises `best` to `value`; a NaN never replaces a number.
void raise_to(std::optional<float>& best, const std::optional<float>& value) {
  if (!value) return;
  // A comparison with NaN is false, so a NaN value cannot displace 0.4, while the isnan test lets
  // 0.4 displace a NaN that came first.
  if (!best || std::isnan(*best) || *value > *best) best = *value;
}

// Scores closer than one float step at 1.0 count as the same.
bool same_score(const std::optional<float>& a, const std::optional<float>& b) {
  // Two absent scores are not the same, so a member without a score earns no reason from a group
  // that has none either.
  return a && b && std::fabs(*a - *b) <= std::numeric_limits<float>::epsilon();
}

// False for an absent score and for NaN, so missing data does not flag a member.
bool at_most(const std::optional<float>& score, float limit) { return score && *score <= limit; }

}  // namespace

// Gives the recommended member its strengths and any other member its problems, not a mix of both.
// The maxima must cover the whole group, the member included, because a strength means equalling
// the group's best; a tie for best still counts.
std::vector<curation::CurationReason> member_reasons(const RegroupingCandidate& member, bool is_recommended,
                                                     const BurstGroupMaxima& maxima) {
  using curation::CurationReason;
  std::vector<CurationReason> reasons;
  // Eye and expression scores count only when the face evidence is comparable; sharpness and
  // exposure are judged regardless.
  const bool comparable = member.evidence_status == "comparable";
  if (is_recommended) {
    if (same_score(member.sharpness_score, maxima.sharpness)) reasons.push_back(CurationReason::sharpest);
    if (same_score(member.exposure_score, maxima.exposure)) reasons.push_back(CurationReason::best_exposure);
    if (comparable && same_score(member.eyes_open_score, maxima.eyes_open)) {
      reasons.push_back(CurationReason::eyes_open);
    }
    if (comparable && same_score(member.expression_score, maxima.expression)) {
      reasons.push_back(CurationReason::best_expression);
    }
    return reasons;
  }
  // The limits are inclusive and the flags add up: sharpness 0.5 with exposure 0.35 gives both
  // blur and exposure_problem.
  if (at_most(member.sharpness_score, kBlurredSharpness)) reasons.push_back(CurationReason::blur);
  if (at_most(member.exposure_score, kPoorExposure)) reasons.push_back(CurationReason::exposure_problem);
  if (comparable && at_most(member.eyes_open_score, kClosedEyes)) reasons.push_back(CurationReason::eyes_closed);
  return reasons;
}

// Builds the record for one cluster without touching the catalog. The members and pairs may span
// the whole candidate set, since the group's ids filter both.
std::expected<CurationGroupRecord, ml::MlError> evaluate_burst_group(const Uuid& /*space_id*/,
                                                                     const Uuid& model_profile_id,
                                                                     std::span<const RegroupingCandidate> members,
                                                                     std::span<const RegroupingPair> pairs,
                                                                     std::span<const Uuid> group) {
  const std::set<Uuid> in_group(group.begin(), group.end());
  std::vector<const RegroupingCandidate*> sorted;
  std::vector<curation::CurationSignal> signals;
  for (const RegroupingCandidate& c : members) {
    if (!in_group.contains(c.asset_id)) continue;
    sorted.push_back(&c);
    signals.push_back(signal_of(c));
  }
  auto decision = curation::select_recommended_asset(signals, group, kMinKeeperQuality, kMinKeeperMargin);
  if (!decision) return std::unexpected(ml::MlError::curation_policy(decision.error()));

  // Best overall score first in the floats' total order, an absent score
  // counting as -1; ties by the id's text.
  std::stable_sort(sorted.begin(), sorted.end(), [](const RegroupingCandidate* a, const RegroupingCandidate* b) {
    // Plain comparison of floats is not a valid sort order once a NaN appears, and
    // std::stable_sort requires one. The total order supplies it, and the id breaks ties so that
    // repeated runs rank alike.
    const auto order = std::strong_order(a->overall_score.value_or(-1.0f), b->overall_score.value_or(-1.0f));
    if (order != 0) return order > 0;
    return a->asset_id.to_string() < b->asset_id.to_string();
  });
  const bool keep_best = decision->decision == curation::RecommendationDecision::keep_best;
  std::optional<Uuid> keeper = decision->recommended_asset_id;
  // Without a clear winner the top-ranked member stands in, so a group under review still names an
  // asset. This depends on the sort above.
  if (!keeper && !sorted.empty()) keeper = sorted.front()->asset_id;

  BurstGroupMaxima maxima;
  for (const RegroupingCandidate* c : sorted) {
    raise_to(maxima.sharpness, c->sharpness_score);
    raise_to(maxima.exposure, c->exposure_score);
    raise_to(maxima.eyes_open, c->eyes_open_score);
    raise_to(maxima.expression, c->expression_score);
  }

  CurationGroupRecord record;
  record.group_id = group_id_of(model_profile_id, group);
  record.model_profile_id = model_profile_id;
  record.kind = "burst";
  record.recommendation = keep_best ? "keep_best" : "review";
  record.merge_feasibility = "unsafe";
  // The default id is reached only when none of the candidates belongs to the group.
  record.recommended_asset_id = keeper.value_or(Uuid());
  record.expected_reclaimable_bytes = 0;
  // How alike the most alike pair inside the group is.
  float confidence = 0;
  // Pairs of 0.91 and 0.95 inside the group give 0.95. A pair with one end outside is ignored, and
  // with no pair inside the confidence stays 0.
  for (const RegroupingPair& pair : pairs) {
    if (in_group.contains(pair.left_asset_id) && in_group.contains(pair.right_asset_id) &&
        pair.visual_similarity > confidence) {
      confidence = pair.visual_similarity;
    }
  }
  record.confidence = confidence;
  for (std::size_t rank = 0; rank < sorted.size(); ++rank) {
    const RegroupingCandidate& c = *sorted[rank];
    const bool recommended = keep_best && keeper == c.asset_id;
    CurationMemberRecord m;
    m.asset_id = c.asset_id;
    // With a clear winner the keeper is "recommended" and the others "remove_candidate"; under
    // review every member is an "alternative".
    m.role = !keep_best ? "alternative" : recommended ? "recommended" : "remove_candidate";
    // Ranks start at 0 and stop at 65535 instead of wrapping round.
    m.rank = static_cast<std::uint16_t>(std::min<std::size_t>(rank, std::numeric_limits<std::uint16_t>::max()));
    m.quality_score = c.overall_score;
    m.sharpness_score = c.sharpness_score;
    m.eyes_open_score = c.eyes_open_score;
    m.exposure_score = c.exposure_score;
    m.detected_face_count = c.detected_face_count;
    m.face_evidence_status = c.evidence_status;
    for (curation::CurationReason reason : member_reasons(c, recommended, maxima)) {
      m.reasons.emplace_back(curation::curation_reason_name(reason));
    }
    record.members.push_back(std::move(m));
  }
  return record;
}

// Returns the number the stale-group deletion reports, not the number of groups found or stored.
std::expected<std::uint64_t, tessit::AnalysisError> refresh_curation_groups(const db::Pool& pool,
                                                                            const ml::CurationProvider& provider,
                                                                            const Uuid& space_id,
                                                                            curation::GroupingStrictness strictness,
                                                                            int limit) {
  const curation::CurationGroupingPolicy policy = curation::grouping_policy_for(strictness);
  std::optional<Uuid> profile;
  // The first profile with the visual_embedding capability is used for loading, for the group ids
  // and for the deletion; a provider without one is an error.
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
  // With no candidates the run ends before the deletion, so stored groups stay as they are.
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
    auto group = evaluate_burst_group(space_id, *profile, loaded->candidates, loaded->pairs, cluster);
    if (!group) return std::unexpected(group.error());
    auto stored = db::catalog::store_curation_group(pool, space_id, *group);
    // A group the catalog reports as finalized is not a failure. Its id still joins the kept list,
    // so the run goes on and the deletion is told about it.
    if (!stored && stored.error().code() != db::DbErrorCode::CurationGroupFinalized) {
      return std::unexpected(stored.error());
    }
    kept.push_back(group->group_id);
  }
  std::vector<Uuid> candidate_ids;
  for (const RegroupingCandidate& c : loaded->candidates) candidate_ids.push_back(c.asset_id);
  // By now the kept list holds the id of every cluster; an earlier call would pass an incomplete
  // list. An error above returns before this point, so a failed run deletes nothing here.
  auto removed = db::catalog::delete_stale_curation_groups(pool, space_id, *profile, kept, candidate_ids);
  if (!removed) return std::unexpected(removed.error());
  return *removed;
}

}  // namespace ambrisa::commands

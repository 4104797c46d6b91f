#pragma once

// Rebuilding the pending related-shot groups of a space for a grouping
// strictness with a curation provider's visual-embedding profile.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ambrisa/curation/curation_reason.hpp"
#include "ambrisa/curation/records.hpp"
#include "ambrisa/db/catalog/curation_regrouping.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/ml/curation_provider.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/tessit/analysis_error.hpp"

namespace ambrisa::commands {

// The largest score of each kind over a group's members; none when no member
// has one.
struct BurstGroupMaxima {
  std::optional<float> sharpness;
  std::optional<float> exposure;
  std::optional<float> eyes_open;
  std::optional<float> expression;
};

// Why a member is kept (the recommended one of a keep_best group: it has the
// group's best sharpness, exposure and, with comparable faces, eyes-open and
// expression scores) or flagged (any other member: blurred, badly exposed,
// eyes closed).
std::vector<curation::CurationReason> member_reasons(const db::catalog::RegroupingCandidate& member,
                                                     bool is_recommended, const BurstGroupMaxima& maxima);

// The group record of one burst: the members of `group` found among
// `members`, ranked by overall score (best first, unscored last, then by id),
// with their roles and reasons; the keeper the ranking picks; the confidence
// the highest similarity of a pair inside the group. The id is derived from
// the profile and the member ids alone, so the same burst keeps its id
// between runs whatever order its members come in. Fails only when the
// ranking refuses the group.
std::expected<db::catalog::CurationGroupRecord, ml::MlError> evaluate_burst_group(
    const platform::Uuid& space_id, const platform::Uuid& model_profile_id,
    std::span<const db::catalog::RegroupingCandidate> members, std::span<const db::catalog::RegroupingPair> pairs,
    std::span<const platform::Uuid> group);

// Candidates (at most `limit`), clusters, groups stored one by one (a decided
// group met again is left as it is), then the stale pending groups removed;
// the number removed.
std::expected<std::uint64_t, tessit::AnalysisError> refresh_curation_groups(const db::Pool& pool,
                                                                            const ml::CurationProvider& provider,
                                                                            const platform::Uuid& space_id,
                                                                            curation::GroupingStrictness strictness,
                                                                            int limit);

}  // namespace ambrisa::commands

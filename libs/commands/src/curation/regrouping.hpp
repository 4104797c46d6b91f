#pragma once

// Rebuilding the pending related-shot groups of a space for a grouping
// strictness with a curation provider's visual-embedding profile.
#include <cstdint>
#include <expected>
#include <span>

#include "ambrisa/curation/records.hpp"
#include "ambrisa/db/catalog/curation_regrouping.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/ml/curation_provider.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/tessit/analysis_error.hpp"

namespace ambrisa::commands {

// One group of a cluster: a burst whose keeper is the best-scored member when
// it clearly leads, else a group for review. The id is derived from the space,
// the profile and the members, so the same cluster keeps its id between runs.
std::expected<db::catalog::CurationGroupRecord, ml::MlError> build_curation_group(
    const platform::Uuid& space_id, const platform::Uuid& model_profile_id,
    std::span<const db::catalog::RegroupingCandidate> candidates, std::span<const db::catalog::RegroupingPair> pairs,
    std::span<const platform::Uuid> cluster);

// Candidates (at most `limit`), clusters, groups stored one by one (a decided
// group met again is left as it is), then the stale pending groups removed;
// the number removed.
std::expected<std::uint64_t, tessit::AnalysisError> refresh_curation_groups(const db::Pool& pool,
                                                                            const ml::CurationProvider& provider,
                                                                            const platform::Uuid& space_id,
                                                                            curation::GroupingStrictness strictness,
                                                                            int limit);

}  // namespace ambrisa::commands

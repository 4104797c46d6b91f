#pragma once

#include <expected>
#include <span>
#include <vector>

#include "ambrisa/curation/error.hpp"
#include "ambrisa/curation/records.hpp"

namespace ambrisa::curation {

// A group of related assets: at least two identifiers in ascending order.
using AssetGroup = std::vector<Uuid>;

// Groups related shots. A pair links when its fingerprint distance is within
// the policy's limit, or when both assets come from the same camera, were
// captured within the allowed gap (whole seconds, truncated) and look similar
// enough. Each set of linked assets is split into clusters around seeds taken
// in input order: an asset joins the earliest seed it is directly linked to,
// or becomes a seed itself. Clusters of one are dropped; the groups come back
// sorted by their smallest identifier. Runs in time linear in signals plus
// evidence (apart from the final sorts) and gives the same output for the
// same inputs in the same order.
std::expected<std::vector<AssetGroup>, CurationError> group_related_assets(
    std::span<const CurationSignal> signals, std::span<const PairEvidence> evidence,
    const CurationGroupingPolicy& policy);

// Picks the member of one group with the highest quality score (ties to the
// smaller identifier). The decision is keep_best only when that score reaches
// min_quality and leads the runner-up by at least min_margin; a member without
// a quality score leaves the group without a recommended asset, for review.
std::expected<RecommendedAsset, CurationError> select_recommended_asset(
    std::span<const CurationSignal> signals, std::span<const Uuid> members, float min_quality,
    float min_margin);

}  // namespace ambrisa::curation

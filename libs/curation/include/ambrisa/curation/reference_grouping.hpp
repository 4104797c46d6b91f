#pragma once

#include <expected>
#include <span>
#include <vector>

#include "ambrisa/curation/grouping.hpp"

namespace ambrisa::curation::reference {

// The grouping done step by step the plain way: a union-find forest over the
// signals, a set of links, components gathered in input order and each one
// split by scanning its seeds for every member (quadratic in a component's
// size). Kept only to check group_related_assets against; do not ship it in a
// hot path.
std::expected<std::vector<AssetGroup>, CurationError> group_related_assets_quadratic(
    std::span<const CurationSignal> signals, std::span<const PairEvidence> evidence,
    const CurationGroupingPolicy& policy);

}  // namespace ambrisa::curation::reference

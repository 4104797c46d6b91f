#pragma once

// The preview-tier thumbnails kept for analysis escalation, beyond the
// space's budget.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct AnalysisPreviewRow {
  platform::Uuid asset_id;
  std::string cache_path;
};

// The space's escalated preview rows ranked by last use (most recent first,
// then asset identifier descending) past the first `budget`, nearest to the
// budget first, at most `limit`. Previews that a queued or running
// preview-input curation job of the asset still needs are not ranked.
std::expected<std::vector<AnalysisPreviewRow>, DbError> list_analysis_previews_over_budget(
    const Pool& pool, const platform::Uuid& space_id, std::uint64_t budget, std::uint16_t limit);

}  // namespace ambrisa::db::catalog

/*
 * Picks the preview thumbnails of one space that fall beyond a keep budget, with asset id and
 * cache path. One statement ranks them by last access, newest first, and returns the ranks above
 * the budget, up to the limit; nothing is deleted here. Previews with a queued or running analysis
 * job on that tier are left out before the ranking, so they take up no place in the budget.
 */
#include "ambrisa/db/catalog/analysis_previews.hpp"

#include <algorithm>
#include <limits>

#include "ambrisa/db/catalog/pooled_reads.hpp"

namespace ambrisa::db::catalog {

std::expected<std::vector<AnalysisPreviewRow>, DbError> list_analysis_previews_over_budget(
    const Pool& pool, const platform::Uuid& space_id, std::uint64_t budget, std::uint16_t limit) {
  // The rank is bound as a signed 64-bit value, so a larger budget is clamped instead of turning
  // negative. A budget of 3 with a limit of 2 returns ranks 4 and 5.
  const auto rank = static_cast<std::int64_t>(
      std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  return fetch_records<AnalysisPreviewRow>(
      pool,
      "WITH ranked AS (SELECT artifact.asset_id, artifact.cache_path, row_number() OVER (ORDER BY "
      "artifact.last_accessed_at DESC, artifact.asset_id DESC) AS keep_rank FROM thumbnail_artifacts artifact JOIN "
      "assets asset ON asset.asset_id = artifact.asset_id WHERE asset.space_id = $1 AND artifact.tier = 'preview' AND "
      "artifact.analysis_escalation = true AND NOT EXISTS (SELECT 1 FROM jobs active WHERE active.space_id = $1 AND "
      "active.kind = 'analyze_curation_asset' AND active.state IN ('queued', 'running') AND "
      "active.payload->>'analysisInputTier' = 'preview' AND active.payload->>'assetId' = artifact.asset_id::text)) "
      "SELECT asset_id, cache_path FROM ranked WHERE keep_rank > $2 ORDER BY keep_rank LIMIT $3",
      {space_id, rank, static_cast<std::int64_t>(limit)},
      [](const Row& row) -> std::expected<AnalysisPreviewRow, DbError> {
        RowReader r(row);
        AnalysisPreviewRow out{r.get<platform::Uuid>("asset_id"), r.get<std::string>("cache_path")};
        if (!r.ok()) return std::unexpected(r.error());
        return out;
      });
}

}  // namespace ambrisa::db::catalog

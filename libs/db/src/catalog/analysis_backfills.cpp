#include "ambrisa/db/catalog/analysis_backfills.hpp"

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {

std::expected<std::vector<BackfillCandidate>, DbError> stale_semantic_candidates(const Pool& pool,
                                                                                const platform::Uuid& space_id,
                                                                                const platform::Uuid& profile_id,
                                                                                std::int64_t limit) {
  if (limit < 1 || limit > 500) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(
      "SELECT asset.asset_id, asset.original_blob_hash, thumbnail.cache_path FROM library_presentation_assets asset "
      "JOIN thumbnail_artifacts thumbnail ON thumbnail.asset_id = asset.asset_id AND thumbnail.tier = 'grid' AND "
      "thumbnail.source_blob_hash = asset.original_blob_hash WHERE asset.space_id = $1 AND asset.trashed_at IS NULL "
      "AND NOT asset.is_archived AND asset.media_kind IN ('image', 'raw_image', 'live_zevir') AND NOT EXISTS (SELECT "
      "1 FROM asset_visual_embeddings embedding WHERE embedding.asset_id = asset.asset_id AND embedding.space_id = "
      "asset.space_id AND embedding.model_profile_id = $2 AND embedding.source_blob_hash = asset.original_blob_hash) "
      "AND NOT EXISTS (SELECT 1 FROM jobs job WHERE job.space_id = asset.space_id AND job.kind = "
      "'analyze_semantic_asset' AND job.state IN ('failed', 'canceled', 'paused') AND job.payload->>'assetId' = "
      "asset.asset_id::text AND job.payload->>'sourceBlob' = asset.original_blob_hash AND "
      "job.payload->'analysisProfiles' ? ($2::uuid)::text) AND EXISTS (SELECT 1 FROM asset_sources source JOIN "
      "library_files file ON file.library_id = source.library_id AND file.relative_path = source.relative_path "
      "WHERE source.asset_id = asset.asset_id AND file.state <> 'missing') ORDER BY asset.imported_at, "
      "asset.asset_id LIMIT $3",
      {space_id, profile_id, limit});
  if (!rows) return std::unexpected(rows.error());
  std::vector<BackfillCandidate> candidates;
  for (const auto& row : *rows) {
    RowReader r(row);
    BackfillCandidate candidate{r.get<platform::Uuid>("asset_id"), r.get<std::string>("original_blob_hash"),
                                r.get<std::string>("cache_path")};
    if (!r.ok()) return std::unexpected(r.error());
    auto hash = parse_blob_hash(candidate.original_blob_hash);
    if (!hash) return std::unexpected(hash.error());
    candidate.original_blob_hash = hash->hex;
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace ambrisa::db::catalog

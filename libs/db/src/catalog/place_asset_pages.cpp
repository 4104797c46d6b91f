/*
 * Pages through the asset ids recorded for one place in one dataset, in ascending id order. The
 * caller hands the last id of a page back as the cursor to get the next page. An id is listed only
 * while its evidence carries the asset's current original blob hash, and while the asset is
 * outside the trash and the archive and has a source file that is not missing.
 */
#include "ambrisa/db/catalog/place_asset_pages.hpp"

#include <limits>

#include "ambrisa/db/connection.hpp"

namespace ambrisa::db::catalog {

std::expected<std::vector<platform::Uuid>, DbError> list_place_asset_ids(const Pool& pool,
                                                                        const platform::Uuid& space_id,
                                                                        const std::string& dataset_sha256,
                                                                        std::uint64_t place_id,
                                                                        const std::optional<platform::Uuid>& after,
                                                                        int limit) {
  if (limit < 1 || limit > 500) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  // The id is bound as a signed 64-bit value, so anything above 9223372036854775807 is refused
  // here instead of turning negative in the cast below.
  if (place_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(DbError(DbErrorCode::MetadataOutOfRange));
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // A null $4 switches the cursor test off and gives the first page; the strict > keeps the cursor
  // row itself from coming back.
  auto rows = (*conn)->query(
      "SELECT p.asset_id FROM asset_place_evidence p JOIN library_presentation_assets a ON a.asset_id = p.asset_id "
      "AND a.space_id = p.space_id AND a.original_blob_hash = p.source_blob_hash WHERE p.space_id = $1 AND "
      "p.dataset_sha256 = $2 AND p.place_id = $3 AND ($4::uuid IS NULL OR p.asset_id > $4::uuid) AND a.trashed_at "
      "IS NULL AND a.is_archived = false AND EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON "
      "file.library_id = source.library_id AND file.relative_path = source.relative_path WHERE source.asset_id = "
      "a.asset_id AND file.state <> 'missing') ORDER BY p.asset_id LIMIT $5",
      {space_id, dataset_sha256, static_cast<std::int64_t>(place_id), after, static_cast<std::int64_t>(limit)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<platform::Uuid> ids;
  for (const Row& row : *rows) {
    auto id = row.get<platform::Uuid>("asset_id");
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace ambrisa::db::catalog

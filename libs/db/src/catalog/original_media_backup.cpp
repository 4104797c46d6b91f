/*
 * Lists, page by page, the assets of a space whose originals are to be backed up, each with its
 * hash and the path of one present source file. list_backup_assets_page checks the page size and
 * hands the SQL and the row decoder to fetch_records. Paging follows the asset id: the first page
 * has no `after` value, and each later page passes the last id received.
 */
#include "ambrisa/db/catalog/original_media_backup.hpp"

#include <string_view>

#include "ambrisa/db/catalog/pooled_reads.hpp"

namespace ambrisa::db::catalog {
namespace {

// The timeline, the archive and the trash together hold every asset, so no
// view condition remains; the thumbnail rule and the present source do.
constexpr std::string_view kBackupAssetsSql =
    "SELECT a.asset_id, a.original_blob_hash, (SELECT root.root_path || '/' || source.relative_path FROM "
    "asset_sources source JOIN managed_libraries root ON root.library_id = source.library_id JOIN library_files file "
    "ON file.library_id = source.library_id AND file.relative_path = source.relative_path WHERE source.asset_id = "
    "a.asset_id AND file.state <> 'missing' ORDER BY root.root_path, source.relative_path LIMIT 1) AS source_path "
    "FROM library_presentation_assets a WHERE a.space_id = $1 "
    "AND NOT (EXISTS (SELECT 1 FROM jobs broken_job WHERE broken_job.space_id = a.space_id AND broken_job.kind = "
    "'generate_thumbnail' AND broken_job.state = 'failed' AND broken_job.payload->>'assetId' = a.asset_id::text) "
    "AND NOT EXISTS (SELECT 1 FROM thumbnail_artifacts grid WHERE grid.asset_id = a.asset_id AND grid.tier = 'grid' "
    "AND grid.source_blob_hash = a.original_blob_hash)) "
    "AND EXISTS (SELECT 1 FROM asset_sources present JOIN library_files present_file ON present_file.library_id = "
    "present.library_id AND present_file.relative_path = present.relative_path WHERE present.asset_id = a.asset_id "
    "AND present_file.state <> 'missing') "
    "AND ($2::uuid IS NULL OR a.asset_id > $2::uuid) ORDER BY a.asset_id LIMIT $3";

// The column reads are checked before the hash is parsed, so a missing or mistyped column is
// reported as such and not as a bad hash. source_path stays optional because its subquery also
// joins managed_libraries, and it gives NULL if that join finds nothing.
std::expected<BackupAsset, DbError> read_backup_asset(const Row& row) {
  RowReader r(row);
  BackupAsset asset;
  asset.asset_id = r.get<platform::Uuid>("asset_id");
  const std::string hash = r.get<std::string>("original_blob_hash");
  asset.source_path = r.get<std::optional<std::string>>("source_path");
  if (!r.ok()) return std::unexpected(r.error());
  auto parsed = parse_blob_hash(hash);
  if (!parsed) return std::unexpected(parsed.error());
  asset.original_blob_hash = std::move(*parsed);
  return asset;
}

}  // namespace

// An asset is left out when a thumbnail job for it failed and no grid thumbnail exists for its
// current original; a failed job beside a current grid thumbnail does not exclude it. Because
// paging compares ids instead of using an offset, rows added or removed between calls do not shift
// later pages.
std::expected<std::vector<BackupAsset>, DbError> list_backup_assets_page(const Pool& pool,
                                                                         const platform::Uuid& space_id,
                                                                         const std::optional<platform::Uuid>& after,
                                                                         std::uint16_t limit) {
  // A size outside 1 to 500 is an error and is not clamped.
  if (limit < 1 || limit > 500) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  return fetch_records<BackupAsset>(pool, kBackupAssetsSql, {space_id, after, static_cast<std::int64_t>(limit)},
                                    read_backup_asset);
}

}  // namespace ambrisa::db::catalog

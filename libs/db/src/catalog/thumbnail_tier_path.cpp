/*
 * Finds the stored path of an asset's thumbnail in a given tier and records the access in the same
 * round trip. The row qualifies only while its source hash equals the asset's present original, so
 * a thumbnail of a replaced original is neither returned nor touched.
 */
#include "ambrisa/db/catalog/thumbnail_tier_path.hpp"

#include "ambrisa/db/connection.hpp"

namespace ambrisa::db::catalog {
namespace {

// One statement: the current row of the tier, touched at most once an hour.
constexpr std::string_view kCurrentThumbnailPathSql =
    "WITH current_thumbnail AS (SELECT artifact.asset_id, artifact.tier, artifact.cache_path, "
    "artifact.last_accessed_at FROM thumbnail_artifacts artifact JOIN assets asset ON asset.asset_id = artifact.asset_id "
    "WHERE artifact.asset_id = $1 AND artifact.tier = $2 AND artifact.source_blob_hash = asset.original_blob_hash), "
    "touched AS (UPDATE thumbnail_artifacts artifact SET last_accessed_at = now() FROM current_thumbnail current "
    "WHERE artifact.asset_id = current.asset_id AND artifact.tier = current.tier "
    "AND artifact.last_accessed_at < now() - interval '1 hour' RETURNING artifact.cache_path) "
    "SELECT cache_path FROM touched UNION ALL SELECT cache_path FROM current_thumbnail "
    "WHERE NOT EXISTS (SELECT 1 FROM touched) LIMIT 1";

}  // namespace

// The path comes from one of two branches. A row last accessed two hours ago is updated and
// returned by the UPDATE; one accessed ten minutes ago fails the age test, so the plain SELECT
// supplies it.
std::expected<std::optional<std::string>, DbError> current_thumbnail_path(const Pool& pool, const Uuid& asset_id,
                                                                          std::string_view tier) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(kCurrentThumbnailPathSql, {asset_id, std::string(tier)});
  if (!rows) return std::unexpected(rows.error());
  // No row means the asset is unknown, lacks this tier or has an outdated thumbnail; all three
  // give an empty optional, not an error.
  if (rows->empty()) return std::optional<std::string>{};
  auto path = (*rows)[0].get<std::string>("cache_path");
  if (!path) return std::unexpected(path.error());
  return std::optional<std::string>(std::move(*path));
}

}  // namespace ambrisa::db::catalog

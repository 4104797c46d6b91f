/*
 * Lists the assets of a space that can be placed on a map, newest first, optionally narrowed by
 * smart album predicates. The request is checked before any SQL is built; the query then joins
 * each asset to its coordinates, and every row is decoded as an asset plus a latitude and
 * longitude.
 */
#include "ambrisa/db/catalog/map_points.hpp"

#include "ambrisa/db/catalog/query_builder.hpp"
#include "ambrisa/db/catalog/smart_albums.hpp"

namespace ambrisa::db::catalog {
namespace {

constexpr std::uint16_t kMaxMapPage = 5000;

std::expected<MapPoint, DbError> decode_map_point_row(const Row& row) {
  auto asset = decode_asset_row(row);
  if (!asset) return std::unexpected(asset.error());
  // Plain doubles are enough here: a null coordinate fails the BETWEEN tests in the query, so such
  // a row is not selected.
  auto latitude = row.get<double>("latitude");
  auto longitude = row.get<double>("longitude");
  if (!latitude) return std::unexpected(latitude.error());
  if (!longitude) return std::unexpected(longitude.error());
  return MapPoint{std::move(*asset), *latitude, *longitude};
}

}  // namespace

std::expected<MapPointsPage, DbError> list_map_points(const Pool& pool, const platform::Uuid& space_id,
                                                      const std::optional<std::string>& match_mode,
                                                      const std::vector<SmartAlbumPredicate>& predicates,
                                                      std::uint16_t page_size) {
  if (page_size == 0 || page_size > kMaxMapPage) return std::unexpected(DbError(DbErrorCode::InvalidMapPageSize));
  // Predicates mean nothing without a mode to join them, so a list without a mode is rejected
  // instead of being ignored.
  if (match_mode) {
    const SmartAlbumDefinition filter{"temporary map filter", *match_mode, predicates, "timeline_desc"};
    if (auto valid = validate_smart_album_definition(filter); !valid) return std::unexpected(valid.error());
  } else if (!predicates.empty()) {
    return std::unexpected(DbError(DbErrorCode::InvalidSmartAlbumPredicates));
  }
  QueryBuilder q;
  q.push(asset_summary_select())
      .push("FROM library_presentation_assets a JOIN asset_metadata m ON m.asset_id = a.asset_id WHERE a.space_id = ")
      .bind(space_id)
      .push(" AND a.trashed_at IS NULL AND EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON "
            "file.library_id = source.library_id AND file.relative_path = source.relative_path WHERE source.asset_id "
            "= a.asset_id AND file.state <> 'missing') AND m.latitude BETWEEN -90 AND 90 AND m.longitude BETWEEN -180 "
            "AND 180 AND (m.latitude <> 0 OR m.longitude <> 0)");
  if (match_mode) {
    // The parentheses keep an OR between predicates from escaping the space, trash and file
    // conditions before it. At least one predicate is needed, as empty parentheses are not valid
    // SQL.
    q.push(" AND (");
    for (std::size_t i = 0; i < predicates.size(); ++i) {
      if (i > 0) q.push(*match_mode == "all" ? " AND " : " OR ");
      push_asset_filters(q, predicates[i]);
    }
    q.push(")");
  }
  // One row beyond the page is requested to learn whether more exist. With page_size 100 the limit
  // is 101: 101 rows are cut to 100 and marked truncated, while exactly 100 rows are returned
  // unmarked.
  q.push(" ORDER BY COALESCE(m.captured_at, a.imported_at) DESC, a.asset_id DESC LIMIT ")
      .bind(static_cast<std::int64_t>(page_size) + 1);
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(q.sql(), q.params());
  if (!rows) return std::unexpected(rows.error());
  auto points = read_rows<MapPoint>(*rows, decode_map_point_row);
  if (!points) return std::unexpected(points.error());
  MapPointsPage page{std::move(*points), false};
  if (page.points.size() > page_size) {
    page.points.resize(page_size);
    page.truncated = true;
  }
  return page;
}

}  // namespace ambrisa::db::catalog

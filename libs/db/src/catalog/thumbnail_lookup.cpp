#include "ambrisa/db/catalog/thumbnail_lookup.hpp"

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/connection.hpp"

namespace ambrisa::db::catalog {
namespace {

// The asset of the space with its original and kind, and the stored path of its
// thumbnail of the served tier (preview for a non-video preview request, grid
// otherwise) when that thumbnail was made from the current original. One
// statement, as the lookup runs on every thumbnail request.
constexpr std::string_view kCurrentThumbnailSql =
    "SELECT a.original_blob_hash, a.media_kind, t.cache_path,"
    " t.last_accessed_at < now() - interval '1 hour' AS access_stale"
    " FROM assets a LEFT JOIN thumbnail_artifacts t ON t.asset_id = a.asset_id"
    " AND t.source_blob_hash = a.original_blob_hash"
    " AND t.tier = CASE WHEN $3 = 'preview' AND a.media_kind <> 'video' THEN 'preview' ELSE 'grid' END"
    " WHERE a.asset_id = $1 AND a.space_id = $2";

// Moves the row's access time at most once an hour, whoever asks at the same time.
constexpr std::string_view kTouchRowSql =
    "UPDATE thumbnail_artifacts SET last_accessed_at = now() WHERE asset_id = $1 AND tier = $2"
    " AND last_accessed_at < now() - interval '1 hour'";

}  // namespace

std::expected<std::optional<CurrentThumbnail>, DbError> fetch_current_thumbnail(const Pool& pool, const Uuid& space,
                                                                               const Uuid& asset_id,
                                                                               std::string_view asked_tier) {
  auto failed = [](const DbError& error) { return std::unexpected(error); };
  auto conn = pool.acquire();
  if (!conn) return failed(conn.error());
  // Prepared once per connection: the lookup is planned once, not per request.
  auto rows = (*conn)->query_prepared(kCurrentThumbnailSql, {asset_id, space, std::string(asked_tier)});
  if (!rows) return failed(rows.error());
  if (rows->empty()) return std::optional<CurrentThumbnail>{};
  const Row row = (*rows)[0];
  CurrentThumbnail found;
  auto hash = row.get<std::string>("original_blob_hash");
  if (!hash) return failed(hash.error());
  auto parsed_hash = parse_blob_hash(*hash);
  if (!parsed_hash) return failed(parsed_hash.error());
  found.original_blob_hash = parsed_hash->hex;
  auto kind_text = row.get<std::string>("media_kind");
  if (!kind_text) return failed(kind_text.error());
  auto kind = media_kind_from_db(*kind_text);
  if (!kind) return failed(kind.error());
  found.media_kind = *kind;
  auto path = row.get<std::optional<std::string>>("cache_path");
  if (!path) return failed(path.error());
  found.cache_path = std::move(*path);
  auto stale = row.get<std::optional<bool>>("access_stale");
  if (!stale) return failed(stale.error());
  if (found.cache_path && stale->value_or(false)) {
    const bool video = found.media_kind == MediaKind::Video;
    const std::string served = asked_tier == "preview" && !video ? "preview" : "grid";
    auto touched = (*conn)->execute(kTouchRowSql, {asset_id, served});
    if (!touched) return failed(touched.error());
  }
  return std::optional<CurrentThumbnail>(std::move(found));
}

}  // namespace ambrisa::db::catalog

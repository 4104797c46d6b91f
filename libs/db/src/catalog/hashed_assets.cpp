/*
 * Stores what hashing and probing a library file brought to light: the blob, the asset, its
 * metadata and the path it was found at. record_hashed_asset comes first, since it creates the
 * asset row that the two timeline functions update. Those two change only timeline_at and put a
 * stored capture time ahead of what the caller offers. Each function takes its own connection from
 * the pool and runs one statement, so a sequence of calls is not one transaction.
 */
#include "ambrisa/db/catalog/hashed_assets.hpp"

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {

std::expected<HashedAsset, DbError> record_hashed_asset(const Pool& pool, const HashedAssetRecord& record) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The whole record is one statement, so one transaction and one round trip.
  // The parts of a statement all read the catalog as it was before it, so
  // the timeline time is written by the asset's own upsert: the capture time
  // the metadata row ends up with (this probe's, else the one it kept), else
  // the asset's import time (a new asset's is now()). The foreign keys (the
  // blob of the asset, the asset of the metadata and source rows) are checked
  // at the end of the statement, when every row is in place.
  const auto fresh = platform::Uuid::random_v4();
  // The values are bound by position, so the list below must keep the order of $1 to $21. On a
  // repeated probe only captured_at and lens_make keep their stored value when the new one is
  // null; the other probed columns are overwritten, null included. A path that now holds other
  // content has its source row moved to the new asset.
  auto rows = (*conn)->query_prepared(
      "WITH blob AS (INSERT INTO blobs (blob_hash) VALUES ($3) ON CONFLICT DO NOTHING), "
      "asset AS (INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) "
      "VALUES ($1, $2, $3, $4, COALESCE($10::timestamptz, now())) "
      "ON CONFLICT (space_id, original_blob_hash) DO UPDATE SET media_kind = EXCLUDED.media_kind, "
      "timeline_at = COALESCE($10::timestamptz, (SELECT stored.captured_at FROM asset_metadata stored "
      "WHERE stored.asset_id = assets.asset_id), assets.imported_at) "
      "RETURNING asset_id, asset_id <> $1 AS merged_existing), "
      "metadata AS (INSERT INTO asset_metadata (asset_id, mime_type, pixel_width, pixel_height, duration_millis, "
      "orientation, captured_at, latitude, longitude, camera_make, camera_model, lens_make, lens_model, iso, "
      "f_number, focal_length_mm) SELECT asset.asset_id, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, "
      "$18, $19 FROM asset "
      "ON CONFLICT (asset_id) DO UPDATE SET mime_type = EXCLUDED.mime_type, pixel_width = EXCLUDED.pixel_width, "
      "pixel_height = EXCLUDED.pixel_height, duration_millis = EXCLUDED.duration_millis, "
      "orientation = EXCLUDED.orientation, "
      "captured_at = COALESCE(EXCLUDED.captured_at, asset_metadata.captured_at), "
      "latitude = EXCLUDED.latitude, longitude = EXCLUDED.longitude, camera_make = EXCLUDED.camera_make, "
      "camera_model = EXCLUDED.camera_model, lens_make = COALESCE(EXCLUDED.lens_make, asset_metadata.lens_make), "
      "lens_model = EXCLUDED.lens_model, iso = EXCLUDED.iso, f_number = EXCLUDED.f_number, "
      "focal_length_mm = EXCLUDED.focal_length_mm, updated_at = now()), "
      "source AS (INSERT INTO asset_sources (library_id, relative_path, asset_id) "
      "SELECT $20, $21, asset.asset_id FROM asset "
      "ON CONFLICT (library_id, relative_path) DO UPDATE SET asset_id = EXCLUDED.asset_id) "
      "SELECT asset_id, merged_existing FROM asset",
      {fresh, record.space_id, record.blob_hash, record.media_kind, record.mime_type, record.pixel_width,
       record.pixel_height, record.duration_millis, record.orientation, record.captured_at, record.latitude,
       record.longitude, record.camera_make, record.camera_model, record.lens_make, record.lens_model, record.iso,
       record.f_number, record.focal_length_mm, record.library_id, record.relative_path});
  if (!rows) return std::unexpected(rows.error());
  // DO UPDATE returns the asset row on a conflict as well as on an insert, where DO NOTHING would
  // return none, so one row is expected either way.
  if (rows->size() != 1) return std::unexpected(DbError(ClientError::of(ClientError::Kind::RowNotFound)));
  const auto row = (*rows)[0];
  auto asset_id = row.get<platform::Uuid>("asset_id");
  if (!asset_id) return std::unexpected(asset_id.error());
  auto merged = row.get<bool>("merged_existing");
  if (!merged) return std::unexpected(merged.error());
  return HashedAsset{*asset_id, *merged};
}

// The fallback replaces the current timeline_at unless the metadata row has a capture time, which
// then wins. An unknown asset id matches no row and still counts as success.
std::expected<void, DbError> set_asset_timeline_fallback(const Pool& pool, const platform::Uuid& asset_id,
                                                         Timestamp fallback) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto r = (*conn)->execute(
      "UPDATE assets SET timeline_at = COALESCE((SELECT captured_at FROM asset_metadata WHERE asset_id = $1), $2) "
      "WHERE asset_id = $1",
      {asset_id, fallback});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The file time is the last choice: it is used only when there is neither a capture time nor a
// timeline_at already. Nanoseconds are turned into the seconds to_timestamp takes, so 1500000000
// becomes 1.5 seconds after the epoch.
std::expected<void, DbError> set_asset_timeline_from_file_time(const Pool& pool, const platform::Uuid& asset_id,
                                                               std::int64_t modified_unix_nanos) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto r = (*conn)->execute(
      "UPDATE assets SET timeline_at = COALESCE((SELECT captured_at FROM asset_metadata WHERE asset_id = $1), "
      "timeline_at, to_timestamp($2::double precision / 1000000000.0)) WHERE asset_id = $1",
      {asset_id, modified_unix_nanos});
  if (!r) return std::unexpected(r.error());
  return {};
}

// An asset has one evidence row. A later call replaces all its values, nulls included, so the
// findings of two parses never mix. timeline_at is not touched here.
std::expected<void, DbError> upsert_capture_time_evidence(const Pool& pool, const CaptureTimeEvidenceRow& row) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto r = (*conn)->execute(
      "INSERT INTO asset_capture_time_evidence (asset_id, source_blob_hash, local_time, offset_seconds, source_tag, "
      "parser_version) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (asset_id) DO UPDATE SET "
      "source_blob_hash = EXCLUDED.source_blob_hash, local_time = EXCLUDED.local_time, "
      "offset_seconds = EXCLUDED.offset_seconds, source_tag = EXCLUDED.source_tag, "
      "parser_version = EXCLUDED.parser_version, updated_at = now()",
      {row.asset_id, row.source_blob_hash, row.local_time, row.offset_seconds, row.source_tag, row.parser_version});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace ambrisa::db::catalog

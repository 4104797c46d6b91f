#include "ambrisa/tessit/handlers/extract_metadata.hpp"

#include <cctype>
#include <chrono>
#include <limits>

namespace ambrisa::tessit::handlers {

namespace {

db::DbError out_of_range() { return db::DbError(db::DbErrorCode::MetadataOutOfRange); }

db::Timestamp to_timestamp(media::UtcInstant instant) {
  return std::chrono::floor<std::chrono::microseconds>(instant);
}

template <class T, class U>
std::expected<std::optional<T>, db::DbError> narrowed(const std::optional<U>& value) {
  if (!value) return std::optional<T>{};
  if (*value > static_cast<U>(std::numeric_limits<T>::max())) return std::unexpected(out_of_range());
  return std::optional<T>{static_cast<T>(*value)};
}

// Digits [pos, pos + count) as a number, or -1.
int digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction after a dot, nothing else.
bool is_local_date_time(std::string_view text) {
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return false;
  }
  const int year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  const int hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return false;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return false;
  if (text.size() == 19) return true;
  const std::size_t fraction = text.size() - 20;
  return text[19] == '.' && fraction >= 1 && fraction <= 9 && digits_at(text, 20, fraction) >= 0;
}

}  // namespace

std::expected<AssetUpsert, db::DbError> upsert_hashed_asset(const db::Pool& pool, const AssetRecordInput& input) {
  const auto& probe = input.probe;
  std::optional<std::uint32_t> width, height;
  if (probe.pixel_size) width = probe.pixel_size->width, height = probe.pixel_size->height;
  auto pixel_width = narrowed<std::int32_t>(width);
  auto pixel_height = narrowed<std::int32_t>(height);
  auto duration = narrowed<std::int64_t>(probe.duration_millis);
  auto orientation = narrowed<std::int16_t>(probe.orientation);
  auto iso = narrowed<std::int32_t>(probe.iso);
  if (!pixel_width || !pixel_height || !duration || !orientation || !iso) return std::unexpected(out_of_range());

  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto r = (*tx)->execute("INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING", {input.blob_hash});
      !r) {
    return std::unexpected(r.error());
  }
  const auto fresh = platform::Uuid::random_v4();
  auto asset = (*tx)->query_one(
      "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (space_id, original_blob_hash) DO UPDATE SET media_kind = EXCLUDED.media_kind "
      "RETURNING asset_id, asset_id <> $1 AS merged_existing",
      {fresh, input.space_id, input.blob_hash, media::media_kind_text(probe.kind)});
  if (!asset) return std::unexpected(asset.error());
  auto asset_id = asset->get<platform::Uuid>("asset_id");
  if (!asset_id) return std::unexpected(asset_id.error());
  auto merged = asset->get<bool>("merged_existing");
  if (!merged) return std::unexpected(merged.error());

  std::optional<db::Timestamp> captured_at;
  if (probe.captured_at) captured_at = to_timestamp(*probe.captured_at);
  auto metadata = (*tx)->execute(
      "INSERT INTO asset_metadata (asset_id, mime_type, pixel_width, pixel_height, duration_millis, orientation, "
      "captured_at, latitude, longitude, camera_make, camera_model, lens_make, lens_model, iso, f_number, "
      "focal_length_mm) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16) "
      "ON CONFLICT (asset_id) DO UPDATE SET mime_type = EXCLUDED.mime_type, pixel_width = EXCLUDED.pixel_width, "
      "pixel_height = EXCLUDED.pixel_height, duration_millis = EXCLUDED.duration_millis, "
      "orientation = EXCLUDED.orientation, "
      "captured_at = COALESCE(EXCLUDED.captured_at, asset_metadata.captured_at), "
      "latitude = EXCLUDED.latitude, longitude = EXCLUDED.longitude, camera_make = EXCLUDED.camera_make, "
      "camera_model = EXCLUDED.camera_model, lens_make = COALESCE(EXCLUDED.lens_make, asset_metadata.lens_make), "
      "lens_model = EXCLUDED.lens_model, iso = EXCLUDED.iso, f_number = EXCLUDED.f_number, "
      "focal_length_mm = EXCLUDED.focal_length_mm, updated_at = now()",
      {*asset_id, probe.mime_type, *pixel_width, *pixel_height, *duration, *orientation, captured_at, probe.latitude,
       probe.longitude, probe.camera_make, probe.camera_model, probe.lens_make, probe.lens_model, *iso,
       probe.f_number, probe.focal_length_mm});
  if (!metadata) return std::unexpected(metadata.error());
  if (auto r = (*tx)->execute(
          "UPDATE assets SET timeline_at = COALESCE((SELECT captured_at FROM asset_metadata WHERE asset_id = $1), "
          "imported_at) WHERE asset_id = $1",
          {*asset_id});
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = (*tx)->execute(
          "INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3) "
          "ON CONFLICT (library_id, relative_path) DO UPDATE SET asset_id = EXCLUDED.asset_id",
          {input.library_id, input.relative_path, *asset_id});
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return AssetUpsert{*asset_id, *merged};
}

std::expected<void, db::DbError> set_timeline_fallback(const db::Pool& pool, const platform::Uuid& asset_id,
                                                       media::UtcInstant fallback) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto r = (*conn)->execute(
      "UPDATE assets SET timeline_at = COALESCE((SELECT captured_at FROM asset_metadata WHERE asset_id = $1), $2) "
      "WHERE asset_id = $1",
      {asset_id, to_timestamp(fallback)});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, db::DbError> set_timeline_from_file_time(const db::Pool& pool, const platform::Uuid& asset_id,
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

std::expected<void, db::DbError> refine_timeline(const db::Pool& pool, const platform::Uuid& asset_id,
                                                 const media::MediaProbe& probe, std::int64_t modified_unix_nanos) {
  const auto fallback = probe.captured_at ? probe.captured_at : probe.created_at;
  if (fallback) return set_timeline_fallback(pool, asset_id, *fallback);
  return set_timeline_from_file_time(pool, asset_id, modified_unix_nanos);
}

std::expected<void, db::DbError> record_capture_time_evidence(const db::Pool& pool, const CaptureTimeEvidence& input) {
  if (input.source_tag.empty() || input.parser_version.empty()) return std::unexpected(out_of_range());
  if (input.local_time && !is_local_date_time(*input.local_time)) return std::unexpected(out_of_range());
  if (input.offset_seconds && (*input.offset_seconds < -50400 || *input.offset_seconds > 50400 || !input.local_time)) {
    return std::unexpected(out_of_range());
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto r = (*conn)->execute(
      "INSERT INTO asset_capture_time_evidence (asset_id, source_blob_hash, local_time, offset_seconds, source_tag, "
      "parser_version) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (asset_id) DO UPDATE SET "
      "source_blob_hash = EXCLUDED.source_blob_hash, local_time = EXCLUDED.local_time, "
      "offset_seconds = EXCLUDED.offset_seconds, source_tag = EXCLUDED.source_tag, "
      "parser_version = EXCLUDED.parser_version, updated_at = now()",
      {input.asset_id, input.source_blob_hash, input.local_time, input.offset_seconds, input.source_tag,
       input.parser_version});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace ambrisa::tessit::handlers

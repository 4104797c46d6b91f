/*
 * Checks what was read from a media file and writes it to the catalog: the asset row, its place on
 * the timeline, and the evidence for its capture time. Values that do not fit the catalog's types
 * or formats are refused as MetadataOutOfRange before any database call, so a refused record
 * leaves nothing half written. The timeline functions depend on an asset id, which
 * upsert_hashed_asset returns.
 */
#include "ambrisa/tessit/handlers/extract_metadata.hpp"

#include "ambrisa/db/catalog/hashed_assets.hpp"

#include <cctype>
#include <chrono>
#include <limits>

namespace ambrisa::tessit::handlers {

namespace {

db::DbError out_of_range() { return db::DbError(db::DbErrorCode::MetadataOutOfRange); }

// Rounds down rather than toward zero, so instants before the epoch keep their order too: -1500 ns
// becomes -2 microseconds, not -1.
db::Timestamp to_timestamp(media::UtcInstant instant) {
  return std::chrono::floor<std::chrono::microseconds>(instant);
}

// Converts to a smaller type or fails, and keeps an absent value absent. A width of 3000000000
// exceeds the int32 maximum of 2147483647 and gives an error instead of wrapping to a negative
// number.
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
  // The length test comes first and guards the fixed positions read after it.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return false;
  }
  const int year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  const int hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return false;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows the calendar: 2024-02-29 passes and 2023-02-29 does not. Second 60 is allowed, as
  // in a leap second.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return false;
  if (text.size() == 19) return true;
  // Cannot wrap below zero, since a length of 19 has already returned. "2024-05-01T10:20:30.25"
  // has 22 characters and so a fraction of 2; a bare trailing dot gives 0 and is refused.
  const std::size_t fraction = text.size() - 20;
  return text[19] == '.' && fraction >= 1 && fraction <= 9 && digits_at(text, 20, fraction) >= 0;
}

}  // namespace

// Narrows all numeric fields before the single catalog call, so one oversized value rejects the
// whole record. merged_existing is passed through from the catalog's answer.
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

  std::optional<db::Timestamp> captured_at;
  if (probe.captured_at) captured_at = to_timestamp(*probe.captured_at);
  auto recorded = db::catalog::record_hashed_asset(
      pool, db::catalog::HashedAssetRecord{
                .space_id = input.space_id,
                .library_id = input.library_id,
                .relative_path = input.relative_path,
                .blob_hash = input.blob_hash,
                .media_kind = std::string(media::media_kind_text(probe.kind)),
                .mime_type = probe.mime_type,
                .pixel_width = *pixel_width,
                .pixel_height = *pixel_height,
                .duration_millis = *duration,
                .orientation = *orientation,
                .captured_at = captured_at,
                .latitude = probe.latitude,
                .longitude = probe.longitude,
                .camera_make = probe.camera_make,
                .camera_model = probe.camera_model,
                .lens_make = probe.lens_make,
                .lens_model = probe.lens_model,
                .iso = *iso,
                .f_number = probe.f_number,
                .focal_length_mm = probe.focal_length_mm,
            });
  if (!recorded) return std::unexpected(recorded.error());
  return AssetUpsert{recorded->asset_id, recorded->merged_existing};
}

std::expected<void, db::DbError> set_timeline_fallback(const db::Pool& pool, const platform::Uuid& asset_id,
                                                       media::UtcInstant fallback) {
  return db::catalog::set_asset_timeline_fallback(pool, asset_id, to_timestamp(fallback));
}

std::expected<void, db::DbError> set_timeline_from_file_time(const db::Pool& pool, const platform::Uuid& asset_id,
                                                             std::int64_t modified_unix_nanos) {
  return db::catalog::set_asset_timeline_from_file_time(pool, asset_id, modified_unix_nanos);
}

// Picks the best time at hand: the capture time, then the creation time from the probe, and the
// file's modification time only when both are absent.
std::expected<void, db::DbError> refine_timeline(const db::Pool& pool, const platform::Uuid& asset_id,
                                                 const media::MediaProbe& probe, std::int64_t modified_unix_nanos) {
  const auto fallback = probe.captured_at ? probe.captured_at : probe.created_at;
  if (fallback) return set_timeline_fallback(pool, asset_id, *fallback);
  return set_timeline_from_file_time(pool, asset_id, modified_unix_nanos);
}

// Stores a capture time together with where it came from. Source tag and parser version are
// mandatory; local time may be absent, but then no offset may be given.
std::expected<void, db::DbError> record_capture_time_evidence(const db::Pool& pool, const CaptureTimeEvidence& input) {
  if (input.source_tag.empty() || input.parser_version.empty()) return std::unexpected(out_of_range());
  if (input.local_time && !is_local_date_time(*input.local_time)) return std::unexpected(out_of_range());
  // The bound is 14 hours either way, 14 * 3600 = 50400 seconds, ends included. An offset without
  // a local time has nothing to apply to and is refused.
  if (input.offset_seconds && (*input.offset_seconds < -50400 || *input.offset_seconds > 50400 || !input.local_time)) {
    return std::unexpected(out_of_range());
  }
  return db::catalog::upsert_capture_time_evidence(
      pool, db::catalog::CaptureTimeEvidenceRow{input.asset_id, input.source_blob_hash, input.local_time,
                                                input.offset_seconds, input.source_tag, input.parser_version});
}

}  // namespace ambrisa::tessit::handlers

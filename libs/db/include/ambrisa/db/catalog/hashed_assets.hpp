#pragma once

// The asset a hashed file belongs to: its blob, the asset merged by content
// within the space, the metadata row, the timeline time and the source
// binding; and the asset's capture-time evidence.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct HashedAssetRecord {
  platform::Uuid space_id;
  platform::Uuid library_id;
  std::string relative_path;
  std::string blob_hash;
  std::string media_kind;
  std::string mime_type;
  std::optional<std::int32_t> pixel_width, pixel_height;
  std::optional<std::int64_t> duration_millis;
  std::optional<std::int16_t> orientation;
  std::optional<Timestamp> captured_at;
  std::optional<double> latitude, longitude;
  std::optional<std::string> camera_make, camera_model, lens_make, lens_model;
  std::optional<std::int32_t> iso;
  std::optional<double> f_number, focal_length_mm;
};

struct HashedAsset {
  platform::Uuid asset_id;
  bool merged_existing = false;  // the content already had an asset in the space
};

// One transaction; a captured time or lens make the file no longer reports is kept.
std::expected<HashedAsset, DbError> record_hashed_asset(const Pool& pool, const HashedAssetRecord& record);

// The timeline time: the captured time, else `fallback`.
std::expected<void, DbError> set_asset_timeline_fallback(const Pool& pool, const platform::Uuid& asset_id,
                                                         Timestamp fallback);
// The timeline time: the captured time, else the one it has, else the file time.
std::expected<void, DbError> set_asset_timeline_from_file_time(const Pool& pool, const platform::Uuid& asset_id,
                                                               std::int64_t modified_unix_nanos);

struct CaptureTimeEvidenceRow {
  platform::Uuid asset_id;
  std::string source_blob_hash;
  std::optional<std::string> local_time;
  std::optional<std::int32_t> offset_seconds;
  std::string source_tag;
  std::string parser_version;
};
// The asset's one evidence row, replaced.
std::expected<void, DbError> upsert_capture_time_evidence(const Pool& pool, const CaptureTimeEvidenceRow& row);

}  // namespace ambrisa::db::catalog

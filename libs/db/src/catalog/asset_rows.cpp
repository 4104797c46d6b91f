/*
 * Turns a database row into an AssetSummary and checks the texts that have a fixed set of values.
 * decode_asset_row reads the required columns through one RowReader, parsing hash, media kind and
 * pick state on the way, then tries three columns that only some statements select. A bad value in
 * any of these steps fails the whole row.
 */
#include "ambrisa/db/catalog/assets.hpp"

#include <array>
#include <utility>

namespace ambrisa::db::catalog {
namespace {

bool is_pick_state(std::string_view text) {
  return text == "unflagged" || text == "picked" || text == "rejected";
}

}  // namespace

// The unknown text is carried in the error, so the message can show what the database held.
std::expected<MediaKind, DbError> media_kind_from_db(std::string_view text) {
  if (auto kind = platform::media_kind_from_text(text)) return *kind;
  return std::unexpected(DbError(DbErrorCode::InvalidMediaKind, std::string(text)));
}

std::expected<AssetSummary, DbError> decode_asset_row(const Row& row) {
  RowReader r(row);
  AssetSummary asset;
  asset.asset_id = r.get<Uuid>("asset_id");
  std::string hash = r.get<std::string>("original_blob_hash");
  // Parsing waits for a successful read. Otherwise a missing column would be reported as a
  // malformed hash instead of the read error, which the check after color_label returns.
  if (r.ok()) {
    auto parsed = parse_blob_hash(hash);
    if (!parsed) return std::unexpected(parsed.error());
    asset.original_blob_hash = std::move(*parsed);
  }
  std::string kind = r.get<std::string>("media_kind");
  if (r.ok()) {
    auto parsed = media_kind_from_db(kind);
    if (!parsed) return std::unexpected(parsed.error());
    asset.media_kind = *parsed;
  }
  asset.mime_type = r.get<std::string>("mime_type");
  asset.captured_at = r.get<std::optional<Timestamp>>("captured_at");
  asset.latitude = r.get<std::optional<double>>("latitude");
  asset.longitude = r.get<std::optional<double>>("longitude");
  asset.camera_make = r.get<std::optional<std::string>>("camera_make");
  asset.camera_model = r.get<std::optional<std::string>>("camera_model");
  asset.lens_make = r.get<std::optional<std::string>>("lens_make");
  asset.lens_model = r.get<std::optional<std::string>>("lens_model");
  asset.iso = r.get<std::optional<std::int32_t>>("iso");
  asset.f_number = r.get<std::optional<double>>("f_number");
  asset.focal_length_mm = r.get<std::optional<double>>("focal_length_mm");
  asset.pixel_width = r.get<std::optional<std::int32_t>>("pixel_width");
  asset.pixel_height = r.get<std::optional<std::int32_t>>("pixel_height");
  asset.duration_millis = r.get<std::optional<std::int64_t>>("duration_millis");
  asset.orientation = r.get<std::optional<std::int16_t>>("orientation");
  asset.is_favorite = r.get<bool>("is_favorite");
  asset.is_archived = r.get<bool>("is_archived");
  asset.is_trashed = r.get<bool>("is_trashed");
  asset.rating = r.get<std::int16_t>("rating");
  asset.pick_state = r.get<std::string>("pick_state");
  // Compares exactly, so "Picked" or an empty text is refused.
  if (r.ok() && !is_pick_state(asset.pick_state)) {
    return std::unexpected(DbError(DbErrorCode::InvalidPickState, asset.pick_state));
  }
  asset.color_label = r.get<std::string>("color_label");
  if (!r.ok()) return std::unexpected(r.error());
  // Optional columns, present only in statements that select them.
  auto optional_column = [&](std::string_view name, auto& field) -> std::expected<void, DbError> {
    using Field = std::remove_reference_t<decltype(field)>;
    // Reads from the row and not the reader, because here a failure may be acceptable and must be
    // looked at on its own.
    auto value = row.get<Field>(name);
    if (value) {
      field = std::move(*value);
      return {};
    }
    // Only an absent column is excused, leaving the field at its initial value. A column that is
    // present but cannot be read as the field's type is still an error.
    if (value.error().client() && value.error().client()->kind == ClientError::Kind::ColumnNotFound) return {};
    return std::unexpected(value.error());
  };
  if (auto ok = optional_column("source_path", asset.source_path); !ok) return std::unexpected(ok.error());
  if (auto ok = optional_column("grid_thumbnail_ready", asset.grid_thumbnail_ready); !ok) return std::unexpected(ok.error());
  if (auto ok = optional_column("gallery_sort_at", asset.gallery_sort_at); !ok) return std::unexpected(ok.error());
  return asset;
}

}  // namespace ambrisa::db::catalog

#include "ambrisa/db/catalog/motion_components.hpp"

#include <string_view>

namespace ambrisa::db::catalog {

namespace {

constexpr std::string_view kCurrentMotionComponentSql =
    "SELECT component.component_id, component.asset_id, component.space_id, component.source_blob_hash, "
    "component.parser_version, component.evidence_digest, component.evidence, component.primary_mime_type, "
    "component.video_mime_type, component.video_codec, component.video_offset, component.video_length, "
    "component.presentation_timestamp_us, component.is_current, component.observed_at, component.last_seen_at, "
    "EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON file.library_id = source.library_id AND "
    "file.relative_path = source.relative_path WHERE source.asset_id = component.asset_id AND file.blob_hash = "
    "component.source_blob_hash AND file.state = 'hashed') AS source_available FROM motion_zevir_components "
    "component WHERE component.space_id = $1 AND component.asset_id = $2 AND component.is_current";

}  // namespace

std::expected<std::optional<CurrentMotionComponent>, DbError> fetch_current_motion_component(
    const Pool& pool, const platform::Uuid& space, const platform::Uuid& asset_id) {
  auto failed = [](const DbError& error) { return std::unexpected(error); };
  auto connection = pool.acquire();
  if (!connection) return failed(connection.error());
  auto row = (*connection)->query_optional(kCurrentMotionComponentSql, {space, asset_id});
  if (!row) return failed(row.error());
  if (!*row) return std::optional<CurrentMotionComponent>{};
  auto hash = (*row)->get<std::string>("source_blob_hash");
  if (!hash) return failed(hash.error());
  auto mime = (*row)->get<std::string>("video_mime_type");
  if (!mime) return failed(mime.error());
  auto offset = (*row)->get<std::int64_t>("video_offset");
  if (!offset) return failed(offset.error());
  auto length = (*row)->get<std::int64_t>("video_length");
  if (!length) return failed(length.error());
  auto available = (*row)->get<bool>("source_available");
  if (!available) return failed(available.error());
  return std::optional<CurrentMotionComponent>(CurrentMotionComponent{*hash, *mime, *offset, *length, *available});
}

}  // namespace ambrisa::db::catalog

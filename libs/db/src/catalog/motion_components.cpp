/*
 * Reads the current motion component of an asset and turns the row into a typed record. The fetch
 * hands a fixed query and the row decoder to the shared pooled read helper, and an asset without a
 * current component gives an empty optional rather than an error. The query and the decoder are
 * tied by column name, so a change to one needs the matching change in the other.
 */
#include "ambrisa/db/catalog/motion_components.hpp"

#include <string_view>

#include "ambrisa/db/catalog/pooled_reads.hpp"

namespace ambrisa::db::catalog {

namespace {

// source_available is worked out at read time: it is true while some hashed library file linked to
// the asset still has the component's blob hash. A component whose file has gone is therefore
// still returned, with the flag false.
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

std::expected<MotionZevirComponent, DbError> decode_motion_component_row(const Row& row) {
  RowReader r(row);
  MotionZevirComponent c;
  c.component_id = r.get<platform::Uuid>("component_id");
  c.asset_id = r.get<platform::Uuid>("asset_id");
  c.space_id = r.get<platform::Uuid>("space_id");
  const std::string hash = r.get<std::string>("source_blob_hash");
  // The hash is parsed only if the reads so far succeeded; otherwise a parse error could hide the
  // read error that caused it. Read failures are reported by the check after the last column.
  if (r.ok()) {
    auto parsed = parse_blob_hash(hash);
    if (!parsed) return std::unexpected(parsed.error());
    c.source_blob_hash = std::move(*parsed);
  }
  c.parser_version = r.get<std::string>("parser_version");
  c.evidence_digest = r.get<std::string>("evidence_digest");
  c.evidence = r.get<Json>("evidence");
  c.primary_mime_type = r.get<std::string>("primary_mime_type");
  c.video_mime_type = r.get<std::string>("video_mime_type");
  c.video_codec = r.get<std::string>("video_codec");
  c.video_offset = r.get<std::int64_t>("video_offset");
  c.video_length = r.get<std::int64_t>("video_length");
  c.presentation_timestamp_us = r.get<std::optional<std::int64_t>>("presentation_timestamp_us");
  c.is_current = r.get<bool>("is_current");
  c.source_available = r.get<bool>("source_available");
  c.observed_at = r.get<Timestamp>("observed_at");
  c.last_seen_at = r.get<Timestamp>("last_seen_at");
  if (!r.ok()) return std::unexpected(r.error());
  return c;
}

std::expected<std::optional<MotionZevirComponent>, DbError> fetch_current_motion_component(
    const Pool& pool, const platform::Uuid& space, const platform::Uuid& asset_id) {
  return fetch_optional_record<MotionZevirComponent>(pool, kCurrentMotionComponentSql, {space, asset_id},
                                                     decode_motion_component_row);
}

}  // namespace ambrisa::db::catalog

/*
 * Lists and saves the edit presets of a space. Both paths end in read_preset, which turns a
 * database row into a preset and parses its two JSON columns. Listing goes through
 * decode_edit_preset_row, which also fills in descriptive metadata for imported LUT presets, while
 * saving returns the metadata as stored. So the same row can carry more metadata keys when listed
 * than when it comes back from a save. The filling happens in memory and is not written to the
 * table.
 */
#include "ambrisa/db/catalog/edit_presets.hpp"

#include <utility>

#include "ambrisa/db/catalog/preset_metadata.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "json_columns.hpp"

namespace ambrisa::db::catalog {
namespace {

// The list query and the RETURNING clause of the upsert share these columns, so read_preset finds
// the same names in both results. A field added there must be added here too.
constexpr std::string_view kPresetColumns =
    "preset_id, name, engine, engine_build, operations, metadata, created_at, updated_at";

// With complete set, the metadata passes through complete_imported_lut_preset_metadata; without
// it, the stored object is returned unchanged.
std::expected<EditPresetRow, DbError> read_preset(const Row& row, bool complete) {
  RowReader r(row);
  EditPresetRow preset;
  preset.engine_build = r.get<std::string>("engine_build");
  const auto operations = r.get<Json>("operations");
  const auto metadata = r.get<Json>("metadata");
  preset.preset_id = r.get<platform::Uuid>("preset_id");
  preset.name = r.get<std::string>("name");
  preset.engine = r.get<std::string>("engine");
  preset.created_at = r.get<Timestamp>("created_at");
  preset.updated_at = r.get<Timestamp>("updated_at");
  // One check covers the reads above, and it must come before the JSON parsing, which uses two of
  // those values.
  if (!r.ok()) return std::unexpected(r.error());
  auto parsed_operations = json_columns::parse(operations, "operations");
  if (!parsed_operations) return std::unexpected(parsed_operations.error());
  auto parsed_metadata = json_columns::parse(metadata, "metadata");
  if (!parsed_metadata) return std::unexpected(parsed_metadata.error());
  preset.operations = std::move(*parsed_operations);
  // Metadata that parses but is not an object, such as null or an array, becomes an empty object,
  // so callers can look up keys in it.
  nlohmann::json object = parsed_metadata->is_object() ? std::move(*parsed_metadata) : nlohmann::json::object();
  preset.metadata =
      complete ? complete_imported_lut_preset_metadata(preset.engine_build, preset.operations, std::move(object))
               : std::move(object);
  return preset;
}

// True when at least one array element is an object whose kind is the string "lut3d". Elements of
// another shape are skipped rather than treated as errors.
bool holds_lut_operation(const nlohmann::json& operations) {
  if (!operations.is_array()) return false;
  for (const auto& operation : operations) {
    if (!operation.is_object()) continue;
    auto kind = operation.find("kind");
    if (kind != operation.end() && kind->is_string() && kind->get_ref<const std::string&>() == "lut3d") return true;
  }
  return false;
}

}  // namespace

nlohmann::json complete_imported_lut_preset_metadata(std::string_view engine_build, const nlohmann::json& operations,
                                                     nlohmann::json metadata) {
  // An existing styleKind marks the metadata as already described, so nothing is added even when
  // other keys are absent.
  if (engine_build != "ambrisa-style-import-v2" || !metadata.is_object() || metadata.contains("styleKind") ||
      !holds_lut_operation(operations)) {
    return metadata;
  }
  // Adds a key only when it is absent. Metadata holding just a source keeps that source and gains
  // the other four keys.
  auto fill = [&](const char* key, nlohmann::json value) {
    if (!metadata.contains(key)) metadata[key] = std::move(value);
  };
  fill("category", "user");
  fill("source", "imported");
  fill("styleKind", "look");
  fill("collectionName", "导入风格 · Imported LUTs");
  fill("tags", nlohmann::json::array({"LUT", "Imported", "可调强度"}));
  return metadata;
}

std::expected<EditPresetRow, DbError> decode_edit_preset_row(const Row& row) { return read_preset(row, true); }

std::expected<std::vector<EditPresetRow>, DbError> list_edit_presets(const Pool& pool, const platform::Uuid& space_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // The preset_id tie-break keeps the order stable when presets share an update time.
  auto rows = (*connection)->query(std::string("SELECT ") + std::string(kPresetColumns) +
                                       " FROM zevir_edit_presets WHERE space_id = $1 ORDER BY updated_at DESC, "
                                       "preset_id",
                                   {space_id});
  if (!rows) return std::unexpected(rows.error());
  return read_rows<EditPresetRow>(*rows, decode_edit_preset_row);
}

std::expected<EditPresetRow, DbError> upsert_edit_preset(const Pool& pool, const platform::Uuid& space_id,
                                                         const platform::Uuid& preset_id, std::string_view name,
                                                         std::string_view engine_build,
                                                         const nlohmann::json& operations,
                                                         const nlohmann::json& metadata) {
  const auto trimmed = platform::trim_unicode_whitespace(name);
  // The name limit counts code points after trimming, while engine_build is limited in bytes. A
  // name of 120 three-byte characters is 360 bytes long and still passes.
  const bool valid = !trimmed.empty() && platform::utf8_code_point_count(trimmed) <= 120 &&
                     engine_build.size() <= 120 && !platform::trim_unicode_whitespace(engine_build).empty() &&
                     operations.is_array() && validate_preset_metadata(json::to_text(metadata));
  if (!valid) return std::unexpected(DbError(DbErrorCode::InvalidEditDocument));
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // A name already used in the space updates that row. The row keeps its own preset_id, so the
  // returned id can differ from the one passed in. An empty metadata object means "leave the
  // stored metadata alone", so it can't be used to clear it.
  auto row = (*connection)->query_one(
      std::string("INSERT INTO zevir_edit_presets (preset_id, space_id, name, engine, engine_build, operations, "
                  "metadata) VALUES ($1, $2, $3, 'rezederu', $4, $5, $6) ON CONFLICT (space_id, name) DO UPDATE SET "
                  "engine_build = EXCLUDED.engine_build, operations = EXCLUDED.operations, metadata = CASE WHEN "
                  "EXCLUDED.metadata = '{}'::jsonb THEN zevir_edit_presets.metadata ELSE EXCLUDED.metadata END, "
                  "updated_at = now() RETURNING ") +
          std::string(kPresetColumns),
      {preset_id, space_id, trimmed, engine_build, json_columns::param(operations), json_columns::param(metadata)});
  if (!row) return std::unexpected(row.error());
  return read_preset(*row, false);
}

}  // namespace ambrisa::db::catalog

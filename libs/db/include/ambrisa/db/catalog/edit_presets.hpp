#pragma once

// Named, reusable lists of edit operations per space, with their catalog
// metadata (category, source, style, tags...). Operations stay JSON values.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct EditPresetRow {
  platform::Uuid preset_id;
  std::string name;
  std::string engine;
  std::string engine_build;
  nlohmann::json operations;
  nlohmann::json metadata = nlohmann::json::object();  // always an object
  Timestamp created_at;
  Timestamp updated_at;
};

// Presets imported from LUT styles before the style fields existed get them
// filled in (only the missing ones): a user look in the imported collection.
nlohmann::json complete_imported_lut_preset_metadata(std::string_view engine_build, const nlohmann::json& operations,
                                                     nlohmann::json metadata);

// One listed preset row, its metadata completed as above.
std::expected<EditPresetRow, DbError> decode_edit_preset_row(const Row& row);

// The space's presets, most recently saved first, then by id.
std::expected<std::vector<EditPresetRow>, DbError> list_edit_presets(const Pool& pool, const platform::Uuid& space_id);

// Saves a preset by its trimmed name: a new name takes preset_id; an existing
// one keeps its id and creation time and takes the new build and operations,
// and the new metadata unless that is the empty object. Returns the row as
// stored. A blank or over-long name or build, operations that are not an
// array or metadata the preset store refuses: "edit document payload is invalid".
std::expected<EditPresetRow, DbError> upsert_edit_preset(const Pool& pool, const platform::Uuid& space_id,
                                                         const platform::Uuid& preset_id, std::string_view name,
                                                         std::string_view engine_build,
                                                         const nlohmann::json& operations,
                                                         const nlohmann::json& metadata);

}  // namespace ambrisa::db::catalog

#pragma once

// The check on the metadata object of an edit preset (a look or a camera
// style) before the catalog stores it in zevir_edit_presets.metadata.
#include <string_view>

namespace ambrisa::db::catalog {

// Whether the JSON text is metadata the catalog may store: an object of at
// most 64 KiB (compact) with only the known members, each of its type and
// within its limits. No reason is given; the preset store answers false with
// "edit document payload is invalid".
bool validate_preset_metadata(std::string_view json_text);

}  // namespace ambrisa::db::catalog

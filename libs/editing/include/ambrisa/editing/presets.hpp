#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/operation.hpp"

// What an edit preset may carry from one photo to another, and the identity
// under which a LUT travels with it.
namespace ambrisa::editing {

// Whether an operation does not depend on the photo it was made on.
bool is_portable_operation(const ZevirOperation& operation);

// The check of a preset of selected adjustments and of every imported
// package: 1 to 256 portable operations, and "global" adjustments holding
// only adjustment fields.
std::expected<void, EditingError> validate_adjustment_preset(const nlohmann::json& operations);

// The SHA-256 (64 lower-case hexadecimal characters) of a .cube text of 1
// byte to 16 MiB that parses as a LUT ("invalid .cube LUT: ..." otherwise):
// the blob of a packaged LUT and of the same text stored as a managed LUT.
std::expected<std::string, EditingError> portable_lut_identity(std::string_view cube_text);

// The adjustment that changes nothing (the colour-transfer means at
// [0.5, 0, 0], where a JSON form that leaves them out reads [0, 0, 0]).
ZevirAdjustment neutral_adjustment();

// `base` with each named field taken from `source`, through the value form
// of both; an unknown name, a non-finite value or a result out of range fails.
std::expected<ZevirAdjustment, EditingError> adjustment_from_preset_fields(const ZevirAdjustment& base,
                                                                           const ZevirAdjustment& source,
                                                                           const std::vector<std::string>& fields);

// The settings group a kind of operation belongs to when settings are
// copied ("color", "geometry", ...); "global" belongs to none.
std::optional<std::string_view> edit_settings_group(const ZevirOperation& operation);

}  // namespace ambrisa::editing

#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/operation.hpp"

// Reading edit documents and operations. Three roads give the same value or
// the same message: JSON text (messages end " at line L column C"), a parsed
// value, and a buffered value whose members keep their order and repeats.
// Reading checks form only; ranges are the engine's checks.
namespace ambrisa::editing {

std::expected<ZevirEditDocument, EditingError> read_edit_document(std::string_view text);
std::expected<ZevirEditDocument, EditingError> read_edit_document_value(const nlohmann::json& value);
std::expected<ZevirEditDocument, EditingError> read_edit_document_buffered(const nlohmann::ordered_json& value);

std::expected<ZevirOperation, EditingError> read_operation(std::string_view text);
std::expected<ZevirOperation, EditingError> read_operation_value(const nlohmann::json& value);
std::expected<ZevirOperation, EditingError> read_operation_buffered(const nlohmann::ordered_json& value);

// A list of operations: the first element that fails ends the read.
std::expected<std::vector<ZevirOperation>, EditingError> read_operations(std::string_view text);
std::expected<std::vector<ZevirOperation>, EditingError> read_operations_value(const nlohmann::json& value);
std::expected<std::vector<ZevirOperation>, EditingError> read_operations_buffered(const nlohmann::ordered_json& value);

// A profile record given as a command argument.
std::expected<ZevirLensProfile, EditingError> read_lens_profile_value(const nlohmann::json& value);
std::expected<ZevirCameraProfile, EditingError> read_camera_profile_value(const nlohmann::json& value);

}  // namespace ambrisa::editing

#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/operation.hpp"

// Writing edit documents and operations in their one stored form: keys in
// declaration order, "kind" first in an operation, enumerations by name,
// floats in their shortest form ("55.0", "1e-7", "1e+13", 32-bit
// "0.000001"). A number that is not finite cannot be stored (it would be
// written as null and refused on reading), so writing refuses it.
namespace ambrisa::editing {

enum class TextLayout { compact, indented };

std::expected<std::string, EditingError> write_edit_document(const ZevirEditDocument& document,
                                                             TextLayout layout = TextLayout::compact);
std::expected<std::string, EditingError> write_operation(const ZevirOperation& operation,
                                                         TextLayout layout = TextLayout::compact);
std::expected<std::string, EditingError> write_operations(const std::vector<ZevirOperation>& operations,
                                                          TextLayout layout = TextLayout::compact);

// The compact text of the nested records a lens correction carries.
std::expected<std::string, EditingError> write_lens_profile(const ZevirLensProfile& profile);
std::expected<std::string, EditingError> write_camera_profile(const ZevirCameraProfile& profile);
std::expected<std::string, EditingError> write_denoise_profile(const ZevirDenoiseProfile& profile);
std::expected<std::string, EditingError> write_defringe_params(const ZevirDefringeParams& params);
// Appends the compact text of one operation (nothing on failure).
std::expected<void, EditingError> append_operation(std::string& out, const ZevirOperation& operation);

// The value tree of a document reply: the same keys in the same order and the same numbers.
std::expected<nlohmann::ordered_json, EditingError> edit_document_value(const ZevirEditDocument& document);
// The value tree of one operation, for callers that inspect, filter or
// re-assemble operations: the same members and numbers as its text, every
// object's members in byte order of their names ("adjustment" before "kind").
std::expected<nlohmann::json, EditingError> operation_value(const ZevirOperation& operation);

}  // namespace ambrisa::editing

/*
 * Turns JSON into edit documents, operations and profiles, and reports failures as EditingError.
 * Each reader hands its input to the JSON layer in one of three forms, text, a parsed value or an
 * ordered value, and passes the result through one shared conversion.
 */
#include "ambrisa/editing/read.hpp"

#include "codecs.hpp"
#include "records_json.hpp"
#include "rules_json.hpp"

namespace ambrisa::editing {
namespace {

// Moves a successful value through unchanged and rewraps a JsonError as an EditingError, so
// callers of these readers handle a single error type.
template <class T>
std::expected<T, EditingError> wrap(std::expected<T, json::JsonError> read) {
  if (!read) return std::unexpected(EditingError::reading(std::move(read.error())));
  return std::move(*read);
}

}  // namespace

std::expected<ZevirEditDocument, EditingError> read_edit_document(std::string_view text) {
  // Must be a named local: it then lives until the return expression has been evaluated and so
  // spans the whole read. An unnamed temporary would end before parsing began.
  const ListBudget budget;
  return wrap(json::read_text<ZevirEditDocument>(text));
}
std::expected<ZevirEditDocument, EditingError> read_edit_document_value(const nlohmann::json& value) {
  const ListBudget budget;
  return wrap(json::read_value<ZevirEditDocument>(value));
}
std::expected<ZevirEditDocument, EditingError> read_edit_document_buffered(const nlohmann::ordered_json& value) {
  const ListBudget budget;
  return wrap(json::read_buffered<ZevirEditDocument>(value));
}

std::expected<ZevirOperation, EditingError> read_operation(std::string_view text) {
  const ListBudget budget;
  return wrap(json::read_text<ZevirOperation>(text));
}
std::expected<ZevirOperation, EditingError> read_operation_value(const nlohmann::json& value) {
  const ListBudget budget;
  return wrap(json::read_value<ZevirOperation>(value));
}
std::expected<ZevirOperation, EditingError> read_operation_buffered(const nlohmann::ordered_json& value) {
  const ListBudget budget;
  return wrap(json::read_buffered<ZevirOperation>(value));
}

// One budget spans the entire vector, not one per operation.
std::expected<std::vector<ZevirOperation>, EditingError> read_operations(std::string_view text) {
  const ListBudget budget;
  return wrap(json::read_text<std::vector<ZevirOperation>>(text));
}
std::expected<std::vector<ZevirOperation>, EditingError> read_operations_value(const nlohmann::json& value) {
  const ListBudget budget;
  return wrap(json::read_value<std::vector<ZevirOperation>>(value));
}
std::expected<std::vector<ZevirOperation>, EditingError> read_operations_buffered(const nlohmann::ordered_json& value) {
  const ListBudget budget;
  return wrap(json::read_buffered<std::vector<ZevirOperation>>(value));
}

// The two profile readers set up no ListBudget, unlike the readers above.
std::expected<ZevirLensProfile, EditingError> read_lens_profile_value(const nlohmann::json& value) {
  return wrap(json::read_value<ZevirLensProfile>(value));
}
std::expected<ZevirCameraProfile, EditingError> read_camera_profile_value(const nlohmann::json& value) {
  return wrap(json::read_value<ZevirCameraProfile>(value));
}

}  // namespace ambrisa::editing

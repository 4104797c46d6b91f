/*
 * Writes edit documents, operations and profiles as JSON text or as parsed trees. Each public
 * function picks a layout and a name for error messages, then goes through append_record, directly
 * or by way of text_of and value_of. The refusal of NaN and infinity therefore sits in one place
 * and holds for text and trees alike.
 */
#include "ambrisa/editing/write.hpp"

#include "codecs.hpp"
#include "records_json.hpp"

namespace ambrisa::editing {
namespace {

// Writes `value` compactly in the edit float forms; fails when a number in
// it is not finite.
template <class T>
std::expected<void, EditingError> append_record(std::string& out, const T& value, std::string_view what) {
  // Remember the length and the counter before writing: `out` may already hold the caller's text,
  // and the counter may not start at 0, so only a change in it counts.
  const std::size_t size = out.size();
  const std::size_t non_finite = json::detail::non_finite_written;
  json::append_text(out, value, json::F32Text::edit);
  if (json::detail::non_finite_written != non_finite) {
    // Put both back on failure. If `out` held 40 bytes before the call it holds those 40 again,
    // and the next write starts from an unchanged counter.
    json::detail::non_finite_written = non_finite;
    out.resize(size);
    return editing_failure("The " + std::string(what) +
                           " cannot be written: it holds a number that is not finite (NaN or infinity).");
  }
  return {};
}

// Indenting works on the finished compact text, so both layouts hold the same values and pass the
// same check.
template <class T>
std::expected<std::string, EditingError> text_of(const T& value, TextLayout layout, std::string_view what) {
  std::string out;
  if (auto written = append_record(out, value, what); !written) return std::unexpected(std::move(written.error()));
  if (layout == TextLayout::indented) return json::indent_text(out);
  return out;
}

// The tree is parsed from the written text, so its numbers have the edit float forms too. `Tree`
// decides the member order.
template <class Tree, class T>
std::expected<Tree, EditingError> value_of(const T& value, std::string_view what) {
  auto text = text_of(value, TextLayout::compact, what);
  if (!text) return std::unexpected(std::move(text.error()));
  return Tree::parse(*text);
}

}  // namespace

std::expected<std::string, EditingError> write_edit_document(const ZevirEditDocument& document, TextLayout layout) {
  return text_of(document, layout, "edit document");
}
std::expected<std::string, EditingError> write_operation(const ZevirOperation& operation, TextLayout layout) {
  return text_of(operation, layout, "edit operation");
}
std::expected<std::string, EditingError> write_lens_profile(const ZevirLensProfile& profile) {
  return text_of(profile, TextLayout::compact, "lens profile");
}
std::expected<std::string, EditingError> write_camera_profile(const ZevirCameraProfile& profile) {
  return text_of(profile, TextLayout::compact, "camera profile");
}
std::expected<std::string, EditingError> write_denoise_profile(const ZevirDenoiseProfile& profile) {
  return text_of(profile, TextLayout::compact, "noise profile");
}
std::expected<std::string, EditingError> write_defringe_params(const ZevirDefringeParams& params) {
  return text_of(params, TextLayout::compact, "defringe setting");
}
std::expected<std::string, EditingError> write_operations(const std::vector<ZevirOperation>& operations,
                                                          TextLayout layout) {
  return text_of(operations, layout, "edit operation list");
}
// Adds to text the caller is building, always compact; on failure that text is left as it was.
std::expected<void, EditingError> append_operation(std::string& out, const ZevirOperation& operation) {
  return append_record(out, operation, "edit operation");
}
// ordered_json keeps members in the order of the text, where plain nlohmann::json would sort them
// by key.
std::expected<nlohmann::ordered_json, EditingError> edit_document_value(const ZevirEditDocument& document) {
  return value_of<nlohmann::ordered_json>(document, "edit document");
}
// nlohmann::json keeps object members in std::string order, which compares
// bytes as unsigned values with a prefix first.
std::expected<nlohmann::json, EditingError> operation_value(const ZevirOperation& operation) {
  return value_of<nlohmann::json>(operation, "edit operation");
}

}  // namespace ambrisa::editing

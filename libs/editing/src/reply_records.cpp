/*
 * Writes edit records as JSON text for replies and reads the gallery cursor back. Most records are
 * written through the describe tables, which tie each JSON key to a struct member. The preset is
 * built by hand with append_member, because its free-form metadata entries are placed among its
 * own members. normalize_style_import_metadata stands apart and works on JSON values, not on
 * records.
 */
#include "ambrisa/editing/reply_records.hpp"

#include <algorithm>
#include <array>

#include "ambrisa/json/json.hpp"

namespace ambrisa::editing {

using json::field;

// The table is built on the first call and shared afterwards, so the returned reference stays
// valid. A new struct member needs its own field entry here to appear under a JSON key.
inline const auto& describe(json::Tag<EditDocumentRecord>) {
  using R = EditDocumentRecord;
  static const auto d = json::record<R>(
      "EditDocumentRecord", json::lenient, field("documentId", &R::document_id), field("assetId", &R::asset_id),
      field("sourceBlob", &R::source_blob), field("engine", &R::engine), field("engineBuild", &R::engine_build),
      field("revision", &R::revision), field("operations", &R::operations));
  return d;
}

inline const auto& describe(json::Tag<EditArtifactRecord>) {
  using R = EditArtifactRecord;
  static const auto d = json::record<R>(
      "EditArtifactRecord", json::lenient, field("artifactId", &R::artifact_id), field("documentId", &R::document_id),
      field("assetId", &R::asset_id), field("sourceBlob", &R::source_blob), field("outputBlob", &R::output_blob),
      field("recipeHash", &R::recipe_hash), field("revision", &R::revision), field("artifactKind", &R::artifact_kind),
      field("mimeType", &R::mime_type), field("width", &R::width), field("height", &R::height),
      field("cachePath", &R::cache_path), field("byteLength", &R::byte_length), field("state", &R::state),
      field("createdAt", &R::created_at));
  return d;
}

namespace {

// These must stay the same as the fixed keys in write_edit_preset_record. A key added there but
// not here could appear twice when the metadata holds the same name.
constexpr std::array<std::string_view, 7> preset_keys = {"presetId", "name",      "engine",   "engineBuild",
                                                         "operations", "createdAt", "updatedAt"};

// `out` must already hold the opening brace, since back() on an empty string is undefined. The
// first member follows "{" directly and later ones get a comma. write_value must append exactly
// one JSON value to the same string.
void append_member(std::string& out, std::string_view key, auto&& write_value) {
  if (out.back() != '{') out.push_back(',');
  json::append_string(out, key);
  out.push_back(':');
  write_value();
}

}  // namespace

inline const auto& describe(json::Tag<EditHistoryEntry>) {
  using R = EditHistoryEntry;
  static const auto d = json::record<R>(
      "EditHistoryEntry", json::lenient, field("branchId", &R::branch_id), field("branchName", &R::branch_name),
      field("revision", &R::revision), field("operations", &R::operations), field("savedAt", &R::saved_at));
  return d;
}

inline const auto& describe(json::Tag<EditBranchRecord>) {
  using R = EditBranchRecord;
  static const auto d = json::record<R>(
      "EditBranchRecord", json::lenient, field("branchId", &R::branch_id), field("name", &R::name),
      field("headRevision", &R::head_revision), field("parentBranchId", &R::parent_branch_id),
      field("forkRevision", &R::fork_revision), field("isActive", &R::is_active), field("createdAt", &R::created_at));
  return d;
}

// This table serves both directions: the cursor is written and read with it, so a renamed key also
// changes which cursors can be read.
inline const auto& describe(json::Tag<EditBranchGalleryCursor>) {
  using R = EditBranchGalleryCursor;
  static const auto d = json::record<R>("EditBranchGalleryCursor", json::lenient, field("createdAt", &R::created_at),
                                        field("branchId", &R::branch_id));
  return d;
}

std::string write_edit_document_record(const EditDocumentRecord& record) { return json::write_text(record); }

// An absent record becomes the JSON text null, not an empty string, so the reply is still valid
// JSON.
std::string write_edit_document_reply(const std::optional<EditDocumentRecord>& record) {
  return record ? write_edit_document_record(*record) : "null";
}

std::string write_edit_artifact_record(const EditArtifactRecord& record) { return json::write_text(record); }

// Metadata goes between "operations" and "createdAt". With metadata {"name":"x","tags":[]} only
// "tags" is added there, and "name" keeps the preset's own value. Metadata that is not an object
// adds nothing.
std::string write_edit_preset_record(const EditPresetRecord& r) {
  std::string out = "{";
  append_member(out, "presetId", [&] { json::Codec<platform::Uuid>::write(out, r.preset_id); });
  append_member(out, "name", [&] { json::append_string(out, r.name); });
  append_member(out, "engine", [&] { json::append_string(out, r.engine); });
  append_member(out, "engineBuild", [&] { json::append_string(out, r.engine_build); });
  append_member(out, "operations", [&] { json::append_value(out, r.operations); });
  // Metadata entries in ascending key order; one named like a key of the
  // record itself would repeat that key, so it is left out.
  if (r.metadata.is_object()) {
    for (const auto& [key, value] : r.metadata.items()) {
      if (std::find(preset_keys.begin(), preset_keys.end(), key) != preset_keys.end()) continue;
      append_member(out, key, [&] { json::append_value(out, value); });
    }
  }
  append_member(out, "createdAt", [&] { json::Codec<json::Timestamp>::write(out, r.created_at); });
  append_member(out, "updatedAt", [&] { json::Codec<json::Timestamp>::write(out, r.updated_at); });
  out.push_back('}');
  return out;
}

std::string write_preset_import_reply(const PresetImportReply& reply) {
  // The preset text is already a complete JSON object, so it is put in as it is; passing it
  // through a string writer would quote it.
  std::string out = "{\"preset\":" + write_edit_preset_record(reply.preset) + ",\"omittedOperationKinds\":";
  json::append_text(out, reply.omitted_operation_kinds);
  out.push_back('}');
  return out;
}

// Drops five descriptive keys from the metadata of a style import that contains a "lut3d"
// operation and has no "styleKind" yet. In other cases the stored entries come back unchanged.
nlohmann::json normalize_style_import_metadata(std::string_view engine_build, const nlohmann::json& operations,
                                               const nlohmann::json& stored_metadata) {
  // Work on a copy, and use an empty object for null or other kinds, so the result is an object on
  // every path.
  nlohmann::json metadata = stored_metadata.is_object() ? stored_metadata : nlohmann::json::object();
  // A "styleKind" already present keeps the rest too: {"styleKind":"a","tags":[]} is returned
  // whole, while {"tags":[],"note":1} can lose "tags" and keeps "note".
  if (engine_build != style_import_engine_build || !operations.is_array() || metadata.contains("styleKind")) {
    return metadata;
  }
  const bool has_lut = std::any_of(operations.begin(), operations.end(), [](const nlohmann::json& op) {
    // value() throws on anything but an object, so the kind is tested first. The null default
    // makes an operation without "kind" compare unequal, and a "kind" that is not a string does so
    // without a type error.
    return op.is_object() && op.value("kind", nlohmann::json()) == "lut3d";
  });
  if (!has_lut) return metadata;
  // Erasing a key that is absent does nothing, so no test is needed for each one.
  for (const char* key : {"category", "source", "styleKind", "collectionName", "tags"}) metadata.erase(key);
  return metadata;
}

std::string write_edit_history_entry(const EditHistoryEntry& record) { return json::write_text(record); }
std::string write_edit_branch_record(const EditBranchRecord& record) { return json::write_text(record); }
std::string write_edit_branch_gallery_cursor(const EditBranchGalleryCursor& record) { return json::write_text(record); }

// A reading failure is wrapped as an EditingError, so callers handle one error type for all edit
// records.
std::expected<EditBranchGalleryCursor, EditingError> read_edit_branch_gallery_cursor(const nlohmann::json& value) {
  auto cursor = json::read_value<EditBranchGalleryCursor>(value);
  if (!cursor) return std::unexpected(EditingError::reading(std::move(cursor.error())));
  return std::move(*cursor);
}

}  // namespace ambrisa::editing

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/error.hpp"
#include "ambrisa/json/format.hpp"
#include "ambrisa/platform/uuid.hpp"

// The records the edit-history commands answer the web view with, read from
// the catalog's edit tables and written as compact JSON, keys in the order
// of each struct. Stored JSON (`operations`, `metadata`) is written back
// with the keys of its objects in ascending byte order.
namespace ambrisa::editing {

struct EditDocumentRecord {
  platform::Uuid document_id;
  platform::Uuid asset_id;
  std::string source_blob;
  std::string engine;
  std::string engine_build;
  std::int64_t revision = 0;
  nlohmann::json operations = nlohmann::json::array();
};

struct EditArtifactRecord {
  platform::Uuid artifact_id;
  platform::Uuid document_id;
  platform::Uuid asset_id;
  std::string source_blob;
  std::string output_blob;
  std::string recipe_hash;
  std::int64_t revision = 0;
  std::string artifact_kind;
  std::string mime_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string cache_path;
  std::int64_t byte_length = 0;
  std::string state;
  json::Timestamp created_at{};
};

// A preset: the entries of its `metadata` object are written as further
// keys between `operations` and `createdAt` (there is no "metadata" key).
struct EditPresetRecord {
  platform::Uuid preset_id;
  std::string name;
  std::string engine;
  std::string engine_build;
  nlohmann::json operations = nlohmann::json::array();
  nlohmann::json metadata = nlohmann::json::object();
  json::Timestamp created_at{};
  json::Timestamp updated_at{};
};

struct EditHistoryEntry {
  std::optional<platform::Uuid> branch_id;
  std::optional<std::string> branch_name;
  std::int64_t revision = 0;
  nlohmann::json operations = nlohmann::json::array();
  json::Timestamp saved_at{};
};

struct EditBranchRecord {
  platform::Uuid branch_id;
  std::string name;
  std::int64_t head_revision = 0;
  std::optional<platform::Uuid> parent_branch_id;
  std::int64_t fork_revision = 0;
  bool is_active = false;
  json::Timestamp created_at{};
};

struct EditBranchGalleryCursor {
  json::Timestamp created_at{};
  platform::Uuid branch_id;
};

// The reply of a preset-package import: the saved preset, then the kinds
// of operation the package left out.
struct PresetImportReply {
  EditPresetRecord preset;
  std::vector<std::string> omitted_operation_kinds;
};

// Engine builds presets are saved with.
inline constexpr std::string_view partial_preset_engine_build = "ambrisa-partial-preset-v1";
inline constexpr std::string_view style_import_engine_build = "ambrisa-style-import-v2";

// The metadata a stored preset is answered with: anything but an object is
// the empty object, and a style preset made by the older style import (a
// "lut3d" operation, no "styleKind") loses its stale style keys.
nlohmann::json normalize_style_import_metadata(std::string_view engine_build, const nlohmann::json& operations,
                                               const nlohmann::json& stored_metadata);

std::string write_edit_document_record(const EditDocumentRecord& record);
// The reply of a command that may find no document: the record or "null".
std::string write_edit_document_reply(const std::optional<EditDocumentRecord>& record);
std::string write_edit_artifact_record(const EditArtifactRecord& record);
std::string write_edit_preset_record(const EditPresetRecord& record);
std::string write_preset_import_reply(const PresetImportReply& reply);
std::string write_edit_history_entry(const EditHistoryEntry& record);
std::string write_edit_branch_record(const EditBranchRecord& record);
std::string write_edit_branch_gallery_cursor(const EditBranchGalleryCursor& record);
// The cursor as a page request gives it back (other keys ignored).
std::expected<EditBranchGalleryCursor, EditingError> read_edit_branch_gallery_cursor(const nlohmann::json& value);

}  // namespace ambrisa::editing

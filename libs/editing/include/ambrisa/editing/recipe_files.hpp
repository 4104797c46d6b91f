#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/editing/error.hpp"

// Recipe files (an edit document saved beside an export as "*.ambrisa.json")
// and the small records of snapshots and interrupted exports.
namespace ambrisa::editing {

inline constexpr std::uint64_t recipe_file_limit = 33'554'432;  // 32 MiB

// The engine's check of a document before it is used.
using DocumentCheck = std::function<std::expected<void, EditingError>(const ZevirEditDocument&)>;

// Reads and checks the recipe file at `path` (absolute, named "*.ambrisa.json"
// in any letter case, at most 32 MiB of UTF-8).
std::expected<ZevirEditDocument, EditingError> read_recipe_file(const std::filesystem::path& path,
                                                                const DocumentCheck& check);

// The lower-cased extension of an HDR merge destination: "tif", "tiff" or "exr".
std::expected<std::string, EditingError> validate_hdr_merge_destination(const std::filesystem::path& path);

struct EditSnapshotSummary {
  std::string snapshot_id;
  std::string name;
  std::int64_t revision = 0;
  std::string created_at;
};
std::string write_edit_snapshot_summary(const EditSnapshotSummary& summary);

// What the user chooses for an interrupted export.
enum class ZevirExportRecoveryAction : std::uint8_t { finish, restore, clear };
std::expected<ZevirExportRecoveryAction, EditingError> read_export_recovery_action(std::string_view json_text);

struct ExportRecoveryItem {
  std::string receipt_path;
  std::optional<std::string> destination;
  bool has_previous = false;
  std::optional<ZevirExportRecoveryAction> action;
  std::string message;
};
std::string write_export_recovery_item(const ExportRecoveryItem& item);

struct SdxlProfileImportProgress {
  std::string operation_id;
  std::string phase;
  std::uint64_t copied_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> current_asset;
  std::uint64_t completed_assets = 0;
  std::uint64_t total_assets = 0;
};
std::string write_sdxl_profile_import_progress(const SdxlProfileImportProgress& progress);

}  // namespace ambrisa::editing

/*
 * Loads recipe files from disk, checks the destination of an HDR merge, and converts snapshot,
 * recovery and import-progress records to or from JSON text. The describe functions supply the
 * JSON layer with the key for each field, and the small read and write functions at the end depend
 * on them. Loading goes through path checks, a size-limited read, parsing and an optional check by
 * the caller, stopping at the first failure.
 */
#include "ambrisa/editing/recipe_files.hpp"

#include "ambrisa/editing/read.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "ascii_text.hpp"

namespace ambrisa::editing {

using json::field;

// Found through its Tag argument, whose type brings this namespace into the lookup. The table is
// built on the first call and then reused. The quoted names are the JSON keys, so renaming a C++
// member leaves the format alone while editing a string changes it.
inline const auto& describe(json::Tag<EditSnapshotSummary>) {
  using R = EditSnapshotSummary;
  static const auto d = json::record<R>("EditSnapshotSummary", json::lenient, field("snapshotId", &R::snapshot_id),
                                        field("name", &R::name), field("revision", &R::revision),
                                        field("createdAt", &R::created_at));
  return d;
}

// Serves both the reader of a bare action and the "action" field of a recovery item, so the two
// share their spellings.
inline const auto& describe_enum(json::Tag<ZevirExportRecoveryAction>) {
  using E = ZevirExportRecoveryAction;
  static constexpr auto d =
      json::enumeration<E>({{E::finish, "finish"}, {E::restore, "restore"}, {E::clear, "clear"}});
  return d;
}

inline const auto& describe(json::Tag<ExportRecoveryItem>) {
  using R = ExportRecoveryItem;
  static const auto d = json::record<R>("ExportRecoveryItem", json::lenient, field("receiptPath", &R::receipt_path),
                                        field("destination", &R::destination), field("hasPrevious", &R::has_previous),
                                        field("action", &R::action), field("message", &R::message));
  return d;
}

inline const auto& describe(json::Tag<SdxlProfileImportProgress>) {
  using R = SdxlProfileImportProgress;
  static const auto d = json::record<R>(
      "SdxlProfileImportProgress", json::lenient, field("operationId", &R::operation_id), field("phase", &R::phase),
      field("copiedBytes", &R::copied_bytes), field("totalBytes", &R::total_bytes),
      field("currentAsset", &R::current_asset), field("completedAssets", &R::completed_assets),
      field("totalAssets", &R::total_assets));
  return d;
}

namespace {


}  // namespace

// The caller's check sees the document only after it has parsed completely, and its error is
// returned as it is.
std::expected<ZevirEditDocument, EditingError> read_recipe_file(const std::filesystem::path& path,
                                                                const DocumentCheck& check) {
  std::error_code error;
  // The suffix test ignores ASCII case, so "Look.AMBRISA.JSON" is accepted.
  const std::string name = path.filename().string();
  if (!path.is_absolute() || !std::filesystem::is_regular_file(path, error) || !platform::is_valid_utf8(name) ||
      !ascii_lower(name).ends_with(".ambrisa.json")) {
    return editing_failure("Ambrisa recipe path must be an existing absolute .ambrisa.json file");
  }
  auto text = platform::read_file_with_limit(path, recipe_file_limit, "Ambrisa recipe JSON");
  if (!text) return editing_failure(text.error());
  auto document = read_edit_document(*text);
  if (!document) return document;
  // The check may be empty; calling it without this test would then fail.
  if (check) {
    if (auto checked = check(*document); !checked) return std::unexpected(std::move(checked.error()));
  }
  return document;
}

// Returns the extension in lower case without its dot, so "/out/a.TIFF" gives "tiff".
std::expected<std::string, EditingError> validate_hdr_merge_destination(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  // A size above 1 rules out both a missing extension and a lone dot, as in "a.", before the first
  // character is cut off.
  if (ext.size() > 1 && platform::is_valid_utf8(ext)) {
    const std::string lower = ascii_lower(ext.substr(1));
    if (lower == "tif" || lower == "tiff" || lower == "exr") return lower;
  }
  return editing_failure("HDR merge destination must use .tif, .tiff, or .exr");
}

std::string write_edit_snapshot_summary(const EditSnapshotSummary& summary) { return json::write_text(summary); }

std::expected<ZevirExportRecoveryAction, EditingError> read_export_recovery_action(std::string_view json_text) {
  auto read = json::read_text<ZevirExportRecoveryAction>(json_text);
  if (!read) return std::unexpected(EditingError::reading(std::move(read.error())));
  return *read;
}

std::string write_export_recovery_item(const ExportRecoveryItem& item) { return json::write_text(item); }

std::string write_sdxl_profile_import_progress(const SdxlProfileImportProgress& progress) {
  return json::write_text(progress);
}

}  // namespace ambrisa::editing

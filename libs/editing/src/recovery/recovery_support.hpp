#pragma once

// Shared steps of the recovery operations.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "ambrisa/editing/recovery.hpp"

namespace ambrisa::editing::recovery {

inline std::unexpected<EditingError> fail(std::string message) { return editing_failure(std::move(message)); }

inline std::string text_of(const std::error_code& error) { return error.message(); }

// The file's own kind, a link seen as itself; not_found when nothing is there.
inline std::filesystem::file_status own_status(const std::filesystem::path& path, std::error_code& error) {
  const auto status = std::filesystem::symlink_status(path, error);
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) error.clear();
  return status;
}

// Only a regular file is safe to read, hash, move or remove: a folder or a
// link is not, nor a pipe or device (reading one could block for ever).
inline bool is_unsafe(const std::filesystem::file_status& status) {
  return std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

inline constexpr std::string_view no_parent_folder = "Recovery file has no parent folder";

// The canonical folder of `path` (made absolute first).
std::expected<std::filesystem::path, EditingError> canonical_folder(const std::filesystem::path& path);

// The recovery id in an export receipt's name ".ambrisa-export-recovery-<id>.json".
std::optional<platform::Uuid> export_receipt_id(const std::filesystem::path& receipt_path);
// The destination an export receipt names must lie in the receipt's own folder.
RecoveryResult check_export_destination(const std::filesystem::path& receipt_path,
                                        const std::filesystem::path& destination);
// The backup must lie beside the receipt under the receipt's recovery id.
RecoveryResult check_export_backup(const std::filesystem::path& receipt_path, const platform::Uuid& id,
                                   const std::filesystem::path& backup);

// The journal and its six files as the publisher names them: all beside the
// journal, the four temporary ones under the journal's recovery id. A journal
// from outside cannot aim the recovery at other files.
RecoveryResult check_sidecar_placement(const std::filesystem::path& journal_path, const SidecarReceiptRecord& record);

}  // namespace ambrisa::editing::recovery

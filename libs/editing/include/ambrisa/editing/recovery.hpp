#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/editing/error.hpp"
#include "ambrisa/platform/uuid.hpp"

// Undoing or finishing an export or sidecar publication from the recovery
// files left beside the user's files. A file is known by the SHA-256 of its
// bytes (64 lower-case hexadecimal characters), and nothing is removed,
// moved or overwritten unless it holds the recorded content; every failure
// stops, changes nothing further and leaves the receipt and the backups.
namespace ambrisa::editing {

using RecoveryResult = std::expected<void, EditingError>;

// The largest file fingerprinted during a recovery (exactly 64 MiB passes).
inline constexpr std::uint64_t recovery_file_limit = 67'108'864;

// The fingerprint of a regular file, nothing when there is none; a folder,
// link or other special file is refused, and so is a file over the limit.
std::expected<std::optional<std::string>, EditingError> read_recovery_file(const std::filesystem::path& path);
// Removes the file when it holds `expected` (nothing there is success).
RecoveryResult remove_unchanged_recovery_file(const std::filesystem::path& path, std::string_view expected);
// Removes a staged file: while `staging` (the publication was still writing
// it) any regular file, otherwise only one that holds `expected`.
RecoveryResult remove_recovery_stage(const std::filesystem::path& path, std::string_view expected, bool staging);
// Whether a regular file is at a sidecar destination; a folder or a link is refused.
std::expected<bool, EditingError> probe_sidecar_destination(const std::filesystem::path& path);

// One export publication in flight. Discarding an armed one rolls it back
// and writes a failed rollback to standard error.
struct ExportPublication {
  std::filesystem::path destination;
  std::filesystem::path receipt_path;  // ".ambrisa-export-recovery-<id>.json" beside the destination
  std::string output_blob;
  std::optional<std::filesystem::path> backup;  // ".ambrisa-export-recovery-<id>.bak" beside it
  std::optional<std::string> backup_blob;
  bool published = false;
  bool armed = false;

  ExportPublication() = default;
  ExportPublication(const ExportPublication&) = delete;
  ExportPublication& operator=(const ExportPublication&) = delete;
  ExportPublication(ExportPublication&& other) noexcept;
  ExportPublication& operator=(ExportPublication&& other) noexcept;
  ~ExportPublication();
};

// Puts the previous export back (or removes the new one when there was
// none) and deletes the receipt.
RecoveryResult restore_previous_export(ExportPublication& publication);

// One record of a paired-sidecar recovery journal.
struct SidecarReceiptRecord {
  std::uint8_t version = 1;
  platform::Uuid id;
  std::string phase;
  std::filesystem::path recipe_path;
  std::filesystem::path xmp_path;
  std::filesystem::path recipe_stage;
  std::filesystem::path xmp_stage;
  std::filesystem::path recipe_backup;
  std::filesystem::path xmp_backup;
  std::string recipe_new_hash;
  std::string xmp_new_hash;
  std::optional<std::string> recipe_old_hash;
  std::optional<std::string> xmp_old_hash;
};

// The three ways out of an interrupted sidecar-pair publication.
enum class SidecarRecoveryAction : std::uint8_t {
  keep_new_pair = 0,         // "finish": the new pair is in place; remove the previous pair's backups
  restore_previous_pair = 1, // "restore": put the previous pair back
  remove_new_pair = 2,       // "removePartial": there was no previous pair; remove the new files
};

// The action that the files beside the journal call for, or why none is safe.
std::expected<SidecarRecoveryAction, EditingError> verify_recovery_file_unchanged(const SidecarReceiptRecord& record);

// Applies `action` after checking again that it is still the one the files
// call for, then removes the stages and the journal at `receipt_path`.
RecoveryResult restore_previous_sidecar(const std::filesystem::path& receipt_path, const SidecarReceiptRecord& record,
                                        SidecarRecoveryAction action);

}  // namespace ambrisa::editing

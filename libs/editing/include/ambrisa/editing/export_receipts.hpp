#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/recovery.hpp"
#include "ambrisa/platform/uuid.hpp"

// The recovery files that guard a publication into a user's folder: the
// export recovery receipt (one JSON document, replaced whole at each phase)
// and the paired-sidecar journal (JSON lines, one whole record appended per
// step). Both lie beside the files they guard under dot names that carry the
// publication's random recovery id.
namespace ambrisa::editing {

// The space and asset an exported photo belongs to.
struct ZevirExportRecoveryOwner {
  platform::Uuid space_id;
  platform::Uuid asset_id;
};

// The export recovery receipt.
struct Receipt {
  std::uint8_t version = 2;
  std::string phase;  // "prepared" or "registrationPending"
  platform::Uuid artifact_id;
  std::filesystem::path destination;
  std::optional<std::filesystem::path> backup;  // ".ambrisa-export-recovery-<id>.bak" beside it
  std::string output_blob;
  std::optional<std::string> backup_blob;  // none exactly when there is no backup
  std::optional<ZevirExportRecoveryOwner> owner;
  std::uint64_t byte_length = 0;
};

inline constexpr std::uint64_t export_receipt_limit = 16384;
inline constexpr std::uint64_t sidecar_journal_limit = 1'048'576;

// File names of one publication, from its recovery id.
std::string export_receipt_name(const platform::Uuid& id);         // .ambrisa-export-recovery-<id>.json
std::string export_backup_name(const platform::Uuid& id);          // .ambrisa-export-recovery-<id>.bak
std::string sidecar_journal_name(const platform::Uuid& id);        // .ambrisa-sidecar-recovery-<id>.jsonl

// Readers of the three records: an object (keys in any order, unknown keys
// skipped) or an array of the values in declaration order.
std::expected<Receipt, EditingError> read_export_receipt(std::string_view text);
// The value of "owner": null gives none.
std::expected<std::optional<ZevirExportRecoveryOwner>, EditingError> read_export_recovery_owner(std::string_view text);
std::expected<SidecarReceiptRecord, EditingError> read_sidecar_receipt_record(std::string_view line);

// The receipt's text: two-space indentation, keys in ascending byte order at
// every level, no final newline. Fails on a path that is not UTF-8.
std::expected<std::string, EditingError> export_receipt_text(const Receipt& receipt);
// The record's journal line: compact, keys in declaration order, one final line feed.
std::expected<std::string, EditingError> sidecar_receipt_line(const SidecarReceiptRecord& record);

// Writes the receipt so that a crash leaves the previous receipt or the new
// one, never a torn one: a dot-named temporary beside it, flushed, renamed
// over the receipt, then the folder flushed. The step it guards may be taken
// only after it returns success.
std::expected<void, EditingError> write_export_receipt(const std::filesystem::path& receipt_path,
                                                       const Receipt& receipt);

// Checks a receipt found on disk by a recovery scan: its name, kind and size,
// ownership and phase, and that its destination and backup are the files its
// publisher made beside it. The record, or the refusal.
std::expected<Receipt, EditingError> check_export_receipt(const std::filesystem::path& receipt_path);

// Appends one record to a journal and flushes it to disk. With `create` the
// journal must not exist yet; without it, it must.
std::expected<void, EditingError> append_sidecar_receipt(const std::filesystem::path& journal_path,
                                                         const SidecarReceiptRecord& record, bool create);

// The journal's state: its last complete record (a line torn by a crash is
// skipped), checked for version, name and the placement of its files.
std::expected<SidecarReceiptRecord, EditingError> read_sidecar_journal(const std::filesystem::path& journal_path);

}  // namespace ambrisa::editing

#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/recovery.hpp"

// Publishing a recipe sidecar with its XMP sidecar so that the pair is never
// left half old and half new without a way back, and the recovery scan of a
// folder's interrupted publications.
namespace ambrisa::editing {

// Each sidecar payload is limited to 64 MiB.
inline constexpr std::uint64_t sidecar_payload_limit = 67'108'864;

// Told the name of each step just after it was taken (and its journal record
// flushed): "prepared", "recipeStaged", "staged", "recipeBackedUp",
// "previousPairBackedUp", "recipePublished", "pairPublished", "cleaned".
using SidecarStepObserver = std::function<void(std::string_view step)>;

// What the commit works on, borrowed for the call.
struct SidecarCommit {
  const std::atomic<bool>* cancel = nullptr;
  bool previous_pair_exists = false;
  std::filesystem::path recipe_path;
  SidecarReceiptRecord& record;  // last appended with phase "staged"
  std::filesystem::path journal_path;
  std::filesystem::path xmp_path;
  const SidecarStepObserver* observer = nullptr;
};

// Success carries the outcome of the last journal append (its error, if any).
struct SidecarCommitDone {
  std::optional<std::string> last_append_error;
};

// Moves the previous pair aside and publishes the staged pair, never over a
// file, appending a journal record after every step.
std::expected<SidecarCommitDone, EditingError> commit_sidecar_pair(SidecarCommit& commit);

// Writes a new stage file in pieces of at most 1 MiB, checking the flag
// before each piece and before the flush; flushes it to disk.
std::expected<void, EditingError> write_sidecar_stage(const std::filesystem::path& stage, std::string_view bytes,
                                                      const std::atomic<bool>* cancel);

// Publishes the pair; success carries the clean-up warnings. On failure the
// publication has been rolled back through the journal where that was safe.
std::expected<std::vector<std::string>, EditingError> publish_sidecar_pair(
    const std::filesystem::path& recipe_path, const std::filesystem::path& xmp_path, std::string_view recipe_bytes,
    std::string_view xmp_bytes, const std::atomic<bool>* cancel, const SidecarStepObserver* observer = nullptr);

// The wire name ("finish", "restore", "removePartial") and the text shown to the user.
std::string_view sidecar_recovery_action_name(SidecarRecoveryAction action);
std::string_view sidecar_recovery_action_description(SidecarRecoveryAction action);
std::optional<SidecarRecoveryAction> sidecar_recovery_action_from_name(std::string_view name);

// One journal found by a scan.
struct SidecarRecoveryItem {
  std::string receipt_path;
  std::optional<std::string> recipe_path;
  std::optional<std::string> xmp_path;
  std::optional<SidecarRecoveryAction> action;  // none: manual review
  std::string message;
};

struct SidecarRecoveryScan {
  std::string directory;
  std::vector<SidecarRecoveryItem> items;
};

// One item per journal, in the same order.
std::vector<SidecarRecoveryItem> build_sidecar_recovery_items(const std::vector<std::filesystem::path>& journals);
// The journals of an existing absolute folder, sorted by path.
std::expected<SidecarRecoveryScan, EditingError> scan_sidecar_recovery(const std::filesystem::path& folder);
// The scan's reply: {"directory": ..., "items": [{receiptPath, recipePath, xmpPath, action, message}]}.
nlohmann::ordered_json sidecar_recovery_scan_value(const SidecarRecoveryScan& scan);
// Reads the journal, claims the pair against publications in flight and applies the action.
std::expected<void, EditingError> apply_sidecar_recovery_receipt(const std::filesystem::path& journal_path,
                                                                 SidecarRecoveryAction action);

}  // namespace ambrisa::editing

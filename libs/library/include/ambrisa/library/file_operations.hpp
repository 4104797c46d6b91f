#pragma once

// Rename, move and copy of an asset's original inside its managed library, the
// recoverable trash and its restore. Every change goes through the catalog's
// file-operations journal: planned first, then done on disk under the library
// root, then committed in the catalog. Paths are library-relative with "/" as
// the only separator; nothing is ever written outside the library root.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ambrisa/db/catalog/file_operations.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::library {

using FileOperation = db::catalog::FileOperationRecord;

// The folder of the recoverable trash at the root of every managed library.
inline constexpr std::string_view kRecoverableTrashFolder = ".ambrisa-trash";

// The target path of a same-folder rename: the trimmed name in the source's
// folder. Refuses unusable names (separators, controls, dots, reserved device
// names) with InvalidRenameTarget.
std::expected<std::string, LibraryError> validate_rename_target(std::string_view source_relative_path,
                                                                std::string_view target_name);

// Refuses a move or copy target that is blank, equal to the source, holds a
// backslash or a control character, has an empty, "." or ".." piece, or starts
// in the recoverable trash folder (InvalidMoveTarget).
std::expected<void, LibraryError> validate_move_target(std::string_view source_relative_path,
                                                       std::string_view target_relative_path);

// The disk side of one operation, forward or (rolling_back) backward. A failure
// undoes the disk steps already taken; a forward failure marks the row "failed".
std::expected<void, LibraryError> apply_file_operation(const db::Pool& pool,
                                                       const db::catalog::FileOperationDetails& operation,
                                                       bool rolling_back);

// Rolls an applied operation of the space back on disk and in the catalog.
std::expected<FileOperation, LibraryError> revert_file_operation(const db::Pool& pool, const platform::Uuid& space_id,
                                                                 const platform::Uuid& operation_id);

std::expected<FileOperation, LibraryError> rename_original(const db::Pool& pool, const platform::Uuid& space_id,
                                                           const platform::Uuid& library_id,
                                                           const platform::Uuid& asset_id,
                                                           const std::string& source_relative_path,
                                                           const std::string& target_name);
std::expected<FileOperation, LibraryError> move_original(const db::Pool& pool, const platform::Uuid& space_id,
                                                         const platform::Uuid& library_id,
                                                         const platform::Uuid& asset_id,
                                                         const std::string& source_relative_path,
                                                         const std::string& target_relative_path);
std::expected<FileOperation, LibraryError> copy_original(const db::Pool& pool, const platform::Uuid& space_id,
                                                         const platform::Uuid& library_id,
                                                         const platform::Uuid& asset_id,
                                                         const std::string& source_relative_path,
                                                         const std::string& target_relative_path);

// Moves the original (with its companions) to
// ".ambrisa-trash/<operation id>/<relative path>" and marks the asset trashed.
std::expected<FileOperation, LibraryError> recoverably_trash_original(const db::Pool& pool,
                                                                      const platform::Uuid& space_id,
                                                                      const platform::Uuid& library_id,
                                                                      const platform::Uuid& asset_id,
                                                                      const std::string& source_relative_path);

struct RecoverableTrashItem {
  std::string source_relative_path;
  platform::Uuid asset_id;
  platform::Uuid library_id;
};

// Trashes 1 to 500 distinct assets' originals as one unit: when one fails, the
// ones already trashed are reverted, newest first.
std::expected<std::vector<FileOperation>, LibraryError> recoverably_trash_originals(
    const db::Pool& pool, const platform::Uuid& space_id, const std::vector<RecoverableTrashItem>& items);

// Reverts the newest applied trash operation of a trashed asset; none when
// there is nothing to restore.
std::expected<std::optional<FileOperation>, LibraryError> restore_recoverably_trashed_original(
    const db::Pool& pool, const platform::Uuid& space_id, const platform::Uuid& asset_id);

struct FileOperationRecovery {
  // Finished in the direction their journal row names, in the catalog too.
  std::vector<FileOperation> recovered;
  // Could not be finished: the identifier and why. A forward operation whose
  // disk work was taken back is left "failed".
  std::vector<std::pair<platform::Uuid, std::string>> failed;
};

// At start-up: the space's operations that an interruption left "applying"
// (rolled forward on disk and committed) or "rolling_back" (rolled back and
// committed). Run it before anything else starts file operations.
std::expected<FileOperationRecovery, LibraryError> recover_interrupted_file_operations(
    const db::Pool& pool, const platform::Uuid& space_id);

// One line per operation of a recovery, for the program's log.
std::vector<std::string> file_operation_recovery_lines(const FileOperationRecovery& recovery);

}  // namespace ambrisa::library

#pragma once

// The file-operations journal: one row per rename, move, copy or move into the
// recoverable trash of an asset's original, with the files that travel with it.
// Planning records the row before the disk is touched; the library code does the
// disk work and drives the state; commit makes the catalog follow the disk.

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/db/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrisa::db::catalog {

// One file that moves with the original (a sidecar or a media-group partner),
// or the original itself as the first entry of a move list.
struct FileOperationSidecarRename {
  std::string source_relative_path;
  std::string target_relative_path;
  BlobHash expected_blob_hash;
  friend bool operator==(const FileOperationSidecarRename&, const FileOperationSidecarRename&) = default;
};

struct FileOperationRecord {
  Uuid operation_id;
  Uuid space_id;
  Uuid library_id;
  std::string operation_kind;
  std::string state;
  std::string source_relative_path;
  std::string target_relative_path;
  BlobHash expected_blob_hash;
  std::vector<FileOperationSidecarRename> sidecar_renames;
  std::optional<std::string> error;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::optional<Timestamp> completed_at;
  std::int64_t progress_completed = 0;
  std::optional<std::int64_t> progress_total;
};

// What the disk work needs: the row, its library's root, and the moves (the
// original first, then the stored extra renames in order).
struct FileOperationDetails {
  FileOperationRecord operation;
  std::string root_path;
  std::vector<FileOperationSidecarRename> moves;
};

struct FileOperationPlan {
  Uuid operation_id;
  Uuid space_id;
  Uuid library_id;
  Uuid asset_id;
  std::string operation_kind;  // "rename", "move", "copy" or "recoverable_trash"
  std::string source_relative_path;
  std::string target_relative_path;
};

std::expected<FileOperationRecord, DbError> decode_file_operation_row(const Row& row);

// Checks the request against the catalog, gathers the companions that move
// along, refuses taken targets and inserts the row "planned". Nothing is left
// behind on failure.
std::expected<FileOperationRecord, DbError> plan_file_operation(const Pool& pool, const FileOperationPlan& plan);

// The row with its library root, whatever its space; none when there is no row.
std::expected<std::optional<FileOperationDetails>, DbError> fetch_file_operation(const Pool& pool,
                                                                                 const Uuid& operation_id);

// The space's newest rows first; the limit is clamped to 1..240.
std::expected<std::vector<FileOperationRecord>, DbError> list_file_operations(const Pool& pool, const Uuid& space_id,
                                                                              std::uint16_t limit);

// Guarded state change: "applying" from "planned", "rolling_back" from
// "applied", "applied"/"failed"/"rolled_back" from a working state. False when
// the guard did not match; other states are refused.
std::expected<bool, DbError> set_file_operation_state(const Pool& pool, const Uuid& operation_id,
                                                      std::string_view state,
                                                      const std::optional<std::string>& error);

// Progress of a working operation; false when the row is not working.
std::expected<bool, DbError> update_file_operation_progress(const Pool& pool, const Uuid& operation_id,
                                                            std::int64_t completed,
                                                            std::optional<std::int64_t> total);

// Carries the catalog forward ("applying") or backward ("rolling_back") and
// closes the row. False when it was closed already.
std::expected<bool, DbError> commit_file_operation(const Pool& pool, const Uuid& operation_id);

// The newest applied trash operation whose target is still a source of the
// asset, while the asset is trashed.
std::expected<std::optional<Uuid>, DbError> find_restorable_trash_operation(const Pool& pool, const Uuid& space_id,
                                                                            const Uuid& asset_id);

// The target of a media-group partner when the original at `primary_source`
// goes to `primary_target`; none when the partner does not follow the naming.
std::optional<std::string> companion_target_path(std::string_view group_kind, std::string_view primary_source,
                                                 std::string_view partner_path, std::string_view primary_target);

}  // namespace ambrisa::db::catalog

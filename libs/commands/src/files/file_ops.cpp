/*
 * Handles the command API's rename, move and copy of an asset's original, and registers the family
 * that also carries the trash, restore, undo and summary commands. The three handlers differ only
 * in the target field they read and the library routine they pass to file_operation_command, which
 * reads the input, finds the source's library, runs the routine and turns its journal record into
 * JSON. resolve_source_library and file_operation_value also serve the trash handlers, and the
 * latter the journal listing, so a change to either reaches those answers too.
 */
#include "files/file_ops.hpp"
#include "common/families.hpp"

#include "ambrisa/db/catalog/originals.hpp"
#include "ambrisa/commands/args.hpp"

namespace ambrisa::commands {
namespace {

using ambrisa::library::FileOperation;
using ambrisa::platform::Uuid;

using LibraryRoutine = std::expected<FileOperation, ambrisa::library::LibraryError> (*)(
    const ambrisa::db::Pool&, const Uuid&, const Uuid&, const Uuid&, const std::string&, const std::string&);

// A target the client chose badly is the client's to mend: a refused name or
// path answers invalid_request and a target that is taken answers conflict,
// each with the library's message. Every other failure stays a library error.
CommandError file_operation_failure(const ambrisa::library::LibraryError& error) {
  using Kind = ambrisa::library::LibraryError::Kind;
  // Formatted before the switch because several outcomes carry the same text; library_failure
  // below starts again from the error itself.
  const std::string message = ambrisa::library::format_library_error(error);
  switch (error.kind) {
    case Kind::InvalidRenameTarget:
    case Kind::InvalidMoveTarget:
    case Kind::PathEscapedRoot:
      return command_errors::InvalidRequest{message};
    case Kind::FileOperationConflict:
      return command_errors::Conflict{message};
    case Kind::Catalog: {
      // Planning refuses a target already among the library's files with the catalog's conflict.
      static const std::string taken = ambrisa::db::DbError(ambrisa::db::DbErrorCode::FileOperationConflict).message();
      // The kind alone does not single out this conflict, so the text has to. It must equal the
      // DbError message exactly: a prefix added to error.text on the way here would turn the
      // conflict into a plain library error.
      if (error.text == taken) return command_errors::Conflict{message};
      break;
    }
    default:
      break;
  }
  return library_failure(error);
}

// assetId, sourceRelativePath, the source's library, and only then the target field.
CommandResult file_operation_command(const CommandCall& call, std::string_view target_key, LibraryRoutine routine) {
  // The order of these steps decides which error a call with several bad fields gets. The target
  // is read after the catalog lookup, so an unknown source is reported before a missing target.
  COMMAND_TRY(asset_id, required_uuid_input(call.input, "assetId"));
  COMMAND_TRY(source, required_string_input(call.input, "sourceRelativePath"));
  COMMAND_TRY(pool, command_pool(call.context));
  COMMAND_TRY(library_id, resolve_source_library(**pool, *asset_id, call.context.space, *source));
  COMMAND_TRY(target, required_string_input(call.input, target_key));
  auto operation = routine(**pool, call.context.space, *library_id, *asset_id, *source, *target);
  if (!operation) return std::unexpected(file_operation_failure(operation.error()));
  return file_operation_value(*operation);
}

}  // namespace

std::expected<Uuid, CommandError> resolve_source_library(const ambrisa::db::Pool& pool, const Uuid& asset_id,
                                                        const Uuid& space_id,
                                                        const std::string& source_relative_path) {
  // Three outcomes are packed in one value: an error when the lookup itself failed, an empty
  // optional when there was no single match, and otherwise the id, hence the double dereference.
  auto library_id = fetch_asset_source_library(pool, asset_id, space_id, source_relative_path);
  if (!library_id) return std::unexpected(catalog_failure(library_id.error()));
  if (!*library_id) return std::unexpected(command_errors::InvalidRequest{"the Asset source is missing or ambiguous"});
  return **library_id;
}

// Optional members (error, completedAt, progressTotal) become null, so the answer has the same
// keys whatever the state of the operation.
nlohmann::json file_operation_value(const FileOperation& operation) {
  // Starts as an array so that an operation without sidecar renames answers [] and not null, which
  // a default-constructed json would give.
  nlohmann::json renames = nlohmann::json::array();
  for (const auto& rename : operation.sidecar_renames) {
    renames.push_back({{"sourceRelativePath", rename.source_relative_path},
                       {"targetRelativePath", rename.target_relative_path},
                       {"expectedBlobHash", rename.expected_blob_hash.hex}});
  }
  return {{"operationId", operation.operation_id.to_string()},
          {"spaceId", operation.space_id.to_string()},
          {"libraryId", operation.library_id.to_string()},
          {"operationKind", operation.operation_kind},
          {"state", operation.state},
          {"sourceRelativePath", operation.source_relative_path},
          {"targetRelativePath", operation.target_relative_path},
          {"expectedBlobHash", operation.expected_blob_hash.hex},
          {"sidecarRenames", std::move(renames)},
          {"error", operation.error ? nlohmann::json(*operation.error) : nlohmann::json(nullptr)},
          {"createdAt", timestamp_text(operation.created_at)},
          {"updatedAt", timestamp_text(operation.updated_at)},
          {"completedAt", operation.completed_at ? nlohmann::json(timestamp_text(*operation.completed_at))
                                                 : nlohmann::json(nullptr)},
          {"progressCompleted", operation.progress_completed},
          {"progressTotal",
           operation.progress_total ? nlohmann::json(*operation.progress_total) : nlohmann::json(nullptr)}};
}

// Reads targetName, where move and copy read targetRelativePath.
CommandResult rename_asset_command(const CommandCall& call) {
  return file_operation_command(call, "targetName", ambrisa::library::rename_original);
}

CommandResult move_asset_command(const CommandCall& call) {
  return file_operation_command(call, "targetRelativePath", ambrisa::library::move_original);
}

CommandResult copy_asset_command(const CommandCall& call) {
  return file_operation_command(call, "targetRelativePath", ambrisa::library::copy_original);
}

namespace {

// Binds each name of the family to its handler; those defined in the trash and summary sources
// reach this table through file_ops.hpp. The table has static storage, so it outlives the Family
// built from it.
constexpr Operation kFilesOperations[] = {
    {"rename_asset", kEveryProgram, rename_asset_command},
    {"move_asset", kEveryProgram, move_asset_command},
    {"copy_asset", kEveryProgram, copy_asset_command},
    {"recoverably_trash_asset", kEveryProgram, recoverably_trash_asset_command},
    {"recoverably_trash_assets", kEveryProgram, recoverably_trash_assets_command},
    {"restore_recoverably_trashed_asset", kEveryProgram, restore_recoverably_trashed_asset_command},
    {"undo_file_operation", kEveryProgram, undo_file_operation_command},
    {"file_operations", kEveryProgram, file_operations_command},
    {"thumbnail_cache_summary", kEveryProgram, thumbnail_cache_summary_command},
    {"recoverable_trash_summary", kEveryProgram, recoverable_trash_summary_command},
};

}  // namespace

Family files_family() { return {"files", kFilesOperations}; }

}  // namespace ambrisa::commands

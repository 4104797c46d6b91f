// Original-media backups through the command API: copying the originals of
// the space into a folder with its manifest, and putting them back from one.
// The work is the library layer's; every failure of it is a library error.
#include "ambrisa/json/json.hpp"
#include "ambrisa/library/original_media_manifest.hpp"
#include "ambrisa/library/original_media_restore.hpp"
#include "catalog/catalog_operations.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {

CommandResult create_original_media_backup_command(const CommandCall& call) {
  COMMAND_TRY(destination, required_string_input(call.input, "destinationRoot"));
  COMMAND_TRY(context, command_library(call.context));
  auto manifest = library::backup_original_media(**context, call.context.space, *destination);
  if (!manifest) return std::unexpected(library_failure(manifest.error()));
  return json::write_value(*manifest);
}

CommandResult restore_original_media_backup_command(const CommandCall& call) {
  COMMAND_TRY(backup, required_string_input(call.input, "backupDirectory"));
  COMMAND_TRY(restore_root, required_string_input(call.input, "restoreRoot"));
  COMMAND_TRY(context, command_library(call.context));
  auto report = library::restore_original_media(**context, call.context.space, *backup, *restore_root);
  if (!report) return std::unexpected(command_errors::Library{std::move(report.error())});
  return json::write_value(*report);
}

}  // namespace ambrisa::commands

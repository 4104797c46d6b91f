// The server's catalog backups through the command API: a dump into a new
// folder inside the backup root, the check of such a folder, and the refusal
// of an online restore. The folders and the dump are the runtime library's.
#include "ambrisa/commands/backup_errors.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/runtime/server_catalog_backup.hpp"
#include "catalog/catalog_operations.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {

CommandError backup_failure(runtime::BackupCheckError error) {
  switch (error.kind) {
    case runtime::BackupCheckError::Kind::invalid_request:
      return command_errors::InvalidRequest{std::move(error.message)};
    case runtime::BackupCheckError::Kind::forbidden:
      return command_errors::Forbidden{std::move(error.message)};
    case runtime::BackupCheckError::Kind::conflict:
      break;
  }
  return command_errors::Conflict{std::move(error.message)};
}

namespace {

// The member's text when it is a string; any other value, or none, means the backup root.
std::optional<std::string> folder_member(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  const auto found = input.find(key);
  if (found == input.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::expected<std::filesystem::path, CommandError> backup_folder(const CommandCall& call, const char* key) {
  auto folder = runtime::resolve_backup_directory(call.context.backup_root, folder_member(call.input, key), key);
  if (!folder) return std::unexpected(backup_failure(std::move(folder.error())));
  return std::move(*folder);
}

nlohmann::json report_value(const std::filesystem::path& directory, const runtime::ServerCatalogBackupManifest& manifest) {
  return {{"directory", directory.string()}, {"manifest", json::write_value(manifest)}};
}

}  // namespace

CommandResult create_catalog_backup_command(const CommandCall& call) {
  COMMAND_TRY(destination, backup_folder(call, "destinationRoot"));
  auto made = runtime::create_server_catalog_backup(*destination, call.context.database_url);
  if (!made) return std::unexpected(backup_failure(std::move(made.error())));
  return report_value(made->directory, made->manifest);
}

CommandResult validate_catalog_backup_command(const CommandCall& call) {
  COMMAND_TRY(directory, backup_folder(call, "backupDirectory"));
  auto manifest = runtime::verify_server_catalog_backup(*directory);
  if (!manifest) return std::unexpected(backup_failure(std::move(manifest.error())));
  return report_value(*directory, *manifest);
}

CommandResult restore_catalog_backup_command(const CommandCall& call) {
  COMMAND_TRY(confirmation, required_string_input(call.input, "confirmation"));
  if (*confirmation != "RESTORE") {
    return std::unexpected(command_errors::InvalidRequest{"type RESTORE to activate this catalog backup"});
  }
  // The server's catalog serves while it runs; replacing it underneath is not offered.
  return std::unexpected(command_errors::Conflict{
      "online catalog restore is unavailable on this backend; no catalog data was changed"});
}

}  // namespace ambrisa::commands

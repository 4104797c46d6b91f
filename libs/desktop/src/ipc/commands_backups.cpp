// The desktop's catalog backup commands over the private cluster: a backup
// folder or an SQL file, and the check of a backup folder. Each runs as a
// task; its body is the private cluster's (backup/catalog_backup_commands).
#include "ambrisa/desktop/catalog_backup_commands.hpp"
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using shell::AppState;

template <class Record>
CommandResult reply_of(std::expected<Record, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return json::write_text(*outcome);
}

CommandResult create_catalog_backup_command(CommandCall& call) {
  auto destination = call.arg<std::string>("destinationRoot");
  if (!destination) return std::unexpected(destination.error());
  auto app = call.state<AppState>("app");
  if (!app) return std::unexpected(app.error());
  return reply_of(create_catalog_backup((*app)->private_postgres, *destination));
}

CommandResult create_catalog_sql_backup_command(CommandCall& call) {
  auto destination = call.arg<std::string>("destinationPath");
  if (!destination) return std::unexpected(destination.error());
  auto app = call.state<AppState>("app");
  if (!app) return std::unexpected(app.error());
  return reply_of(create_catalog_sql_backup((*app)->private_postgres, *destination));
}

CommandResult validate_catalog_backup_command(CommandCall& call) {
  auto directory = call.arg<std::string>("backupDirectory");
  if (!directory) return std::unexpected(directory.error());
  auto app = call.state<AppState>("app");
  if (!app) return std::unexpected(app.error());
  // Needs neither the cluster's lock nor a running server.
  const PrivateDatabasePaths paths{(*app)->runtime_root, (*app)->data_root};
  return reply_of(validate_catalog_backup(paths, *directory));
}

}  // namespace

void add_backup_commands(HandlerSet& handlers) {
  handlers.add("create_catalog_backup", create_catalog_backup_command);
  handlers.add("create_catalog_sql_backup", create_catalog_sql_backup_command);
  handlers.add("validate_catalog_backup", validate_catalog_backup_command);
}

}  // namespace ambrisa::desktop::ipc

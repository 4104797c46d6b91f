// The back-end data commands of the desktop: the private cluster's catalog
// backups and their restores, where the data root lies and moving it. The
// restores and the move end in a restart of the program. (The original-media
// backup and restore are command-family operations.)
#include <cstdio>

#include "ambrisa/desktop/backend_location.hpp"
#include "ambrisa/desktop/catalog_backup_commands.hpp"
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/relocation.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/desktop/shell/local_backend.hpp"
#include "ambrisa/desktop/shell/program_restart.hpp"

namespace ambrisa::desktop::ipc {
namespace {

// Turns the outcome of a back-end operation into a command reply: an error passes through as its
// text, a value is written as JSON.
template <class T>
CommandResult reply(const std::expected<T, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return json::write_text(*outcome);
}

PrivateDatabasePaths database_paths(const shell::AppState& app) { return {app.runtime_root, app.data_root}; }

// Asks the shell for the restart; the page is gone before a reply could matter.
CommandResult restart(shell::ProgramRestart& restart) {
  restart.request();
  return "null";
}

// The state is looked up before the argument is read, so when both are missing the caller hears
// about the state. The commands below that need the shell's state keep the same order.
CommandResult create_catalog_backup_command(CommandCall& call) {
  auto app = call.state<shell::AppState>("app");
  if (!app) return std::unexpected(app.error());
  auto destination = call.arg<std::string>("destinationRoot");
  if (!destination) return std::unexpected(destination.error());
  return reply(create_catalog_backup((*app)->private_postgres, *destination));
}

CommandResult create_catalog_sql_backup_command(CommandCall& call) {
  auto app = call.state<shell::AppState>("app");
  if (!app) return std::unexpected(app.error());
  auto destination = call.arg<std::string>("destinationPath");
  if (!destination) return std::unexpected(destination.error());
  return reply(create_catalog_sql_backup((*app)->private_postgres, *destination));
}

// Works from the two root paths instead of the database slot that the create and restore commands
// use.
CommandResult validate_catalog_backup_command(CommandCall& call) {
  auto app = call.state<shell::AppState>("app");
  if (!app) return std::unexpected(app.error());
  auto directory = call.arg<std::string>("backupDirectory");
  if (!directory) return std::unexpected(directory.error());
  return reply(validate_catalog_backup(database_paths(**app), *directory));
}

// Both restores: the arguments, then the restore, then the restart.
template <class Restore>
CommandResult restore_command(CommandCall& call, const char* path_key, Restore restore_from) {
  // Whatever the call itself can lack is settled before restore_from runs. A missing restarter or
  // argument therefore ends the command before any data is touched.
  auto app = call.state<shell::AppState>("app");
  if (!app) return std::unexpected(app.error());
  auto restarter = call.state<shell::ProgramRestart>("app");
  if (!restarter) return std::unexpected(restarter.error());
  auto path = call.arg<std::string>(path_key);
  if (!path) return std::unexpected(path.error());
  auto confirmation = call.arg<std::string>("confirmation");
  if (!confirmation) return std::unexpected(confirmation.error());
  // The confirmation text is handed on as it came; nothing here compares it with an expected
  // wording.
  auto restored = restore_from((*app)->private_postgres, database_paths(**app), *path, *confirmation);
  // A failed restore replies with its error and asks for no restart, so the page is still there to
  // show it.
  if (!restored) return std::unexpected(restored.error());
  return restart(**restarter);
}

CommandResult restore_catalog_backup_command(CommandCall& call) {
  // The generic lambda lets restore_command stay unaware of the slot's and the paths' types. The
  // slot comes by reference, so the restore works on the shell's own database slot.
  return restore_command(call, "backupDirectory", [](auto& slot, const auto& paths, const auto& path, const auto& text) {
    return restore_catalog_backup(slot, paths, path, text);
  });
}

CommandResult restore_catalog_sql_backup_command(CommandCall& call) {
  return restore_command(call, "sqlPath", [](auto& slot, const auto& paths, const auto& path, const auto& text) {
    return restore_catalog_sql_backup(slot, paths, path, text);
  });
}

// Asks only for the BackendLocation state, so it does not depend on the shell's AppState being
// available.
CommandResult backend_storage_location_command(CommandCall& call) {
  auto location = call.state<BackendLocation>();
  if (!location) return std::unexpected(location.error());
  return reply(backend_storage_location((*location)->data_root, (*location)->settings_file, process_environment()));
}

// Moves the data root to the given target. The shell supplies the two ways of stopping what uses
// the data, and relocate_backend_data is handed them as callbacks along with the request.
CommandResult relocate_backend_data_command(CommandCall& call) {
  auto app = call.state<shell::AppState>("app");
  if (!app) return std::unexpected(app.error());
  auto location = call.state<BackendLocation>("backendConfig");
  if (!location) return std::unexpected(location.error());
  auto restarter = call.state<shell::ProgramRestart>("app");
  if (!restarter) return std::unexpected(restarter.error());
  auto target = call.arg<std::string>("targetRoot");
  if (!target) return std::unexpected(target.error());
  shell::AppState& state = **app;
  const RelocationRequest request{state.data_root, (*location)->location_file, (*location)->library_root, *target};
  // Both callbacks hold the state by reference. That is sound because `app` keeps it alive until
  // this function returns, and the callbacks are local to it.
  RelocationStops stops;
  stops.stop_services = [&state] { shell::stop_local_services(state); };
  stops.stop_database = [&state]() -> std::expected<void, std::string> {
    // Two results are nested here. The outer one fails when the slot cannot be entered; the inner
    // one tells whether the stop itself worked. An empty slot, for example, enters well and then
    // gives "private database is unavailable" from inside.
    auto stopped = state.private_postgres.with([](std::optional<PrivatePostgres>& held) -> std::expected<void, std::string> {
      if (!held) return std::unexpected("private database is unavailable");
      auto done = stop_private_postgres(*held);
      if (!done) return std::unexpected(done.error().message());
      return {};
    });
    if (!stopped) return std::unexpected("private database state is unavailable");
    return *stopped;
  };
  auto outcome = relocate_backend_data(request, stops, process_environment());
  // There are two kinds of failure. An error ends the command with no restart. An outcome whose
  // `relocated` is false is only logged, and the restart follows as after a success, since the
  // services may have been stopped by then.
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->relocated) std::fprintf(stderr, "halvane: data relocation failed: %s\n", outcome->failure.c_str());
  return restart(**restarter);
}

}  // namespace

// The strings are the names the commands are registered under, so changing one breaks its callers.
// Each handler fetches its own state from the call, so registering needs none.
void add_backup_commands(HandlerSet& handlers) {
  handlers.add("create_catalog_backup", create_catalog_backup_command);
  handlers.add("create_catalog_sql_backup", create_catalog_sql_backup_command);
  handlers.add("validate_catalog_backup", validate_catalog_backup_command);
  handlers.add("restore_catalog_backup", restore_catalog_backup_command);
  handlers.add("restore_catalog_sql_backup", restore_catalog_sql_backup_command);
  handlers.add("backend_storage_location", backend_storage_location_command);
  handlers.add("relocate_backend_data", relocate_backend_data_command);
}

}  // namespace ambrisa::desktop::ipc

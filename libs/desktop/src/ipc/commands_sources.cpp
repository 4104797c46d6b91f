// The sources commands of the desktop: the shared operations, plus what only
// the desktop does around them (the start-up text of a folder import, the
// program's own log line for background rescans).
#include <iostream>

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"

namespace ambrisa::desktop::ipc {
namespace {

constexpr std::string_view kSourceCommands[] = {"import_library", "import_libraries", "rescan_all_sources",
                                                 "set_source_provider"};

constexpr std::string_view kBackendNotStarted =
    "Ambrisa's local backend did not finish starting, so a folder cannot be added yet. Restart Ambrisa after "
    "resolving the startup error.";

CommandResult run_source_command(CommandCall& call) {
  auto state = call.state<shell::AppState>();
  if (!state) {
    if (call.name() == "import_library") return std::unexpected(std::string(kBackendNotStarted));
    return std::unexpected(state.error());
  }
  auto arguments = call.arguments();
  if (!arguments) return std::unexpected(arguments.error());
  const shell::AppState& app = **state;
  commands::CommandContext context = local_command_context(app);
  context.log_line = [](const std::string& line) { std::cerr << "halvane " << line << '\n'; };
  return reply_text(commands::run_operation(context, call.name(), **arguments, commands::Program::desktop));
}

}  // namespace

void add_sources_commands(HandlerSet& handlers) {
  for (std::string_view name : kSourceCommands) handlers.add(name, run_source_command);
}

}  // namespace ambrisa::desktop::ipc

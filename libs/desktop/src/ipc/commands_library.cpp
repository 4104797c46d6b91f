// Task commands that the command families answer: the same operation the
// server runs, called with the local catalog.
#include <iostream>

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"

namespace ambrisa::desktop::ipc {

// The context borrows from the app state: it holds a pointer to the catalog and a callback that
// refers to the state. It must not be used after the state is gone.
commands::CommandContext local_command_context(const shell::AppState& app) {
  commands::CommandContext context;
  // An unopened catalog becomes a null pointer, so the context can be built either way.
  context.catalog = app.catalog ? &*app.catalog : nullptr;
  context.space = app.space_id;
  context.library_context = app.library_context;
  // The signal is captured by copy, so this callback does not refer back to the app state, unlike
  // local_curation below.
  context.job_queue_changed = [signal = app.job_queue_changed] { signal->notify(); };
  context.places = app.places;
  // Runs when an operation asks for it, not when the context is built, so readiness is judged at
  // that moment.
  context.local_curation = [&app]() -> std::expected<std::shared_ptr<ml::CurationProvider>, std::string> {
    // A null provider inside a successful result means that local AI is absent or not ready. An
    // error is kept for services that were ready but could not be obtained.
    if (!app.local_ai || !local_ai_ready(app)) return std::shared_ptr<ml::CurationProvider>();
    auto services = app.local_ai->get(app.runtime_root, [](const std::string& line) { std::cerr << line << '\n'; });
    if (!services) return std::unexpected(services.error());
    return std::shared_ptr<ml::CurationProvider>((*services)->curation);
  };
  return context;
}

namespace {

// The desktop shows the whole message, causes included.
std::string failure_message(const commands::CommandError& error) {
  commands::CommandErrorText text = commands::describe_command_error(error);
  // The detailed text wins when there is one; otherwise the plain message is shown.
  return text.log_detail ? *text.log_detail : text.message;
}

}  // namespace

// For a reply already held as a JSON value; run_family_operation gets its text straight from the
// operation instead.
std::expected<std::string, std::string> reply_text(const commands::CommandResult& reply) {
  if (!reply) return std::unexpected(failure_message(reply.error()));
  return reply->dump();
}

// One handler serves many commands: the call's own name selects the operation, so nothing
// command-specific is bound at registration.
CommandResult run_family_operation(CommandCall& call) {
  auto state = call.state<shell::AppState>();
  if (!state) return std::unexpected(state.error());
  auto arguments = call.arguments();
  if (!arguments) return std::unexpected(arguments.error());
  // The reply's text straight from the operation: pages skip the in-memory value.
  auto reply = commands::run_operation_text(local_command_context(**state), call.name(), **arguments,
                                            commands::Program::desktop);
  if (!reply) return std::unexpected(failure_message(reply.error()));
  return std::move(*reply);
}

// Must run after the families with handlers of their own have registered, because it fills the
// names still free. Run earlier, it would take names that those families add later.
void add_library_commands(HandlerSet& handlers) {
  for (const CommandEntry& entry : command_entries()) {
    // Passes over commands that are not tasks and names that already have a handler.
    if (entry.mode != CommandMode::task || handlers.find(entry.name) != nullptr) continue;
    // Looked up for the desktop program, the same one run_family_operation passes, so a name
    // without a desktop operation gets no handler here.
    if (commands::find_operation(entry.name, commands::Program::desktop) == nullptr) continue;
    handlers.add(entry.name, run_family_operation);
  }
}

}  // namespace ambrisa::desktop::ipc

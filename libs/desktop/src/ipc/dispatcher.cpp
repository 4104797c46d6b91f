/*
 * Routes a named command to its handler and turns the outcome into a reply. Handlers are kept in a
 * set keyed by the command table's names; dispatch looks up the table entry, runs synchronous
 * commands on the calling thread and hands the others to the task runner, and both ways end in
 * run. There the handler's result, or whatever it throws, becomes a resolve or a reject.
 */
#include "ambrisa/desktop/ipc/dispatcher.hpp"

#include <exception>
#include <string>
#include <memory>

namespace ambrisa::desktop::ipc {

bool HandlerSet::add(std::string_view name, Handler handler) {
  const CommandEntry* entry = find_command(name);
  // An unknown name or an empty handler is refused, and a second handler for a name leaves the
  // first in place.
  if (entry == nullptr || !handler) return false;
  // Keys view the table's own names, which live for the whole program.
  return handlers_.emplace(entry->name, std::move(handler)).second;
}

const Handler* HandlerSet::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

Dispatcher::Dispatcher(HandlerSet handlers, TaskRunner run_task, CommandEnvironment environment)
    : handlers_(std::move(handlers)), run_task_(std::move(run_task)), environment_(std::move(environment)) {}

std::string Dispatcher::not_available_message(std::string_view name) {
  return std::string(name) + " is not available in this build";
}

bool Dispatcher::dispatch(Invoke invoke) {
  const CommandEntry* entry = find_command(invoke.name);
  if (entry == nullptr) {
    invoke.responder.release();
    return false;
  }
  if (entry->mode == CommandMode::synchronous) {
    run(*entry, invoke);
    return true;
  }
  // The task shares ownership with this frame, so the catch below can still reject if the runner
  // throws. It also captures this, so the dispatcher must outlive every queued task.
  auto owned = std::make_shared<Invoke>(std::move(invoke));
  try {
    run_task_([this, entry, owned] { run(*entry, *owned); });
  } catch (const std::exception& error) {
    owned->responder.reject(std::string(entry->name) + " could not be started: " + error.what());
  }
  return true;
}

void Dispatcher::run(const CommandEntry& entry, Invoke& invoke) const {
  const Handler* handler = handlers_.find(entry.name);
  if (handler == nullptr) {
    invoke.responder.reject(not_available_message(entry.name));
    return;
  }
  CommandCall call(entry.name, std::move(invoke.args_json), environment_);
  try {
    CommandResult result = (*handler)(call);
    if (result)
      invoke.responder.resolve(std::move(*result));
    else
      invoke.responder.reject(std::move(result.error()));
  } catch (const std::exception& error) {
    invoke.responder.reject(std::string(entry.name) + " failed unexpectedly: " + error.what());
  } catch (...) {
    invoke.responder.reject(std::string(entry.name) + " failed unexpectedly.");
  }
}

}  // namespace ambrisa::desktop::ipc

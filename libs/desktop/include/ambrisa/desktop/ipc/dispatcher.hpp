#pragma once

// The invoke dispatcher: matches a call's name against the command table,
// runs a synchronous command on the calling thread and every other command as
// a detached task, and says whether the name was a command.

#include <functional>
#include <string_view>
#include <unordered_map>

#include "ambrisa/desktop/ipc/command_call.hpp"
#include "ambrisa/desktop/ipc/command_table.hpp"
#include "ambrisa/desktop/ipc/invoke.hpp"

namespace ambrisa::desktop::ipc {

using Handler = std::function<CommandResult(CommandCall&)>;

// The handlers of the commands that this build carries, by command name.
// A table command without a handler answers "<name> is not available in this
// build".
class HandlerSet {
 public:
  // Adds the handler of `name`; false when the name is not a table command or
  // already has a handler (a fault of the code that registers it).
  bool add(std::string_view name, Handler handler);
  const Handler* find(std::string_view name) const;
  std::size_t size() const { return handlers_.size(); }

 private:
  std::unordered_map<std::string_view, Handler> handlers_;
};

// Runs a task command's work somewhere other than the calling thread.
using TaskRunner = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  Dispatcher(HandlerSet handlers, TaskRunner run_task, CommandEnvironment environment);

  // True when the name is a table command: the call then replies exactly once
  // (before this returns for synchronous commands). False otherwise, after the
  // invoke was released without a reply; the shell rejects the call itself.
  bool dispatch(Invoke invoke);

  static std::string not_available_message(std::string_view name);

 private:
  void run(const CommandEntry& entry, Invoke& invoke) const;

  HandlerSet handlers_;
  TaskRunner run_task_;
  CommandEnvironment environment_;
};

}  // namespace ambrisa::desktop::ipc

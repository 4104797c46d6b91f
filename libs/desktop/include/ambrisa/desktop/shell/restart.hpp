#pragma once

// The window shell's restart: registered by the program that can restart
// itself; commands that need a restart ask for one through it.

#include <functional>
#include <memory>

namespace ambrisa::desktop::shell {

struct RestartRequest {
  // Ends the event loop and starts the program again after the exit steps.
  std::function<void()> restart;
};

// Asks for the restart 300 ms from now on a detached thread, so the reply of
// the command that asked reaches the page first. Nothing happens without a
// registered restart.
void schedule_restart(std::shared_ptr<RestartRequest> request);

}  // namespace ambrisa::desktop::shell

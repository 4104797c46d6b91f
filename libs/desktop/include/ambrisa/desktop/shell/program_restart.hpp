#pragma once

// The window shell's restart, registered as a shared state: ends the event
// loop at once, runs the exit steps (the children and the private cluster are
// stopped) and starts the program again. Commands that replace the catalog or
// move the data root ask for it and never reply.

#include <functional>

namespace ambrisa::desktop::shell {

struct ProgramRestart {
  std::function<void()> request;
};

}  // namespace ambrisa::desktop::shell

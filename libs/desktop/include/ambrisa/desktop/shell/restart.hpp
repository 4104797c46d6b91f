#pragma once

// A restart asked for by a command that must reply first (a new back-end
// profile, the local back end again).
#include <memory>

#include "ambrisa/desktop/shell/program_restart.hpp"

namespace ambrisa::desktop::shell {

// Asks for the restart 300 ms from now on a detached thread, so the reply of
// the command that asked reaches the page first. Nothing happens without a
// registered restart.
void schedule_restart(std::shared_ptr<ProgramRestart> restart);

}  // namespace ambrisa::desktop::shell

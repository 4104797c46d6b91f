#pragma once

#include "ambrisa/commands/commands.hpp"

namespace ambrisa::commands {

// get_bootstrap: the space and its start-up summary; reads no argument.
CommandResult get_bootstrap_command(const CommandCall& call);

}  // namespace ambrisa::commands

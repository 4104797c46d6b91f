/*
 * Declares the smart album commands that the albums family's table lists beside its own album
 * commands.
 */
#pragma once

#include "common/operation_support.hpp"

namespace ambrisa::commands {

CommandResult create_smart_album_command(const CommandCall& call);
CommandResult update_smart_album_command(const CommandCall& call);
CommandResult delete_smart_album_command(const CommandCall& call);

}  // namespace ambrisa::commands

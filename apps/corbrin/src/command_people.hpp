#pragma once

// The people of the space with their featured and avatar faces.
#include "command_family.hpp"

namespace corbrin {

CommandResult people_command(const CommandCall& call);

}  // namespace corbrin

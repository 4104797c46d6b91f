#pragma once

// Naming and hiding the space's pets.
#include "command_family.hpp"

namespace corbrin {

CommandResult update_pet_command(const CommandCall& call);

}  // namespace corbrin

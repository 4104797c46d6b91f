#pragma once

// Listing, naming and hiding the space's pets.
#include "command_family.hpp"

namespace corbrin {

CommandResult pets_command(const CommandCall& call);
CommandResult update_pet_command(const CommandCall& call);

}  // namespace corbrin

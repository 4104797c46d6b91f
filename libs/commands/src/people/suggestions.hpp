#pragma once

// Regrouping the space's faces into suggested people.
#include "common/operation_support.hpp"

namespace ambrisa::commands {

CommandResult rebuild_people_suggestions_command(const CommandCall& call);

}  // namespace ambrisa::commands

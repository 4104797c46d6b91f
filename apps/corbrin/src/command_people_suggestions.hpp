#pragma once

// Regrouping the space's faces into suggested people.
#include "command_family.hpp"

namespace corbrin {

CommandResult rebuild_people_suggestions_command(const CommandCall& call);

}  // namespace corbrin

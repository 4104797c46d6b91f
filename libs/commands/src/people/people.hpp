#pragma once

// The people of the space with their featured and avatar faces.
#include "common/operation_support.hpp"

namespace ambrisa::commands {

CommandResult people_command(const CommandCall& call);
CommandResult apply_person_correction_command(const CommandCall& call);
CommandResult person_faces_command(const CommandCall& call);
CommandResult unassigned_people_faces_command(const CommandCall& call);
CommandResult detected_faces_command(const CommandCall& call);

}  // namespace ambrisa::commands

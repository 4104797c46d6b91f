#pragma once

// gallery_page: one page of the gallery for a full gallery request.
#include "common/operation_support.hpp"

namespace ambrisa::commands {

CommandResult gallery_page_command(const CommandCall& call);
// The same reply as its compact text, written without the in-memory value.
CommandTextResult gallery_page_text(const CommandCall& call);

}  // namespace ambrisa::commands

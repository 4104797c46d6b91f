#pragma once

// gallery_page: one page of the gallery for a full gallery request.
#include "common/operation_support.hpp"

namespace ambrisa::commands {

CommandResult gallery_page_command(const CommandCall& call);

}  // namespace ambrisa::commands

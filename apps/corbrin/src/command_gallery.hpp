#pragma once

// gallery_page: one page of the gallery for a full gallery request.
#include "command_family.hpp"

namespace corbrin {

CommandResult gallery_page_command(const CommandCall& call);

}  // namespace corbrin

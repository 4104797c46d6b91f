#pragma once

#include "ambrisa/commands/commands.hpp"

namespace ambrisa::commands {

// One asset's summary, its comments and its creator and rights override.
CommandResult library_asset_command(const CommandCall& call);
CommandResult asset_comments_command(const CommandCall& call);
CommandResult add_asset_comment_command(const CommandCall& call);
CommandResult update_asset_comment_command(const CommandCall& call);
CommandResult asset_rights_override_command(const CommandCall& call);
CommandResult set_asset_rights_override_command(const CommandCall& call);

}  // namespace ambrisa::commands

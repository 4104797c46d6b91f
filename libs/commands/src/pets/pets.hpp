#pragma once

// The space's pets: listing, naming and hiding, their detections and asset
// pages, and the user's corrections (remove an asset, merge two pets).
#include "common/operation_support.hpp"

namespace ambrisa::commands {

CommandResult pets_command(const CommandCall& call);
CommandResult update_pet_command(const CommandCall& call);
CommandResult pet_detections_command(const CommandCall& call);
CommandResult pet_assets_command(const CommandCall& call);
CommandResult remove_pet_asset_command(const CommandCall& call);
CommandResult merge_pets_command(const CommandCall& call);

}  // namespace ambrisa::commands

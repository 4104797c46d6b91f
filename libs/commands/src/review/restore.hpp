/*
 * Declares the handler that takes a selection of assets out of the trash.
 */
#pragma once

#include "common/operation_support.hpp"

namespace ambrisa::commands {

CommandResult restore_assets_command(const CommandCall& call);

}  // namespace ambrisa::commands

#pragma once

#include "ambrisa/desktop/ipc/dispatcher.hpp"

namespace ambrisa::desktop::ipc {

// The camera and portable-device commands.
void add_peoplejobs_device_commands(HandlerSet& handlers);

}  // namespace ambrisa::desktop::ipc

#pragma once

// Registration of the command handlers this build carries, by family.

#include "ambrisa/desktop/ipc/dispatcher.hpp"

namespace ambrisa::desktop::ipc {

// The synchronous commands of the dispatch family: window, worker status,
// cache root, execution provider, direct-connection error and the job
// registries.
void add_dispatch_commands(HandlerSet& handlers);

// The start-up family's commands this build carries: analysis capabilities,
// the stored back-end profiles and the session the page talks to.
void add_startup_commands(HandlerSet& handlers);

// The browse family's desktop-only commands: the thumbnail render settings.
void add_browse_commands(HandlerSet& handlers);

// The task commands that the command families answer for the local catalog.
void add_library_commands(HandlerSet& handlers);

// The model packs, cameras and portable devices.
void add_peoplejobs_commands(HandlerSet& handlers);

// The desktop shell's window preferences, tray language and launch at login.
void add_shell_commands(HandlerSet& handlers);

// Every handler of this build.
HandlerSet build_handlers();

}  // namespace ambrisa::desktop::ipc

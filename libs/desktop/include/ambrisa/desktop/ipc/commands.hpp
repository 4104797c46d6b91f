#pragma once

// Registration of the command handlers this build carries, by family.

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/desktop/ipc/dispatcher.hpp"

namespace ambrisa::desktop::shell {
struct AppState;
}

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

// The sources family's commands that do more on the desktop than the shared
// operation: the start-up text of a folder import, the program's log line.
void add_sources_commands(HandlerSet& handlers);

// The task commands that the command families answer for the local catalog.
void add_library_commands(HandlerSet& handlers);
// Runs the call's family operation against the local catalog.
CommandResult run_family_operation(CommandCall& call);

// The model packs, cameras and portable devices.
void add_peoplejobs_commands(HandlerSet& handlers);
// The vision-language annotation of an asset and its revocation.
void add_vlm_commands(HandlerSet& handlers);
// Print page preparation and submission.
void add_print_commands(HandlerSet& handlers);
// The exports of edited photos: one asset, a batch, saved branch versions.
void add_export_commands(HandlerSet& handlers);

// The command families' context over the local back end. Its local curation
// provider is the local AI context's, brought up on first use, and none while
// the desktop's analysis is switched off.
commands::CommandContext local_command_context(const shell::AppState& app);
// Whether a command may run a local model: analysis switched on in the
// desktop settings and the semantic model files all there or all absent.
std::expected<void, std::string> local_ai_ready(const shell::AppState& app);
// A family operation's reply as the page gets it: the JSON text, or the whole
// failure message (causes included).
std::expected<std::string, std::string> reply_text(const commands::CommandResult& reply);

// The private cluster's catalog backups and restores, the data root's
// location and its relocation.
void add_backup_commands(HandlerSet& handlers);

// The organising commands: albums, tags, smart albums and filters,
// collections and stacks.
void add_organise_commands(HandlerSet& handlers);

// The desktop shell's window preferences, tray language and launch at login.
void add_shell_commands(HandlerSet& handlers);

// Videos in the web view: FFmpeg's capabilities, the playback decision and
// the WebM playback copy.
void add_video_commands(HandlerSet& handlers);

// The editor's profile commands: lens and camera profile files, profiles
// extracted from RAW files, the profile registry and the noise profiles.
void add_profile_commands(HandlerSet& handlers);

// What the editor reads of an asset: its original's blob and byte length,
// the asset of a blob, its saved document and recipe hash, and the gallery of
// edit branches.
void add_edit_document_commands(HandlerSet& handlers);

// The editor's rendered previews of an asset under edit operations.
void add_gpu_preview_commands(HandlerSet& handlers);

// Phone pairing offers, the sync status, revoking a phone and the phone
// storage settings.
void add_mobile_sync_commands(HandlerSet& handlers);

// Every handler of this build.
HandlerSet build_handlers();

}  // namespace ambrisa::desktop::ipc

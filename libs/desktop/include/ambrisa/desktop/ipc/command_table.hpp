#pragma once

// The table of IPC commands: every name the web UI may call, how the command
// runs and which family of handlers carries it out. Fixed at build time.

#include <cstdint>
#include <span>
#include <string_view>

namespace ambrisa::desktop::ipc {

enum class CommandMode : std::uint8_t {
  task,         // runs as a detached task on the command runtime and replies when it ends
  synchronous,  // runs on the delivering thread and replies before dispatch returns
};

enum class CommandFamily : std::uint8_t {
  startup_and_sessions,
  dispatch,
  browse_and_review,
  organise,
  sources_and_libraries,
  people_pets_and_search,
  jobs_files_and_devices,
  edit_preview_and_profiles,
  edit_documents_and_compositions,
  masks_and_depth,
  export_,
  account_and_pairing,
  generation_tasks,
};

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  CommandFamily family;
};

// Every entry, grouped by family, alphabetical within a family.
std::span<const CommandEntry> command_entries();

// The entry whose name equals `name` byte for byte, or null. No trimming, no
// case folding, no prefixes; allocates nothing.
const CommandEntry* find_command(std::string_view name);

}  // namespace ambrisa::desktop::ipc

#pragma once

// The four registries of long-running work that the web UI can cancel (and,
// for copying edit settings, follow), keyed by job id. In memory only.

#include <cstdint>
#include <map>
#include <string_view>

#include "ambrisa/desktop/guarded.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop::ipc {

using CancellationSignal = platform::CancellationToken;

enum class CopyPhase : std::uint8_t { waiting, preparing, recomputing_masks, saving, cancelling };
std::string_view copy_phase_name(CopyPhase phase);

struct CopySettingsJob {
  std::uint64_t prepared_targets = 0;
  std::uint64_t total_targets = 0;
  std::uint64_t current_target = 0;
  std::uint64_t completed_masks = 0;
  std::uint64_t total_masks = 0;
  CopyPhase phase = CopyPhase::waiting;
  CancellationSignal signal;
  bool running = false;  // claimed by a copy command
  bool saving = false;   // the copy is writing edits: no longer cancellable
};

inline constexpr std::size_t kMaxCopySettingsJobs = 64;

struct JobRegistries {
  Guarded<std::map<platform::Uuid, CancellationSignal>> camera_capture;
  Guarded<std::map<platform::Uuid, CancellationSignal>> sdxl_import;
  Guarded<std::map<platform::Uuid, CancellationSignal>> depth_correction;
  Guarded<std::map<platform::Uuid, CopySettingsJob>> copy_settings;
};

}  // namespace ambrisa::desktop::ipc

/*
 * Gives each copy phase its camel-case text; a value outside the enum's listed phases falls
 * through the switch and reads as "waiting".
 */
#include "ambrisa/desktop/ipc/job_registries.hpp"

namespace ambrisa::desktop::ipc {

std::string_view copy_phase_name(CopyPhase phase) {
  switch (phase) {
    case CopyPhase::waiting: return "waiting";
    case CopyPhase::preparing: return "preparing";
    case CopyPhase::recomputing_masks: return "recomputingMasks";
    case CopyPhase::saving: return "saving";
    case CopyPhase::cancelling: return "cancelling";
  }
  return "waiting";
}

}  // namespace ambrisa::desktop::ipc

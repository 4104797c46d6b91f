// The codecs of the retouch, tone-mapping, sky and generative kinds (38 to 48).
#include "operations_json.hpp"
#include "out_of_line.hpp"

namespace ambrisa::editing {

// Closes the sequence, from Retouch at 38 to GeneratedCanvas at 48, which makes 49 kinds with the
// other groups. A kind appended to AMBRISA_EDITING_KINDS would take number 49 and need its own
// line.
AMBRISA_EDITING_RECORD_MEMBERS(operations::Retouch)
AMBRISA_EDITING_RECORD_MEMBERS(operations::AutoEnhance)
AMBRISA_EDITING_RECORD_MEMBERS(operations::HdrToneMap)
AMBRISA_EDITING_RECORD_MEMBERS(operations::SceneToneMap)
AMBRISA_EDITING_RECORD_MEMBERS(operations::PortraitRetouch)
AMBRISA_EDITING_RECORD_MEMBERS(operations::Atmosphere)
AMBRISA_EDITING_RECORD_MEMBERS(operations::AtmosphereLocal)
AMBRISA_EDITING_RECORD_MEMBERS(operations::DepthRelight)
AMBRISA_EDITING_RECORD_MEMBERS(operations::SkyReplacement)
AMBRISA_EDITING_RECORD_MEMBERS(operations::GeneratedPatch)
AMBRISA_EDITING_RECORD_MEMBERS(operations::GeneratedCanvas)

}  // namespace ambrisa::editing

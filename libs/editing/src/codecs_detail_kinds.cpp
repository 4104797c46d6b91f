// The codecs of the detail, noise, geometry and lens kinds (18 to 30).
#include "operations_json.hpp"
#include "out_of_line.hpp"

namespace ambrisa::editing {

// Continues the order of AMBRISA_EDITING_KINDS from DiffuseSharpen at 18 to FlatField at 30. Each
// kind belongs in one group file only, since a second definition of the same codec members would
// break the rule of one definition per program.
AMBRISA_EDITING_RECORD_MEMBERS(operations::DiffuseSharpen)
AMBRISA_EDITING_RECORD_MEMBERS(operations::CaptureSharpen)
AMBRISA_EDITING_RECORD_MEMBERS(operations::ProfiledDenoise)
AMBRISA_EDITING_RECORD_MEMBERS(operations::RawDenoise)
AMBRISA_EDITING_RECORD_MEMBERS(operations::RestorationProtection)
AMBRISA_EDITING_RECORD_MEMBERS(operations::Lut3d)
AMBRISA_EDITING_RECORD_MEMBERS(operations::Geometry)
AMBRISA_EDITING_RECORD_MEMBERS(operations::PerspectiveTransform)
AMBRISA_EDITING_RECORD_MEMBERS(operations::LensCorrection)
AMBRISA_EDITING_RECORD_MEMBERS(operations::CameraProfile)
AMBRISA_EDITING_RECORD_MEMBERS(operations::Detail)
AMBRISA_EDITING_RECORD_MEMBERS(operations::HighlightReconstruction)
AMBRISA_EDITING_RECORD_MEMBERS(operations::FlatField)

}  // namespace ambrisa::editing

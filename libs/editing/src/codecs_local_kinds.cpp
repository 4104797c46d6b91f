// The codecs of the local adjustment kinds (31 to 37).
#include "operations_json.hpp"
#include "out_of_line.hpp"

namespace ambrisa::editing {

// Covers Local at 31 to LensBlur at 37. These kinds can embed shared records, whose codecs are
// defined in codecs_records.cpp and reached through the declarations in codecs.hpp.
AMBRISA_EDITING_RECORD_MEMBERS(operations::Local)
AMBRISA_EDITING_RECORD_MEMBERS(operations::LinearGradientLocal)
AMBRISA_EDITING_RECORD_MEMBERS(operations::RadialGradientLocal)
AMBRISA_EDITING_RECORD_MEMBERS(operations::RangeLocal)
AMBRISA_EDITING_RECORD_MEMBERS(operations::ColorRangeLocal)
AMBRISA_EDITING_RECORD_MEMBERS(operations::DepthRangeLocal)
AMBRISA_EDITING_RECORD_MEMBERS(operations::LensBlur)

}  // namespace ambrisa::editing

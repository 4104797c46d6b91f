// The codecs of the colour and tone kinds (0 to 17).
#include "operations_json.hpp"
#include "out_of_line.hpp"

namespace ambrisa::editing {

// Each line supplies, for one kind, the codec members that codecs.hpp only declares through
// OutOfLine. The order follows AMBRISA_EDITING_KINDS, from Global at 0 to ColorTransfer at 17. A
// kind added to that list also needs a line in one group file; without it, code using its codec
// compiles but fails to link.
AMBRISA_EDITING_RECORD_MEMBERS(operations::Global)
AMBRISA_EDITING_RECORD_MEMBERS(operations::Curve)
AMBRISA_EDITING_RECORD_MEMBERS(operations::Hsl)
AMBRISA_EDITING_RECORD_MEMBERS(operations::WhiteBalancePicker)
AMBRISA_EDITING_RECORD_MEMBERS(operations::HslMixer)
AMBRISA_EDITING_RECORD_MEMBERS(operations::PointColor)
AMBRISA_EDITING_RECORD_MEMBERS(operations::ColorHarmonizer)
AMBRISA_EDITING_RECORD_MEMBERS(operations::BlackWhiteMix)
AMBRISA_EDITING_RECORD_MEMBERS(operations::ColorGrading)
AMBRISA_EDITING_RECORD_MEMBERS(operations::ColorBalanceRgb)
AMBRISA_EDITING_RECORD_MEMBERS(operations::ToneEqualizer)
AMBRISA_EDITING_RECORD_MEMBERS(operations::ContrastEqualizer)
AMBRISA_EDITING_RECORD_MEMBERS(operations::ColorCalibration)
AMBRISA_EDITING_RECORD_MEMBERS(operations::ColorPrimaries)
AMBRISA_EDITING_RECORD_MEMBERS(operations::DrawLayer)
AMBRISA_EDITING_RECORD_MEMBERS(operations::ExternalEditBase)
AMBRISA_EDITING_RECORD_MEMBERS(operations::FilmGrain)
AMBRISA_EDITING_RECORD_MEMBERS(operations::ColorTransfer)

}  // namespace ambrisa::editing

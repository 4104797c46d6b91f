// The codecs of the records that many kinds share.
#include "operations_json.hpp"
#include "out_of_line.hpp"

namespace ambrisa::editing {

// These match the records declared singly at the end of the list in codecs.hpp. ZevirRangeGeometry
// is the exception: it is instantiated directly from OutOfLine, without the record macro that the
// others use.
AMBRISA_EDITING_RECORD_MEMBERS(ZevirAdjustment)
AMBRISA_EDITING_RECORD_MEMBERS(ZevirMaskRef)
AMBRISA_EDITING_RECORD_MEMBERS(ZevirLocalColorGrading)
AMBRISA_EDITING_RECORD_MEMBERS(ZevirToneCurve)
AMBRISA_EDITING_RECORD_MEMBERS(ZevirPaintMaskSource)
AMBRISA_EDITING_RECORD_MEMBERS(ZevirCutoutMaskLayer)
AMBRISA_EDITING_RECORD_MEMBERS(ZevirLensProfile)
AMBRISA_EDITING_RECORD_MEMBERS(SourceSnapshot)
AMBRISA_EDITING_RECORD_MEMBERS(ZevirEditDocument)
template struct OutOfLine<ZevirRangeGeometry>;

}  // namespace ambrisa::editing

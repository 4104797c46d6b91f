#pragma once
// An edit document's tone curve in the render's curve types.
#include "ambrisa/editing/color_records.hpp"
#include "ambrisa/render/curves.hpp"

namespace ambrisa::render {

ToneCurve tone_curve_of(const editing::ZevirToneCurve& curve);

}  // namespace ambrisa::render

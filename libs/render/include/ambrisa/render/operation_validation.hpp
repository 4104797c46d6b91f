#pragma once
// Whether one operation of an edit document may be rendered: the editing
// library's range checks (editing/operation_checks.hpp) and, for perspective
// corrections, a solvable projective map. Refusals are InvalidParameter,
// InvalidCurve or InvalidMask; never clamped.
#include <expected>
#include <span>
#include <string_view>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

std::expected<void, RapidError> validate_operation(const editing::ZevirOperation& operation,
                                                   const editing::ZevirEditDocument& document);

// At most four further curves, a well-ordered parametric curve, no channel
// twice, 2..33 points inside the unit square in strictly increasing x
// (InvalidCurve).
std::expected<void, RapidError> validate_tone_curve(const editing::ZevirToneCurve& curve);

// The manual perspective's ranges and its corner mapping solvable as a
// projective map.
bool validate_manual_perspective(const editing::ZevirManualPerspective& perspective);

}  // namespace ambrisa::render

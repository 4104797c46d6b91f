#pragma once
// Whether one operation of an edit document may be rendered: every value in
// the range the engine supports, blob hashes well formed, geometry solvable.
// Refusals are InvalidParameter, InvalidCurve or InvalidMask; never clamped.
#include <expected>
#include <span>
#include <string_view>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

std::expected<void, RapidError> validate_operation(const editing::ZevirOperation& operation,
                                                   const editing::ZevirEditDocument& document);

// The range table of the global adjustment (InvalidParameter).
std::expected<void, RapidError> validate_adjustment(const editing::ZevirAdjustment& adjustment);

// At most four further curves, a well-ordered parametric curve, no channel
// twice, 2..33 points inside the unit square in strictly increasing x
// (InvalidCurve).
std::expected<void, RapidError> validate_tone_curve(const editing::ZevirToneCurve& curve);

// Each value finite and within [low, high].
bool values_in_range(std::span<const float> values, float low, float high);
bool is_blob_hash_text(std::string_view text);
// The manual perspective's ranges and its corner mapping solvable as a
// projective map.
bool validate_manual_perspective(const editing::ZevirManualPerspective& perspective);

}  // namespace ambrisa::render

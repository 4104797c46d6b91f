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

// Folds a later curve set into an earlier one: for rgb, luma, red, green and
// blue in turn, the later set's curve of that channel (main or additional)
// replaces the earlier set's, or is appended as a further curve. The earlier
// set's main channel and parametric curve stay as they are.
void overlay_tone_curves(editing::ZevirToneCurve& accumulated, const editing::ZevirToneCurve& later);

// Each value finite and within [low, high].
bool values_in_range(std::span<const float> values, float low, float high);
bool is_blob_hash_text(std::string_view text);
// The manual perspective's ranges and its corner mapping solvable as a
// projective map.
bool validate_manual_perspective(const editing::ZevirManualPerspective& perspective);

// A stored mask reference the render may resolve: a blob hash, the
// document's own source, a size, its shaping values in range (feather 0..1,
// contrast 0.25..4, opacity 0..1, edge and edge offset -1..1), an invertible
// finite transform, and a model profile exactly when it is a semantic mask.
bool validate_blob_reference(const editing::ZevirMaskRef& mask, std::string_view source_blob);

// The canvas holds the whole source at its offset: the source size equal to
// the document's.
bool generated_canvas_fits_source(const editing::ZevirGeneratedCanvas& canvas, std::uint32_t source_width,
                                  std::uint32_t source_height);

}  // namespace ambrisa::render

/*
 * Decides whether an operation can be rendered. The editing library's checks run first and their
 * faults are translated into render errors; then come the engine's own demands on perspective and
 * defringe. Tone curves and manual perspectives can also be checked on their own, and the
 * operation check reuses the latter.
 */
#include "ambrisa/render/operation_validation.hpp"

#include <cmath>

#include "ambrisa/editing/operation_checks.hpp"
#include "ambrisa/render/lens_kernels.hpp"
#include "ambrisa/render/projective.hpp"
#include "ambrisa/render/source_frame.hpp"

namespace ambrisa::render {

namespace {

namespace ops = editing::operations;

// Curve and mask faults keep a kind of their own; a parameter fault, or one not listed, ends as
// InvalidParameter.
RapidError rapid_error_of(editing::OperationCheckError error) {
  switch (error.fault) {
    case editing::OperationFault::curve:
      return {RapidErrorKind::InvalidCurve, {}};
    case editing::OperationFault::mask:
      return {RapidErrorKind::InvalidMask, {}};
    case editing::OperationFault::parameter:
      break;
  }
  return {RapidErrorKind::InvalidParameter, {}};
}

std::expected<void, RapidError> mapped(editing::OperationCheck checked) {
  if (!checked) return std::unexpected(rapid_error_of(checked.error()));
  return {};
}

// Solves the projective map from the shifted corners just to learn whether one exists; the map
// itself is dropped.
bool projective_offsets_valid(const std::array<float, 8>& offsets) {
  return projective_map_from_corners(quad_from_offsets(offsets)).has_value();
}

// Beyond the editing library's ranges the engine needs its perspective maps
// to be solvable and a defringe record in its kernel's ranges.
bool solvable(const editing::ZevirOperation& operation) {
  // A bilinear warp passes without the solve, since it is not drawn through a projective map.
  if (const auto* geometry = std::get_if<ops::Geometry>(&operation)) {
    return geometry->perspective_warp == editing::ZevirPerspectiveWarp::bilinear ||
           projective_offsets_valid(geometry->perspective);
  }
  if (const auto* perspective = std::get_if<ops::PerspectiveTransform>(&operation)) {
    return validate_manual_perspective(perspective->params);
  }
  if (const auto* lens = std::get_if<ops::LensCorrection>(&operation)) {
    // A correction without a defringe record passes.
    return !lens->defringe || validate_defringe(*lens->defringe);
  }
  return true;
}

}  // namespace

std::expected<void, RapidError> validate_tone_curve(const editing::ZevirToneCurve& curve) {
  return mapped(editing::validate_tone_curve(curve));
}

bool validate_manual_perspective(const editing::ZevirManualPerspective& p) {
  // The range check comes first, so offsets are computed only from values it has accepted.
  if (!editing::manual_perspective_in_range(p)) return false;
  return projective_offsets_valid(manual_perspective_offsets({}, p));
}

std::expected<void, RapidError> validate_operation(const editing::ZevirOperation& operation,
                                                   const editing::ZevirEditDocument& document) {
  // The library goes first so that a curve or mask fault keeps its own kind; a failure in solvable
  // is reported as InvalidParameter.
  if (auto checked = mapped(editing::check_operation(operation, document)); !checked) return checked;
  if (!solvable(operation)) return std::unexpected(RapidError{RapidErrorKind::InvalidParameter, {}});
  return {};
}

}  // namespace ambrisa::render

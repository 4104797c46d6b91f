#include "ambrisa/render/operation_validation.hpp"

#include <cmath>

#include "ambrisa/editing/operation_checks.hpp"
#include "ambrisa/render/projective.hpp"

namespace ambrisa::render {

namespace {

namespace ops = editing::operations;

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

bool projective_offsets_valid(const std::array<float, 8>& offsets) {
  return projective_map_from_corners(quad_from_offsets(offsets)).has_value();
}

// Beyond the editing library's ranges the engine needs its perspective maps
// to be solvable.
bool solvable(const editing::ZevirOperation& operation) {
  if (const auto* geometry = std::get_if<ops::Geometry>(&operation)) {
    return geometry->perspective_warp == editing::ZevirPerspectiveWarp::bilinear ||
           projective_offsets_valid(geometry->perspective);
  }
  if (const auto* perspective = std::get_if<ops::PerspectiveTransform>(&operation)) {
    return validate_manual_perspective(perspective->params);
  }
  return true;
}

}  // namespace

std::expected<void, RapidError> validate_tone_curve(const editing::ZevirToneCurve& curve) {
  return mapped(editing::validate_tone_curve(curve));
}

bool validate_manual_perspective(const editing::ZevirManualPerspective& p) {
  if (!editing::manual_perspective_in_range(p)) return false;
  const float a = 100.0f / std::max(p.scale, 1.0f);
  const float b = std::exp2(-p.aspect / 200.0f);
  const float o = 0.3f * p.vertical / 100.0f, c = 0.3f * p.horizontal / 100.0f;
  const float u = p.x_offset / 200.0f, w = p.y_offset / 200.0f;
  static constexpr float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::array<float, 8> offsets{};
  for (int i = 0; i < 4; ++i) {
    float x = corners[i][0], y = corners[i][1];
    float mx = 0.5f + a * b * (x - 0.5f) + o * a * (y - 0.5f) + u;
    float my = 0.5f + a * (y - 0.5f) + c * a * b * (x - 0.5f) + w;
    offsets[i * 2] = mx - x;
    offsets[i * 2 + 1] = my - y;
  }
  return projective_offsets_valid(offsets);
}

std::expected<void, RapidError> validate_operation(const editing::ZevirOperation& operation,
                                                   const editing::ZevirEditDocument& document) {
  if (auto checked = mapped(editing::check_operation(operation, document)); !checked) return checked;
  if (!solvable(operation)) return std::unexpected(RapidError{RapidErrorKind::InvalidParameter, {}});
  return {};
}

}  // namespace ambrisa::render

#pragma once
// A tone curve through control points over the 16-bit sample range, sampled
// into a 65536-entry lookup table. The segments are straight lines through
// neighbouring points, kept in the cubic form a + b t + c t^2 + d t^3.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ambrisa/raw/error.hpp"
#include "ambrisa/raw/types.hpp"

namespace ambrisa::raw {

struct SplineSegment {
  float a = 0.0f, b = 0.0f, c = 0.0f, d = 0.0f;
};

struct SplineCurve {
  std::vector<std::size_t> xs;           // one per control point, in order
  std::vector<SplineSegment> segments;   // one per interval between points
};

// At least two points, sorted by x (equal x values allowed), from x = 0 to
// x = 65535; `y` is the output value of input `x`.
RawResult<SplineCurve> new_spline_curve(std::span<const Point> points);

// Entry X is the curve's value at X, clamped to 0..65535; where two segments
// meet the later one's value is kept.
std::vector<std::uint16_t> spline_lookup_table(SplineCurve curve);

}  // namespace ambrisa::raw

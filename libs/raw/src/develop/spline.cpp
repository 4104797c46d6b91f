// Lookup tables from control points: the polyline through the points.
#include "ambrisa/raw/spline.hpp"

#include <string>

namespace ambrisa::raw {

// Computes a start value and slope per segment. Points (0, 100) and (50, 200) give a = 100 and b =
// 2, so input 10 maps to 120.
RawResult<SplineCurve> new_spline_curve(std::span<const Point> points) {
  if (points.size() < 2) return std::unexpected(RawDecodeError::failed("Need at least two points to interpolate between"));
  for (const Point& p : points) {
    // This bound keeps inputs within the 65536 entries of the lookup table.
    if (p.x > 65535) {
      return std::unexpected(RawDecodeError::failed("The curve point at input " + std::to_string(p.x) +
                                                    " lies beyond the 16-bit range."));
    }
  }
  // Together with the ascending order checked below, fixed ends ensure that the segments cover
  // every table entry.
  if (points.front().x != 0 || points.back().x != 65535) {
    return std::unexpected(RawDecodeError::failed("The curve must start at input 0 and end at input 65535, not run from " +
                                                  std::to_string(points.front().x) + " to " +
                                                  std::to_string(points.back().x) + "."));
  }
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (points[i].x < points[i - 1].x) {
      return std::unexpected(RawDecodeError::failed("err, p.x " + std::to_string(points[i].x) + " must be >= " +
                                                    std::to_string(points[i - 1].x)));
    }
  }
  SplineCurve curve;
  curve.xs.reserve(points.size());
  for (const Point& p : points) curve.xs.push_back(p.x);
  curve.segments.resize(points.size() - 1);
  // Testing i before decrementing it lets the unsigned counter stop after 0.
  for (std::size_t i = curve.segments.size(); i-- > 0;) {
    SplineSegment& s = curve.segments[i];
    s.a = static_cast<float>(points[i].y);
    const float next = static_cast<float>(points[i + 1].y);
    const float h = static_cast<float>(points[i + 1].x - points[i].x);
    // Two points at one input: the segment covers that one input, where its
    // slope is never used; a slope of 0 keeps its value finite.
    s.b = h != 0.0f ? (next - s.a) / h : 0.0f;
  }
  return curve;
}

std::vector<std::uint16_t> spline_lookup_table(SplineCurve curve) {
  std::vector<std::uint16_t> table(65536, 0);
  for (std::size_t i = 0; i < curve.segments.size(); ++i) {
    const SplineSegment& s = curve.segments[i];
    // The upper end is inclusive so that input 65535 is written. A shared point is written twice
    // and the later segment wins: after points (100, 50) and (100, 80), entry 100 holds 80 if
    // another segment follows.
    for (std::size_t x = curve.xs[i]; x <= curve.xs[i + 1]; ++x) {
      const float t = static_cast<float>(x - curve.xs[i]);
      float v = s.d * t * t * t + ((s.b * t + s.a) + s.c * t * t);
      // The negated test also turns NaN into 0. Both limits must precede the cast, which
      // truncates: 12.9 becomes 12.
      if (!(v > 0.0f)) v = 0.0f;
      if (v > 65535.0f) v = 65535.0f;
      table[x] = static_cast<std::uint16_t>(v);
    }
  }
  return table;
}

}  // namespace ambrisa::raw

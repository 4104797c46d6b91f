#pragma once

#include <optional>
#include <vector>

namespace ambrisa::render {

enum class CurveChannel { Luma = 0, Red = 1, Green = 2, Blue = 3, Rgb = 4 };

struct CurvePoint {
  float x = 0, y = 0;
  friend bool operator==(const CurvePoint&, const CurvePoint&) = default;
};

struct ChannelCurve {
  CurveChannel channel = CurveChannel::Luma;
  std::vector<CurvePoint> points;
  friend bool operator==(const ChannelCurve&, const ChannelCurve&) = default;
};

// A main curve and further curves of other channels, at most one per channel.
struct CurveSet {
  CurveChannel channel = CurveChannel::Luma;
  std::vector<CurvePoint> points;
  std::vector<ChannelCurve> additional;
  friend bool operator==(const CurveSet&, const CurveSet&) = default;
};

// The four-region parametric tone curve: amounts -100..100, splits in percent.
struct ParametricToneCurve {
  float shadows = 0, darks = 0, lights = 0, highlights = 0;
  float shadow_split = 25, midtone_split = 50, highlight_split = 75;
};

struct ToneCurve {
  CurveSet curves;
  std::optional<ParametricToneCurve> parametric;
};

// The points of `channel` in the set (its main curve or a further one), if any.
const std::vector<CurvePoint>* curve_of(const CurveSet& set, CurveChannel channel);

// For each channel (rgb, luma, red, green, blue) the incoming set has, its
// points replace the target's curve of that channel or join as a further curve.
void merge_curve_set(CurveSet& target, const CurveSet& incoming);

// The tone curve without its parametric part: the parametric curve baked
// into 33 points and composed with the luma curve, the other channels' curves
// carried over.
CurveSet build_curve_lanes(const ToneCurve& curve);

}  // namespace ambrisa::render

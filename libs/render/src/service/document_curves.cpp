/*
 * Copies an edit document's tone curve into the render's curve types, and lays one curve set over
 * another channel by channel. A set has one main curve and a list of additional ones, each tagged
 * with its channel, and both jobs walk that shape. The converted curve owns its points and keeps
 * no link to the document.
 */
#include "service/document_curves.hpp"

#include <algorithm>

#include "ambrisa/render/operation_validation.hpp"

namespace ambrisa::render {

namespace {

CurveChannel curve_channel(editing::ZevirCurveChannel channel) {
  switch (channel) {
    case editing::ZevirCurveChannel::rgb: return CurveChannel::Rgb;
    case editing::ZevirCurveChannel::red: return CurveChannel::Red;
    case editing::ZevirCurveChannel::green: return CurveChannel::Green;
    case editing::ZevirCurveChannel::blue: return CurveChannel::Blue;
    case editing::ZevirCurveChannel::luma: return CurveChannel::Luma;
  }
  // Reached only by a value outside the listed channels, which is treated as luma.
  return CurveChannel::Luma;
}

std::vector<CurvePoint> curve_points(const std::vector<editing::Float2>& points) {
  std::vector<CurvePoint> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back({p[0], p[1]});
  return out;
}

}  // namespace

ToneCurve tone_curve_of(const editing::ZevirToneCurve& curve) {
  ToneCurve tone;
  tone.curves = {curve_channel(curve.channel), curve_points(curve.points), {}};
  for (const auto& extra : curve.additional_curves) {
    tone.curves.additional.push_back({curve_channel(extra.channel), curve_points(extra.points)});
  }
  if (curve.parametric) {
    const auto& p = *curve.parametric;
    // The seven values are matched by position, so their order must follow the fields of
    // ParametricToneCurve.
    tone.parametric = ParametricToneCurve{p.shadows, p.darks, p.lights, p.highlights,
                                          p.shadow_split, p.midtone_split, p.highlight_split};
  }
  return tone;
}

}  // namespace ambrisa::render

namespace ambrisa::render {

// Changes accumulated in place. A channel that later lacks keeps its points, and so does the
// parametric part.
void overlay_tone_curves(editing::ZevirToneCurve& accumulated, const editing::ZevirToneCurve& later) {
  using C = editing::ZevirCurveChannel;
  // The main curve wins over an additional one of the same channel. The pointer leads into the set
  // itself, and null means the set has no such channel.
  auto points_of = [](const editing::ZevirToneCurve& set, C channel) -> const std::vector<editing::Float2>* {
    if (set.channel == channel) return &set.points;
    for (const auto& extra : set.additional_curves) {
      if (extra.channel == channel) return &extra.points;
    }
    return nullptr;
  };
  // If accumulated has rgb as its main curve and red as an extra, a later set with red alone
  // replaces the red points and leaves rgb as it was.
  for (C channel : {C::rgb, C::luma, C::red, C::green, C::blue}) {
    const auto* found = points_of(later, channel);
    if (!found) continue;
    if (accumulated.channel == channel) {
      accumulated.points = *found;
      continue;
    }
    auto extra = std::find_if(accumulated.additional_curves.begin(), accumulated.additional_curves.end(),
                              [&](const auto& curve) { return curve.channel == channel; });
    if (extra != accumulated.additional_curves.end()) {
      extra->points = *found;
    } else {
      accumulated.additional_curves.push_back({channel, *found});
    }
  }
}

}  // namespace ambrisa::render

/*
 * Folds the parametric tone regions and the point curves of a tone curve into one curve set, and
 * merges sets channel by channel. Regions without effect leave the point curves as they are.
 * Otherwise the regions are baked into a luma curve, an existing luma curve is applied to its
 * output, and the other channels are copied over. A set keeps one channel in itself and further
 * ones in a list, so lookup and merge look in both places.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "ambrisa/render/curves.hpp"
#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

constexpr std::array kMergeOrder = {CurveChannel::Rgb, CurveChannel::Luma, CurveChannel::Red, CurveChannel::Green,
                                    CurveChannel::Blue};
// 32 steps of 0.03125 end exactly at 1.
constexpr int kBakedPoints = 33;

// The luma curve at y, extrapolated along its last segment above its last point.
float evaluate_luma(const std::vector<CurvePoint>& c, float y) {
  // A curve of fewer than two points counts as the identity.
  if (c.size() < 2) return y;
  for (std::size_t k = 1; k < c.size(); ++k) {
    if (y <= c[k].x) {
      // The clamp keeps the curve flat below its first point.
      return c[k - 1].y + (c[k].y - c[k - 1].y) * kernels::clamp01((y - c[k - 1].x) / (c[k].x - c[k - 1].x));
    }
  }
  const CurvePoint& last = c.back();
  const CurvePoint& before = c[c.size() - 2];
  return last.y + (y - last.x) * (last.y - before.y) / std::max(last.x - before.x, 0.000001f);
}

// Neighbouring regions crossfade with weights that add up to 1; halfway between b0 and b1, shadows
// and darks get 0.5 each. With ordered bounds, the order of the tests also means that an interval
// of zero width is never divided by.
std::array<float, 4> region_weights(float u, float b0, float b1, float b2, float b3) {
  std::array<float, 4> w{0, 0, 0, 0};  // shadows, darks, lights, highlights
  if (u <= b0) {
    w[0] = 1;
  } else if (u >= b3) {
    w[3] = 1;
  } else if (b0 <= u && u <= b1) {
    const float f = kernels::clamp01((u - b0) / (b1 - b0));
    w[0] = 1 - f, w[1] = f;
  } else if (b1 <= u && u <= b2) {
    const float f = kernels::clamp01((u - b1) / (b2 - b1));
    w[1] = 1 - f, w[2] = f;
  } else if (b2 <= u && u <= b3) {
    const float f = kernels::clamp01((u - b2) / (b3 - b2));
    w[2] = 1 - f, w[3] = f;
  }
  return w;
}

}  // namespace

// The result points into the set, so it holds only while the set lives and its curves are not
// changed. The set's own channel wins over an entry for the same channel in the list.
const std::vector<CurvePoint>* curve_of(const CurveSet& set, CurveChannel channel) {
  if (set.channel == channel) return &set.points;
  for (const ChannelCurve& c : set.additional) {
    if (c.channel == channel) return &c.points;
  }
  return nullptr;
}

// An incoming channel replaces the target's whole curve, and channels that incoming lacks stay as
// they are.
void merge_curve_set(CurveSet& target, const CurveSet& incoming) {
  for (CurveChannel channel : kMergeOrder) {
    const auto* points = curve_of(incoming, channel);
    if (!points) continue;
    if (target.channel == channel) {
      target.points = *points;
      continue;
    }
    auto found = std::find_if(target.additional.begin(), target.additional.end(),
                              [&](const ChannelCurve& c) { return c.channel == channel; });
    if (found != target.additional.end()) {
      found->points = *points;
    } else {
      target.additional.push_back({channel, *points});
    }
  }
}

CurveSet build_curve_lanes(const ToneCurve& curve) {
  const auto& p = curve.parametric;
  if (!p || (std::abs(p->shadows) <= kernels::kNoEffect && std::abs(p->darks) <= kernels::kNoEffect &&
             std::abs(p->lights) <= kernels::kNoEffect && std::abs(p->highlights) <= kernels::kNoEffect)) {
    return curve.curves;
  }
  // The bounds are the midpoints between 0, the three splits and 100, scaled to 0..1. Splits of
  // 25, 50 and 75 give 0.125, 0.375, 0.625 and 0.875.
  const float b0 = p->shadow_split / 200.0f;
  const float b1 = (p->shadow_split + p->midtone_split) / 200.0f;
  const float b2 = (p->midtone_split + p->highlight_split) / 200.0f;
  const float b3 = (p->highlight_split + 100.0f) / 200.0f;
  const float amounts[4] = {p->shadows / 100.0f, p->darks / 100.0f, p->lights / 100.0f, p->highlights / 100.0f};

  std::vector<CurvePoint> baked(kBakedPoints);
  for (int i = 0; i < kBakedPoints; ++i) {
    const float u = static_cast<float>(i) * 0.03125f;
    const auto w = region_weights(u, b0, b1, b2, b3);
    const float lift = amounts[0] * w[0] + amounts[1] * w[1] + amounts[2] * w[2] + amounts[3] * w[3];
    // The factor 4u(1 - u) is 0 at both ends and 1 in the middle, so black and white stay put. A
    // lift of 1 moves 0.5 to 0.62.
    baked[i] = {u, kernels::clamp01(u + 4.0f * u * (1.0f - u) * 0.12f * lift)};
  }
  // The running maximum removes any dips before the slope is corrected.
  for (int j = 1; j < kBakedPoints; ++j) baked[j].y = std::max(baked[j].y, baked[j - 1].y);
  baked[kBakedPoints - 1].y = 1.0f;
  // Lowers points until each segment rises with a slope of at least 0.25, except where a point
  // stops at 0. It must run from the end, because a point is measured against its already lowered
  // successor.
  for (int j = kBakedPoints - 1; j >= 1; --j) {
    baked[j - 1].y = std::min(baked[j - 1].y, std::max(baked[j].y - 0.25f * (baked[j].x - baked[j - 1].x), 0.0f));
  }
  if (const auto* luma = curve_of(curve.curves, CurveChannel::Luma)) {
    for (CurvePoint& point : baked) point.y = evaluate_luma(*luma, point.y);
  }

  CurveSet result{CurveChannel::Luma, std::move(baked), {}};
  for (CurveChannel channel : kMergeOrder) {
    // Luma is already folded into the baked points; merging it again would overwrite them.
    if (channel == CurveChannel::Luma) continue;
    if (const auto* points = curve_of(curve.curves, channel)) {
      merge_curve_set(result, CurveSet{channel, *points, {}});
    }
  }
  return result;
}

}  // namespace ambrisa::render

/*
 * Computes per-pixel mask weights from value bands and colour similarity, and merges mask
 * components. color_range_weight chooses between matching against sampled colours and a hue and
 * saturation test. combine_mask_component then folds whole masks together one at a time, carrying
 * the running mask in its accumulated argument.
 */
#include "ambrisa/render/color_range.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

using kernels::clamp01;

// NaN gives way to the other value, like the comparisons of the pixel loop.
float max_number(float a, float b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b)); }
float min_number(float a, float b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::min(a, b)); }

float sample_luma(float r, float g, float b) { return 0.299f * r + 0.587f * g + 0.114f * b; }

}  // namespace

// The weight is 1 inside [lo, hi] and falls linearly to 0 at a distance of f outside it. With lo =
// 0.4, hi = 0.6 and f = 0.1, a = 0.35 gives 0.5.
float range_band_weight(float a, float lo, float hi, float f) {
  if (lo == 0 && hi == 1 && a >= 0 && a <= 1) return 1;
  if (f == 0) return lo <= a && a <= hi ? 1.0f : 0.0f;
  return std::min(std::clamp((a - (lo - f)) / f, 0.0f, 1.0f), std::clamp((hi + f - a) / f, 0.0f, 1.0f));
}

// Takes four ascending corners: it rises from t[0] to t[1] and falls from t[2] to t[3]. Ramps
// narrower than 1e-6 become hard steps, which avoids dividing by zero and keeps a value exactly on
// the corner inside.
float trapezoid_weight(float a, const std::array<float, 4>& t) {
  const float rise = t[1] - t[0] < 1e-6f ? (a < t[0] ? 0.0f : 1.0f) : kernels::smoothstep(0, 1, (a - t[0]) / (t[1] - t[0]));
  const float fall = t[3] - t[2] < 1e-6f ? (a > t[2] ? 1.0f : 0.0f) : kernels::smoothstep(0, 1, (a - t[2]) / (t[3] - t[2]));
  return rise * (1 - fall);
}

float color_range_hue_weight(const float* p, float hue_center, float hue_width, float saturation_min,
                             float saturation_max, float feather) {
  const float hi = max_number(max_number(p[0], p[1]), p[2]);
  const float lo = min_number(min_number(p[0], p[1]), p[2]);
  const float chroma = hi - lo;
  float hue = 0;
  if (chroma > 1e-6f) {
    float sextant;
    if (p[0] == hi) {
      // Blue above green makes this negative: {1, 0, 0.5} gives -0.5, and adding 6 turns it into
      // 5.5, or 330 degrees.
      sextant = std::fmod((p[1] - p[2]) / chroma, 6.0f);
      if (sextant < 0) sextant += 6.0f;
    } else if (p[1] == hi) {
      sextant = (p[2] - p[0]) / chroma + 2.0f;
    } else {
      sextant = (p[0] - p[1]) / chroma + 4.0f;
    }
    hue = sextant * 60.0f;
  }
  // Measures hue distance the short way round: hue 350 against centre 10 gives 520, then 160 after
  // the modulo, so the distance is 20 degrees.
  float d = std::fmod(hue - hue_center + 180.0f, 360.0f);
  if (d < 0) d += 360.0f;
  const float distance = std::abs(d - 180.0f);
  float weight;
  if (feather != 0.0f) {
    // Feather is a fraction of the full circle, so 0.1 fades over 36 degrees beyond hue_width.
    const float span = feather * 360.0f;
    weight = clamp01((hue_width + span - distance) / std::max(span, 1e-6f));
  } else {
    weight = distance <= hue_width ? 1.0f : 0.0f;
  }
  const float saturation = hi > 1e-6f ? chroma / hi : 0.0f;
  // Greys carry hue 0 and saturation 0, so a saturation_min above 0 is what keeps them out of a
  // range around red.
  const bool gate = saturation >= saturation_min && saturation <= saturation_max;
  return gate ? weight : 0.0f;
}

float color_range_sample_weight(const float* p, std::span<const std::array<float, 3>> samples, float amount) {
  const float y = sample_luma(p[0], p[1], p[2]);
  if (!std::isfinite(y) || y < 1e-4f) return 0.0f;
  // Dividing by luma cancels brightness, so a dark and a bright version of one colour match alike.
  // Near-black and non-finite pixels were rejected above because this quotient would be
  // meaningless.
  const float chroma[3] = {p[0] / y, p[1] / y, p[2] / y};
  // Amounts of 0 to 1 give an outer radius of 0.15 to 1.05. The weight is full up to half that
  // radius and then falls linearly to 0.
  const float g = clamp01(amount) * 0.9f + 0.15f;
  const float inner = 0.5f * g, span = g - inner;
  float best = 0;
  for (const auto& s : samples) {
    float linear[3];
    // Samples are sRGB-encoded and decoded here; the pixel is used as linear already.
    for (int c = 0; c < 3; ++c) linear[c] = kernels::linear_from_srgb(clamp01(s[c]));
    const float ys = sample_luma(linear[0], linear[1], linear[2]);
    if (!std::isfinite(ys) || ys < 1e-4f) continue;
    float d2 = 0;
    for (int c = 0; c < 3; ++c) d2 += (chroma[c] - linear[c] / ys) * (chroma[c] - linear[c] / ys);
    const float distance = std::sqrt(d2);
    if (!std::isfinite(distance)) continue;
    // The closest sample decides; weights do not add up across samples.
    best = std::max(best, 1.0f - clamp01((distance - inner) / span));
  }
  return best;
}

float color_range_weight(const float* rgb, const ColorRange& r) {
  // Samples count only when an amount is also set; otherwise the hue test is used.
  if (!r.samples.empty() && r.color_amount) return color_range_sample_weight(rgb, r.samples, *r.color_amount);
  return color_range_hue_weight(rgb, r.hue_center, r.hue_width, r.saturation_min, r.saturation_max, r.hue_feather);
}

MaskCombineMode mask_combine_mode(editing::ZevirMaskCombineMode mode) {
  switch (mode) {
    case editing::ZevirMaskCombineMode::replace: return MaskCombineMode::Replace;
    case editing::ZevirMaskCombineMode::add: return MaskCombineMode::Add;
    case editing::ZevirMaskCombineMode::subtract: return MaskCombineMode::Subtract;
    case editing::ZevirMaskCombineMode::intersect: return MaskCombineMode::Intersect;
  }
  return MaskCombineMode::Replace;
}

std::vector<float> combine_mask_component(std::optional<std::vector<float>>& accumulated, std::vector<float> component,
                                          bool invert, MaskCombineMode mode) {
  if (invert) {
    for (float& v : component) v = 1.0f - clamp01(v);
  }
  // The first component is taken as is whatever its mode, so even a first Subtract starts the mask
  // instead of removing from it.
  if (!accumulated) {
    accumulated = component;
    return component;
  }
  const std::vector<float>& m = *accumulated;
  // Masks of unequal length are cut to the shorter one.
  std::vector<float> result(std::min(m.size(), component.size()));
  for (std::size_t i = 0; i < result.size(); ++i) {
    const float a = m[i], v = component[i];
    switch (mode) {
      case MaskCombineMode::Replace: result[i] = v; break;
      case MaskCombineMode::Add: result[i] = max_number(a, v); break;
      case MaskCombineMode::Subtract: {
        const float d = std::max(a - v, 0.0f);
        // std::max returns a NaN first argument unchanged, so NaN has to be tested separately.
        result[i] = std::isnan(a - v) ? 0.0f : d;
        break;
      }
      case MaskCombineMode::Intersect: result[i] = min_number(a, v); break;
    }
  }
  accumulated = result;
  return result;
}

}  // namespace ambrisa::render

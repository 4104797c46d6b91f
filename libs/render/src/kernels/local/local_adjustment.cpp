/*
 * Computes local adjustments one pixel at a time: basic tone and colour, an HSV shift, curves,
 * colour grading, detail, and the final blend over the base pixel. The stages rewrite the Rgb3
 * they are given and keep no state between calls, so what one stage leaves behind is the input of
 * the next. Only apply_local_detail looks beyond its own pixel, and it reads neighbours from a
 * separate copy, not from an image that is being changed.
 */
#include "ambrisa/render/local_adjustment.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

using kernels::clamp01;
using kernels::finite_or_zero;
using kernels::luminance;
using kernels::smoothstep;

float luma(const Rgb3& c) { return luminance(c[0], c[1], c[2]); }

struct Hsv {
  float h, s, v;
};

// Saturation is set to 0 for near-black pixels to avoid dividing by a tiny or negative maximum. A
// negative channel can push it above 1, so callers clamp it before converting back.
Hsv to_hsv(const Rgb3& c) {
  const float v = std::max({c[0], c[1], c[2]});
  const float delta = v - std::min({c[0], c[1], c[2]});
  return {kernels::hue_of(c[0], c[1], c[2]), v > 1e-6f ? delta / v : 0.0f, v};
}

// fmod keeps the sign of its argument, so -0.25 stays -0.25 and needs the added 1 to become 0.75.
// A tiny negative hue can round to exactly 1.0 here.
float wrap_unit(float h) {
  h = std::fmod(h, 1.0f);
  if (h < 0.0f) h += 1.0f;
  return h;
}

Rgb3 from_hsv(float hue, float s, float v) {
  const float h6 = wrap_unit(hue) * 6.0f;
  const float fr = h6 - std::floor(h6);
  // The modulo folds a hue that rounded up to 1.0 (h6 = 6) back to sextant 0.
  int sextant = static_cast<int>(std::floor(h6)) % 6;
  if (sextant < 0) sextant += 6;
  const float p = v * (1 - s), q = v * (1 - fr * s), t = v * (1 - (1 - fr) * s);
  switch (sextant) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
  }
}

// Piecewise linear lookup that expects points in ascending x. Fewer than two points mean identity.
// Inputs below the first point hold its y, while inputs past the last point continue the final
// slope: with (0,0) and (1,0.8), v = 1.5 gives 0.8 + 0.8 * 0.5 = 1.2.
float evaluate_curve(const std::vector<CurvePoint>& c, float v) {
  if (c.size() < 2) return v;
  for (std::size_t i = 1; i < c.size(); ++i) {
    if (v <= c[i].x) {
      const float t = std::max((v - c[i - 1].x) / std::max(c[i].x - c[i - 1].x, 1e-6f), 0.0f);
      return finite_or_zero(c[i - 1].y + std::min(t, 1.0f) * (c[i].y - c[i - 1].y));
    }
  }
  const CurvePoint& last = c.back();
  const CurvePoint& before = c[c.size() - 2];
  return finite_or_zero(last.y + (last.y - before.y) * (v - last.x) / std::max(last.x - before.x, 1e-6f));
}

}  // namespace

void apply_local_basic_adjustment(Rgb3& pixel, const LocalAdjustment& a) {
  const float y = luma(pixel);
  const float b = std::exp2(a.exposure_ev);
  const float f = a.contrast / 100.0f + 1.0f;
  // The weights come from the luma before any change. Squaring narrows whites and blacks towards
  // the ends: at y = 0.5, highlights of 100 add 0.125 but whites of 100 add only 0.0625.
  const float tone = 0.25f * a.shadows / 100.0f * (1 - y) + 0.25f * a.highlights / 100.0f * y +
                     0.25f * a.whites / 100.0f * y * y + 0.25f * a.blacks / 100.0f * (1 - y) * (1 - y);
  // 5600 K with no relative shift is neutral. 8400 K gives 0.5 * 0.08 = 0.04, added to red and
  // taken from blue.
  const float warmth = (a.temperature_relative / 100.0f + (a.temperature_kelvin - 5600.0f) / 5600.0f) * 0.08f;
  // Contrast pivots on 0.5 before the exposure gain, so the pivot itself moves with exposure. The
  // tone offset is added last and is not scaled.
  auto base = [&](float c) { return ((c - 0.5f) * f + 0.5f) * b + tone; };
  const Rgb3 c1{base(pixel[0]) + a.tint / 100.0f * 0.02f + warmth, base(pixel[1]), base(pixel[2]) - warmth};
  const Hsv hsv = to_hsv(c1);
  // Vibrance is weighted by the missing saturation: a setting of 50 adds 0.4 at s = 0.2 but only
  // 0.1 at s = 0.8.
  const float s = clamp01(hsv.s + a.saturation / 100.0f + a.vibrance / 100.0f * (1 - hsv.s));
  Rgb3 c2 = from_hsv(hsv.h, s, hsv.v);
  const float y2 = luma(c2);
  for (float& c : c2) {
    // Clarity and dehaze stretch each channel away from the pixel's own luma, so a neutral grey is
    // unaffected by them. Texture pivots on 0.5 instead and does move greys.
    c = finite_or_zero(c + (c - y2) * a.clarity / 100.0f * 0.12f + a.dehaze / 100.0f * (c - y2) * 0.2f +
                       (c - 0.5f) * a.texture / 100.0f * 0.06f);
  }
  pixel = c2;
}

void shift_hsv(Rgb3& pixel, float hue, float saturation, float luminance_shift) {
  const Hsv hsv = to_hsv(pixel);
  // The second wrap turns a hue that rounded to exactly 1.0 into 0.
  const float h = wrap_unit(wrap_unit(hsv.h + hue / 360.0f));
  pixel = from_hsv(h, clamp01(hsv.s + saturation / 100.0f), std::max(hsv.v + luminance_shift / 100.0f, 0.0f));
}

void apply_curve_set(Rgb3& pixel, const CurveSet& curves) {
  // The list fixes the order: the shared curve runs first, luma works on its result, and the
  // single channels come last. Reordering changes the output.
  for (CurveChannel kind :
       {CurveChannel::Rgb, CurveChannel::Luma, CurveChannel::Red, CurveChannel::Green, CurveChannel::Blue}) {
    const auto* points = curve_of(curves, kind);
    if (!points) continue;
    switch (kind) {
      case CurveChannel::Rgb:
        for (float& c : pixel) c = evaluate_curve(*points, c);
        break;
      case CurveChannel::Red: pixel[0] = evaluate_curve(*points, pixel[0]); break;
      case CurveChannel::Green: pixel[1] = evaluate_curve(*points, pixel[1]); break;
      case CurveChannel::Blue: pixel[2] = evaluate_curve(*points, pixel[2]); break;
      case CurveChannel::Luma: {
        const float y = luma(pixel);
        // Scaling all channels by one ratio keeps their proportions: luma 0.4 mapped to 0.6
        // multiplies each by 1.5. Near-black pixels keep a ratio of 1, so a curve cannot lift them
        // here.
        const float ratio = y > 1e-5f ? evaluate_curve(*points, y) / y : 1.0f;
        for (float& c : pixel) c = finite_or_zero(c * ratio);
        break;
      }
    }
  }
}

void apply_local_color_grading(Rgb3& pixel, const LocalColorGrading& g) {
  const float bl = std::clamp(g.blending, 0.0f, 100.0f) / 100.0f;
  // Blending of 50 gives k = 0. At 0 the shadow ramp spans 0.1 to 0.5 and the highlight ramp 0.5
  // to 1.0; at 100 they overlap, at 0.3 to 0.7 and 0.3 to 0.8.
  const float k = (bl - 0.5f) * 0.2f;
  const float y = luma(pixel);
  const float ws = 1.0f - smoothstep(0.2f + k, 0.6f + k, y);
  const float wm = std::max(0.0f, 1.0f - std::abs(y - 0.5f) / (bl * 0.5f + 0.25f));
  const float wh = smoothstep(0.4f - k, 0.9f - k, y);
  const float bt = (y - 0.5f) * g.balance * 0.08f;
  for (int c = 0; c < 3; ++c) {
    pixel[c] = finite_or_zero(pixel[c] + ws * g.shadows[c] + wm * g.midtones[c] + wh * g.highlights[c] + g.global[c] +
                              bt);
  }
}

void apply_local_color_stage(Rgb3& pixel, const std::optional<HsvShift>& hsv, const CurveSet* curves,
                             const std::optional<LocalColorGrading>& grading) {
  if (hsv) shift_hsv(pixel, hsv->hue, hsv->saturation, hsv->luminance);
  if (curves) apply_curve_set(pixel, *curves);
  if (grading) apply_local_color_grading(pixel, *grading);
}

void apply_local_detail(Rgb3& pixel, const Neighbourhood& copy, std::uint32_t x, std::uint32_t y,
                        const LocalAdjustment& a) {
  // A copy whose size does not match four floats per pixel leaves the pixel untouched.
  if (copy.width == 0 || copy.height == 0 || copy.pixels.size() != std::size_t{copy.width} * copy.height * 4) return;
  const kernels::ClampedImage image{copy.pixels.data(), copy.width, copy.height};
  const std::int64_t px = x, py = y;
  const float* n = image.at(px, py);
  const float sa = std::clamp(a.sharpness / 100.0f, -1.0f, 1.0f);
  const float ls = 0.35f * std::min(std::max(a.luminance_noise_reduction / 100.0f, 0.0f), 1.0f);
  const float cs = 0.45f * std::min(std::max(a.color_noise_reduction / 100.0f, 0.0f), 1.0f);
  const float lc = std::max(a.luminance_noise_contrast / 100.0f, 0.0f);
  Rgb3 mean;
  for (int c = 0; c < 3; ++c) {
    mean[c] = (image.at(px - 1, py)[c] + image.at(px + 1, py)[c] + image.at(px, py - 1)[c] + image.at(px, py + 1)[c]) /
              4.0f;
  }
  const float yn = luminance(n[0], n[1], n[2]), ym = luma(mean);
  const float sd = smoothstep(0.0f, 0.2f, std::abs(yn - ym));
  const float se = smoothstep(0.02f, 0.65f, image.scharr(px, py) / 16.0f);
  // Either a luma step against the neighbours or a strong gradient counts as an edge, so fine
  // spots and long contours are both caught.
  const float e = std::max(sd, se);
  const float dr = (n[0] - yn) - (mean[0] - ym), db = (n[2] - yn) - (mean[2] - ym);
  const float sc = smoothstep(0.02f, 0.12f, std::sqrt(dr * dr + db * db));
  // A detail setting of 50 is neutral. At a full colour edge, 100 halves the smoothing to keep the
  // edge and 0 raises it to 1.5 times.
  const float ca = std::clamp(1.0f - 0.5f * sc * (a.color_noise_detail - 50.0f) / 50.0f, 0.5f, 1.5f);
  const float cb = std::clamp(1.0f - 0.5f * e * (a.luminance_noise_detail - 50.0f) / 50.0f, 0.5f, 1.5f);
  const float amount_c = clamp01((a.color_noise_smoothness / 100.0f + 0.5f) * cs * ca);
  const float amount_l = (1.0f - 0.5f * std::min(lc, 1.0f)) * ls * cb;
  for (int c = 0; c < 3; ++c) {
    // Sharpening is scaled by the edge measure, which leaves flat areas alone. Luminance smoothing
    // pulls towards the neighbour mean first, then colour smoothing pulls that result towards the
    // grey yn. With sharpness and both reductions at 0, the pixel keeps its value.
    pixel[c] = finite_or_zero((n[c] - mean[c]) * sa * 1.5f * e +
                              (mean[c] * amount_l + pixel[c] * (1.0f - amount_l)) * (1.0f - amount_c) + yn * amount_c);
  }
}

Rgba blend_local_result(const Rgba& base, const Rgb3& blend, BlendMode mode) {
  Rgba out{0, 0, 0, base[3]};
  for (int c = 0; c < 3; ++c) {
    const float p = base[c], q = blend[c];
    float r;
    switch (mode) {
      case BlendMode::Multiply: r = p * q; break;
      case BlendMode::Screen: r = 1 - (1 - p) * (1 - q); break;
      case BlendMode::Overlay: r = p <= 0.5f ? 2 * p * q : 1 - 2 * (1 - p) * (1 - q); break;
      case BlendMode::SoftLight: {
        if (q <= 0.5f) {
          r = p - (1 - 2 * q) * p * (1 - p);
        } else {
          // Both branches give 0.5 at p = 0.25, so the curve has no jump there, and sqrt never
          // sees a negative base.
          const float d = p <= 0.25f ? ((16 * p - 12) * p + 4) * p : std::sqrt(p);
          r = p + (2 * q - 1) * (d - p);
        }
        break;
      }
      case BlendMode::Add: r = p + q; break;
      case BlendMode::Subtract: r = p - q; break;
      default: r = q; break;
    }
    // Only the lower end is limited: Add of 0.8 and 0.7 stays 1.5.
    out[c] = std::isnan(r) ? 0.0f : std::max(r, 0.0f);
  }
  return out;
}

}  // namespace ambrisa::render

// The preview shader's arithmetic on the CPU, in the shader's own order and
// single precision, so that the two agree to float rounding.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ambrisa/render/preview_shader.hpp"

namespace ambrisa::render {
namespace {

using gpu::Vec4;
using gpu::ZevirCurveParams;
using gpu::ZevirParams;

// Three floats that carry RGB, HSV or Oklab depending on the step, so r may hold a hue or a
// lightness. Indexing maps 0 and 1 to r and g, and anything else to b.
struct V3 {
  float r = 0, g = 0, b = 0;
  float& operator[](int i) { return i == 0 ? r : (i == 1 ? g : b); }
  float operator[](int i) const { return i == 0 ? r : (i == 1 ? g : b); }
};
V3 operator+(V3 a, V3 b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
V3 operator-(V3 a, V3 b) { return {a.r - b.r, a.g - b.g, a.b - b.b}; }
V3 operator*(V3 a, float k) { return {a.r * k, a.g * k, a.b * k}; }
V3 operator+(V3 a, float k) { return {a.r + k, a.g + k, a.b + k}; }
V3 operator-(V3 a, float k) { return {a.r - k, a.g - k, a.b - k}; }
V3 vmax0(V3 a) { return {std::max(a.r, 0.0f), std::max(a.g, 0.0f), std::max(a.b, 0.0f)}; }
float luma(V3 c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }
float dot3(const Vec4& row, V3 c) { return row.x * c.r + row.y * c.g + row.z * c.b; }
float fract(float v) { return v - std::floor(v); }
float mixf(float a, float b, float t) { return a + (b - a) * t; }
V3 mix3(V3 a, V3 b, float t) { return {mixf(a.r, b.r, t), mixf(a.g, b.g, t), mixf(a.b, b.b, t)}; }
float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }
// The two edges must differ, since their distance is the divisor.
float smooth(float e0, float e1, float v) {
  const float t = clampf((v - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}
float lane(const Vec4& v, int i) { return i == 0 ? v.x : (i == 1 ? v.y : (i == 2 ? v.z : v.w)); }

// Holds references and a span, not copies, so the parameters, curves and source must outlive it.
// Its methods are const and write nothing but the caller's output pixel, which makes pixels
// independent of one another. Neighbour reads go to the unedited source.
struct Pass {
  const ZevirParams& p;
  const ZevirCurveParams& curve;
  std::span<const float> source;

  // Repeats edge pixels outside the picture. Width and height must be at least 1 for the clamp
  // limits to be valid.
  V3 source_rgb(int x, int y) const {
    const int cx = std::clamp(x, 0, static_cast<int>(p.width) - 1);
    const int cy = std::clamp(y, 0, static_cast<int>(p.height) - 1);
    const float* s = source.data() + (std::size_t(cy) * p.width + std::size_t(cx)) * 4;
    return {s[0], s[1], s[2]};
  }
  // Averages the four pixels k steps away along the axes, leaving out the centre; a distance of 0
  // returns the pixel itself.
  V3 cross_mean(int x, int y, int k) const {
    if (k == 0) return source_rgb(x, y);
    return (source_rgb(x - k, y) + source_rgb(x + k, y) + source_rgb(x, y - k) + source_rgb(x, y + k)) * 0.25f;
  }

  // Hue is in turns, not degrees, and value is the largest channel, so it may exceed 1. A grey has
  // no hue and gets 0.
  static V3 hsv_from_rgb(V3 c) {
    const float hi = std::max(c.r, std::max(c.g, c.b)), lo = std::min(c.r, std::min(c.g, c.b));
    const float delta = hi - lo;
    float h = 0.0f;
    if (delta > 0.000001f) {
      if (hi == c.r) {
        h = (c.g - c.b) / delta;
      } else if (hi == c.g) {
        h = (c.b - c.r) / delta + 2.0f;
      } else {
        h = (c.r - c.g) / delta + 4.0f;
      }
      // Adding 1 before taking the fraction handles the reds on the blue side: -1 becomes -1/6 and
      // then 5/6.
      h = fract(h / 6.0f + 1.0f);
    }
    return {h, hi > 0.000001f ? delta / hi : 0.0f, hi};
  }
  static V3 rgb_from_hsv(V3 hsv) {
    const float sector = hsv.r * 6.0f, fl = std::floor(sector);
    // Reduces the sector modulo 6, so a hue of exactly 1 lands in sector 0 like a hue of 0.
    int i = static_cast<int>(fl - 6.0f * std::floor(fl / 6.0f));
    const float f = sector - fl, v = hsv.b, s = hsv.g;
    const float p0 = v * (1.0f - s), q = v * (1.0f - s * f), t = v * (1.0f - s * (1.0f - f));
    switch (i) {
      case 0: return {v, t, p0};
      case 1: return {q, v, p0};
      case 2: return {p0, v, t};
      case 3: return {p0, q, v};
      case 4: return {t, p0, v};
      default: return {v, p0, q};
    }
  }
  // Mixes are floored at 0 before the cube root. The mixing rows add up to 1, so a grey of 0.125
  // gives lightness 0.5 with both colour axes at about 0.
  static V3 oklab_from_rgb(V3 c) {
    const float l = std::cbrt(std::max(0.4122214708f * c.r + 0.5363325363f * c.g + 0.0514459929f * c.b, 0.0f));
    const float m = std::cbrt(std::max(0.2119034982f * c.r + 0.6806995451f * c.g + 0.1073969566f * c.b, 0.0f));
    const float s = std::cbrt(std::max(0.0883024619f * c.r + 0.2817188376f * c.g + 0.6299787005f * c.b, 0.0f));
    return {0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
            1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
            0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s};
  }
  // Cubing undoes the cube roots. Channels can come out negative for colours that RGB cannot hold,
  // and the result is not clamped here.
  static V3 rgb_from_oklab(V3 lab) {
    float l = lab.r + 0.3963377774f * lab.g + 0.2158037573f * lab.b;
    float m = lab.r - 0.1055613458f * lab.g - 0.0638541728f * lab.b;
    float s = lab.r - 0.0894841775f * lab.g - 1.2914855480f * lab.b;
    l = l * l * l;
    m = m * m * m;
    s = s * s * s;
    return {4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s,
            -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s,
            -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s};
  }
  // The signed short way round the circle, in turns. From 0.9 to 0.1 the plain difference is -0.8,
  // and the result is 0.2.
  static float circular_delta(float value, float target) {
    const float d = target - value;
    return d - std::floor(d + 0.5f);
  }

  // Adds back the difference from the four-neighbour mean, more strongly towards the borders when
  // k.z is positive. A k.x of 0.0001 or less, or NaN, returns the colour untouched.
  V3 capture_sharpening(V3 c, int x, int y) const {
    const Vec4& k = p.capture_sharpen;
    if (!(k.x > 0.0001f)) return c;
    const V3 avg = cross_mean(x, y, 1);
    // Luma differences up to k.y give no sharpening, so faint noise is left alone. With k.y at 0.1
    // a difference of 0.55 gives 0.5. The floor on the divisor covers a threshold near 1.
    const float edge = clampf((std::abs(luma(c) - luma(avg)) - k.y) / std::max(1.0f - k.y, 0.001f), 0.0f, 1.0f);
    const float fx = float(x) / float(std::max(p.width, 1u)) - 0.5f;
    const float fy = float(y) / float(std::max(p.height, 1u)) - 0.5f;
    const float radial = clampf(k.w + k.z * clampf(2.0f * std::hypot(fx, fy), 0.0f, 1.0f), 0.0f, 8.0f);
    const float amount = k.x * (1.0f + radial) * edge * 0.35f;
    return vmax0(c + (c - avg) * amount);
  }

  // Blocks 0 to 5 hold a target hue, a saturation shift and a brightness shift for each of six
  // primaries; blocks 6 and 7 hold the ranges and the mode. The shifts are weighted means over the
  // primaries, so the ones nearest in hue dominate.
  V3 color_primaries(V3 c) const {
    const Vec4& range = p.color_primaries[6];
    const Vec4& mode = p.color_primaries[7];
    if (range.z <= 0.0001f || mode.z < 0.5f) return c;
    V3 hsv = hsv_from_rgb(vmax0(c));
    // The exponent shapes the hue weight: 0.8 widens its reach, 1.2 narrows it.
    const float power = mode.w == 1.0f ? 0.8f : (mode.w == 2.0f ? 1.2f : 1.0f);
    const float sigma = std::max(range.z, 0.01f);
    float total = 0, hue_shift = 0, sat_shift = 0, bright_shift = 0;
    for (int k = 0; k < 6; ++k) {
      const Vec4& primary = p.color_primaries[k];
      const float d = circular_delta(hsv.r, primary.x);
      const float hue_w = std::pow(std::exp(-d * d / std::max(2.0f * mode.x * mode.x, 0.0001f)), power);
      const float sat_w = std::exp(-(hsv.g - range.y) * (hsv.g - range.y) / std::max(2.0f * range.w * range.w, 0.0001f));
      const float light_w = std::exp(-(hsv.b - range.x) * (hsv.b - range.x) / std::max(2.0f * sigma * sigma, 0.0001f));
      const float neutral = std::pow(clampf(hsv.g / (hsv.g + 0.25f), 0.0f, 1.0f), 1.0f + mode.y);
      const float w = hue_w * sat_w * light_w * neutral;
      total += w;
      hue_shift += w * d;
      sat_shift += w * primary.y;
      bright_shift += w * primary.z;
    }
    // With next to no weight the means would be a division by almost zero, so the original colour
    // is returned, without the floor at 0 that the conversion applies.
    if (total <= 0.000001f) return c;
    hsv.r = fract(hsv.r + hue_shift / total + 1.0f);
    hsv.g = clampf(hsv.g + sat_shift / total, 0.0f, 1.0f);
    hsv.b = std::max(hsv.b * (1.0f + bright_shift / total), 0.0f);
    return rgb_from_hsv(hsv);
  }

  // Rotates a colour's hue in Oklab towards the node that attracts it most and scales its chroma
  // by that node's saturation. Lightness is kept, so the step changes colour without relighting
  // the picture.
  V3 color_harmonizer(V3 c) const {
    const Vec4& controls = p.color_harmonizer[2];
    const Vec4& flags = p.color_harmonizer[3];
    if (flags.z < 0.5f || controls.x <= 0.0001f) return c;
    const V3 lab = oklab_from_rgb(vmax0(c));
    const float chroma = std::hypot(lab.g, lab.b);
    // Near grey the hue angle is meaningless, so the colour is left alone.
    if (chroma <= 0.00001f) return c;
    const float hue = fract(std::atan2(lab.b, lab.g) / 6.28318530718f);
    const int n = static_cast<int>(clampf(flags.y, 1.0f, 4.0f));
    // More nodes narrow each node's pull, but not below 0.125 turns. With width 1 and smoothing 1,
    // two nodes give 0.375 and four give 0.1875.
    const float sigma = std::max((controls.z + controls.w * 0.5f) * 0.5f / float(n), 0.125f);
    int win = 0;
    float win_weight = 0, win_delta = 0;
    for (int i = 0; i < n; ++i) {
      const float d = circular_delta(hue, lane(p.color_harmonizer[0], i));
      const float w = std::exp(-d * d / (2.0f * sigma * sigma));
      // The strict comparison lets the first of two equally strong nodes win.
      if (w > win_weight) {
        win = i;
        win_weight = w;
        win_delta = d;
      }
    }
    // Shields weak colours. At chroma 0.25 the base is 0.5; with controls.y at 0 that is the
    // weight, with controls.y at 1 it is raised to the fifth power, about 0.03.
    const float neutral = std::pow(clampf(chroma / (chroma + 0.25f), 0.0f, 1.0f), 1.0f + 4.0f * controls.y);
    const float new_hue = hue + win_delta * win_weight * controls.x * neutral;
    // A node saturation of 1 leaves chroma unchanged, and other values take effect in proportion
    // to the same weights as the hue pull.
    const float new_chroma =
        chroma * (1.0f + (lane(p.color_harmonizer[1], win) - 1.0f) * controls.x * win_weight * neutral);
    const float angle = 6.28318530718f * new_hue;
    return rgb_from_oklab({lab.r, new_chroma * std::cos(angle), new_chroma * std::sin(angle)});
  }

  // Applies two 3 by 3 matrices in turn, blocks 0 to 2 blended by controls.x and then blocks 3 to
  // 5 in full, followed by saturation, greying, negative-channel repair and exposure.
  V3 color_calibration(V3 c) const {
    const Vec4& controls = p.color_calibration[6];
    const Vec4& flags = p.color_calibration[7];
    if (flags.z < 0.5f || flags.w <= 0.0f) return c;
    const V3 x = vmax0(c);
    const V3 adapted{dot3(p.color_calibration[0], x), dot3(p.color_calibration[1], x), dot3(p.color_calibration[2], x)};
    V3 y = mix3(x, adapted, clampf(controls.x, 0.0f, 1.0f));
    y = {dot3(p.color_calibration[3], y), dot3(p.color_calibration[4], y), dot3(p.color_calibration[5], y)};
    const float g = luma(y);
    y = (y - g) * (1.0f + controls.y) + g;
    if (flags.x > 0.5f) {
      y = {g, g, g};
    } else if (std::abs(controls.w) > 0.000001f) {
      // A positive controls.w mixes towards grey; a negative one moves away from it and raises the
      // colour contrast.
      y = mix3(y, {g, g, g}, clampf(controls.w, -1.0f, 1.0f));
    }
    if (flags.y > 0.0f && std::min(y.r, std::min(y.g, y.b)) < 0.0f) {
      const V3 chroma = y - g;
      const float m = std::min(chroma.r, std::min(chroma.g, chroma.b));
      // Shrinks chroma around the luma g when a channel is negative. With g at 0.3 and the lowest
      // channel at -0.2, m is -0.5 and factor is 0.3 / 0.8 = 0.375; at flags.y of 1 that channel
      // ends at 0.1125.
      const float factor = m < -0.000001f ? clampf(g / std::max(g - m, 0.000001f), 0.0f, 1.0f) : 1.0f;
      y = chroma * (1.0f - (1.0f - factor) * flags.y) + g;
    }
    const V3 result = vmax0(y * std::exp2(controls.z));
    if (flags.w >= 1.0f) return result;
    return mix3(c, result, clampf(flags.w, 0.0f, 1.0f));
  }

  // Shifts colours close to one chosen colour. The three weights fall off linearly and are
  // multiplied, so being outside the window in hue, saturation or value alone is enough for no
  // shift.
  V3 point_color(V3 c) const {
    if (p.point_color[2].x < 0.5f) return c;
    const Vec4& centre = p.point_color[0];
    const Vec4& shift = p.point_color[1];
    V3 hsv = hsv_from_rgb(vmax0(c));
    // Doubled so that the opposite hue is at distance 1. Hue 0.1 against a centre of 0.9 is 0.2
    // turns away and gives 0.4, which a width of 0.8 turns into a weight of 0.5.
    const float hue_distance = std::abs(fract(hsv.r - centre.x + 0.5f) - 0.5f) * 2.0f;
    const float hue_w = clampf(1.0f - hue_distance / std::max(centre.w, 0.000001f), 0.0f, 1.0f);
    const float sat_w = clampf(1.0f - std::abs(hsv.g - centre.y) / std::max(shift.x, 0.000001f), 0.0f, 1.0f);
    const float val_w = clampf(1.0f - std::abs(hsv.b - centre.z) / std::max(shift.x, 0.000001f), 0.0f, 1.0f);
    const float w = hue_w * sat_w * val_w;
    hsv.r = fract(hsv.r + shift.y * w + 1.0f);
    hsv.g = clampf(hsv.g + shift.z * w, 0.0f, 1.0f);
    hsv.b = std::max(hsv.b + shift.w * w, 0.0f);
    return rgb_from_hsv(hsv);
  }

  // Matches the mean and spread of each Oklab axis to the target's, then blends by strength.
  V3 color_transfer(V3 c) const {
    const float strength = clampf(p.color_transfer_controls.x, 0.0f, 1.0f);
    if (strength <= 0.000001f) return c;
    const V3 source_lab = oklab_from_rgb(vmax0(c));
    V3 mapped = source_lab;
    for (int i = 0; i < 3; ++i) {
      if (i == 0 && p.color_transfer_controls.y >= 1.0f) continue;
      // With source mean 0.5 and spread 0.1, target mean 0.6 and spread 0.2, a value of 0.55
      // becomes 0.7. The floor on the spread keeps a flat source from dividing by zero. The test
      // above leaves lightness alone when controls.y is 1 or more.
      mapped[i] = lane(p.color_transfer_target_mean, i) + (source_lab[i] - lane(p.color_transfer_source_mean, i)) /
                                                              std::max(lane(p.color_transfer_source_std, i), 0.0001f) *
                                                              lane(p.color_transfer_target_std, i);
    }
    const V3 converted = rgb_from_oklab(mapped);
    return vmax0(c + (converted - c) * strength);
  }

  // Works out the wanted luma R and the colour separately, then scales the colour to R at the end.
  // The zone weights come from the incoming luma L, so the contrast does not move a pixel between
  // zones.
  V3 color_balance_rgb(V3 c) const {
    const Vec4 &b0 = p.color_balance[0], &b1 = p.color_balance[1], &b2 = p.color_balance[2],
               &b3 = p.color_balance[3], &b4 = p.color_balance[4];
    if (b4.y < 0.5f) return c;
    const float L = std::max(luma(c), 0.0f);
    const float f = clampf(b0.y, 0.001f, 1.0f);
    // A power curve that leaves the pivot f in place. With f at 0.2 and b0.x at 0.5, a luma of 0.4
    // rises to about 0.566, while 0.2 stays 0.2.
    const float contrast_luma = f * std::pow(std::max(L / f, 0.0f), 1.0f + b0.x);
    // Shadow weight is 1 at black and reaches 0 at twice the pivot.
    const float shadow_w = 1.0f - smooth(0.0f, 2.0f * f, L);
    const float highlight_w = smooth(0.75f * f, std::min(f + 0.5f, 1.0f), L);
    const float midtone_w = clampf(1.0f - std::abs(L - f) / std::max(f, 1.0f - f), 0.0f, 1.0f);
    const float R = std::max(
        contrast_luma + b1.z * shadow_w + b1.w * midtone_w * (L - f) + b2.x * highlight_w * (1.0f - L), 0.0f);
    V3 hsv = hsv_from_rgb(vmax0(c));
    const float sat_factor = std::max(1.0f + b0.z + b0.w * shadow_w + b1.x * midtone_w + b1.y * highlight_w, 0.0f);
    const float zone_chroma = b2.y * shadow_w + b2.z * midtone_w + b2.w * highlight_w;
    const float zone_hue = b3.x * shadow_w + b3.y * midtone_w + b3.z * highlight_w;
    hsv.r = fract(hsv.r + zone_hue + 1.0f);
    const float s = hsv.g;
    // The b3.w term favours dull colours: at saturation 0.2 it counts 0.64, at 0.9 just 0.01.
    hsv.g = clampf(s * sat_factor + b3.w * (1.0f - s) * (1.0f - s) + zone_chroma, 0.0f, 1.0f);
    hsv.b = std::max(hsv.b + b4.x * midtone_w * 0.25f, 0.0f);
    const V3 balanced = rgb_from_hsv(hsv);
    // Undoes any luma change caused by the hue and saturation edits. The floor covers a black
    // result, which stays black.
    return vmax0(balanced * (R / std::max(luma(balanced), 0.000001f)));
  }

  // Mode 0 is a rational curve, 1 a smoothstep of v / (1 + v), 3 a polynomial over log2; other
  // numbers keep plain v / (1 + v). The curves run per channel, so bright colours can shift in
  // hue.
  V3 scene_tone_map(V3 c) const {
    const float strength = clampf(p.scene_tone.x, 0.0f, 1.0f);
    if (strength <= 0.0001f) return c;
    const V3 x = vmax0(c) * std::exp2(p.scene_tone.z);
    const int mode = static_cast<int>(std::nearbyint(p.scene_tone.y));
    V3 mapped;
    for (int i = 0; i < 3; ++i) {
      const float v = x[i];
      float m = v / (1.0f + v);
      if (mode == 0) {
        m = v * (2.51f * v + 0.03f) / std::max(v * (2.43f * v + 0.59f) + 0.14f, 0.000001f);
      } else if (mode == 1) {
        const float q = v / (v + 1.0f);
        m = q * q * (3.0f - 2.0f * q);
      } else if (mode == 3) {
        // Maps log2 of the channel linearly to 0..1 over 16.5 stops. An input of 1 has log2 0 and
        // lands at about 0.756.
        const float t = clampf((std::log2(std::max(v, 0.000001f)) + 12.47393f) / 16.5f, 0.0f, 1.0f);
        const float t2 = t * t, t3 = t2 * t, t4 = t3 * t, t5 = t4 * t, t6 = t5 * t;
        m = clampf(15.5f * t6 - 40.14f * t5 + 31.96f * t4 - 6.868f * t3 + 0.4298f * t2 + 0.1191f * t - 0.00232f, 0.0f,
                   1.0f);
      }
      // Contrast turns around 0.5, and a factor of 1 leaves the curve as it is.
      mapped[i] = clampf((m - 0.5f) * p.scene_tone.w + 0.5f, 0.0f, 1.0f);
    }
    return mix3(c, mapped, strength);
  }

  // Deterministic noise from -1 to 1 for a lattice point. The unsigned multiplications are meant
  // to wrap, so the types must stay 32-bit unsigned.
  static float grain_hash(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    std::uint32_t v = (x * 0x045d9f3bu) ^ (y * 0x27d4eb2du) ^ seed;
    v = (v ^ (v >> 16)) * 0x045d9f3bu;
    v = (v ^ (v >> 16)) * 0x045d9f3bu;
    v = v ^ (v >> 16);
    return float(v) / 4294967295.0f * 2.0f - 1.0f;
  }

  // Blends smooth, coarse noise with per-pixel noise according to the roughness. It takes canvas
  // coordinates, so the grain belongs to a place on the canvas, not to a position in the preview
  // image.
  V3 film_grain(V3 c, std::uint32_t cx, std::uint32_t cy) const {
    const float amount = clampf(p.film_grain.z, 0.0f, 1.0f);
    if (amount <= 0.000001f) return c;
    const float size = std::max(p.film_grain.x, 0.1f);
    const float roughness = clampf(p.film_grain.y, 0.0f, 1.0f);
    const std::uint32_t seed = p.film_grain_seed;
    // The size stretches the lattice: at size 2, column 5 falls halfway between lattice points 2
    // and 3.
    const float X = float(cx) / size, Y = float(cy) / size;
    const float fx0 = std::floor(X), fy0 = std::floor(Y);
    const float fx = X - fx0, fy = Y - fy0;
    const auto ix = static_cast<std::uint32_t>(static_cast<std::int32_t>(fx0));
    const auto iy = static_cast<std::uint32_t>(static_cast<std::int32_t>(fy0));
    const float wx = fx * fx * (3.0f - 2.0f * fx), wy = fy * fy * (3.0f - 2.0f * fy);
    const float top = mixf(grain_hash(ix, iy, seed), grain_hash(ix + 1u, iy, seed), wx);
    const float bottom = mixf(grain_hash(ix, iy + 1u, seed), grain_hash(ix + 1u, iy + 1u, seed), wx);
    const float low = mixf(top, bottom, wy);
    // Changing the seed keeps the fine noise from repeating the coarse noise's hash at the same
    // coordinates.
    const float high = grain_hash(cx, cy, seed ^ 0xa5a55a5au);
    const float noise = low * (1.0f - roughness) + high * roughness;
    const float shadow = 1.0f - clampf(luma(c), 0.0f, 1.0f);
    // Darker pixels gain grain through film_grain_tone.x and lose it again through the squared
    // term in y; the floor keeps the strength from turning negative.
    const float strength = amount * (1.0f + p.film_grain_tone.x * shadow) *
                           std::max(1.0f - shadow * shadow * p.film_grain_tone.y, 0.0f);
    const float chroma = noise * strength * p.film_grain.w * 0.035f;
    const float lum = noise * strength * 0.06f;
    // The chroma part has opposite signs on red and blue, which tints the grain while green takes
    // just the shared brightness part.
    return vmax0(c + V3{lum + chroma, lum, lum - chroma});
  }

  // Below the first point the clamp holds that point's value. Beyond the last point the final
  // segment continues: with points (0.5, 0.8) and (1, 1) the slope is 0.4, so 1.5 gives 1.2.
  // Bright values above the curve's end therefore stay distinct. A lane needs at least one point,
  // and apply_curves passes on lanes with two or more.
  float curve_value(std::uint32_t lane_index, float v) const {
    const auto& l = curve.curves[lane_index];
    for (std::uint32_t k = 0; k + 1 < l.count && k < 32; ++k) {
      const Vec4 &a = l.points[k], &b = l.points[k + 1];
      if (v <= b.x) return mixf(a.y, b.y, clampf((v - a.x) / std::max(b.x - a.x, 0.000001f), 0.0f, 1.0f));
    }
    const std::uint32_t last = std::min(l.count - 1, 32u);
    const Vec4& pl = l.points[last];
    if (v > pl.x && last > 0) {
      const Vec4& q = l.points[last - 1];
      return pl.y + (v - pl.x) * ((pl.y - q.y) / std::max(pl.x - q.x, 0.000001f));
    }
    return pl.y;
  }

  // Lanes run in sequence, each on the result of the one before. Channel 0 scales the pixel by the
  // change in luma, which keeps the channel ratios; 1, 2 and 3 touch one channel and 4 treats the
  // three separately.
  V3 apply_curves(V3 c) const {
    const std::uint32_t lanes = std::min(curve.count, 5u);
    for (std::uint32_t i = 0; i < lanes; ++i) {
      if (curve.curves[i].count < 2) continue;
      const std::uint32_t channel = curve.curves[i].channel;
      if (channel == 0) {
        const float l = luma(c);
        // Near black the ratio would blow up, so the pixel is left as it is.
        if (l > 0.00001f) c = c * (curve_value(i, l) / l);
      } else {
        if (channel == 1 || channel == 4) c.r = curve_value(i, c.r);
        if (channel == 2 || channel == 4) c.g = curve_value(i, c.g);
        if (channel == 3 || channel == 4) c.b = curve_value(i, c.b);
      }
    }
    return c;
  }

  // Smooths luma and the two colour differences separately, puts the pixel back together, and then
  // adds the detail. Taking detail before the smoothing keeps the noise reduction from weakening
  // what is sharpened.
  V3 noise_and_sharpening(V3 c, int x, int y) const {
    const V3 blur = cross_mean(x, y, 1);
    const float r = clampf(p.sharpening_controls.x, 0.5f, 3.0f);
    const float r0 = std::floor(r), r1 = std::min(r0 + 1.0f, 3.0f);
    // Blends two whole-pixel distances to get a fractional radius: 1.4 takes 60 percent of
    // distance 1 and 40 percent of distance 2. At 3 both distances are 3.
    const V3 sharpen_blur = mix3(cross_mean(x, y, int(r0)), cross_mean(x, y, int(r1)), fract(r));
    const V3 detail = c - sharpen_blur;
    const float lc = luma(c), lb = luma(blur);
    const float cbc = c.b - lc, crc = c.r - lc, cbb = blur.b - lb, crb = blur.r - lb;
    const float detail_amount = clampf(p.sharpening_controls.y, 0.0f, 1.0f);
    // More detail lowers the threshold from 0.18 to 0.035, so fainter differences count as detail.
    const float threshold = mixf(0.18f, 0.035f, detail_amount);
    const float high_w = smooth(threshold, threshold + 0.12f, std::abs(luma(detail)));
    auto sl = [&](int dx, int dy) { return luma(source_rgb(x + dx, y + dy)); };
    const float gx = (3.0f * sl(1, -1) + 10.0f * sl(1, 0) + 3.0f * sl(1, 1)) -
                     (3.0f * sl(-1, -1) + 10.0f * sl(-1, 0) + 3.0f * sl(-1, 1));
    const float gy = (3.0f * sl(-1, 1) + 10.0f * sl(0, 1) + 3.0f * sl(1, 1)) -
                     (3.0f * sl(-1, -1) + 10.0f * sl(0, -1) + 3.0f * sl(1, -1));
    // The Scharr weights on one side add up to 16, so the division makes a straight step from 0 to
    // 1 measure 1.
    const float scharr_w = smooth(0.02f, 0.65f, std::sqrt(gx * gx + gy * gy) / 16.0f);
    const float edge_w = mixf(scharr_w, high_w, detail_amount);
    const float lum_mix = clampf(p.luminance_noise_reduction, 0.0f, 1.0f) * 0.35f *
                          clampf(1.0f - edge_w * (p.luminance_noise_detail - 0.5f) * 2.0f * 0.5f, 0.5f, 1.5f) *
                          (1.0f - clampf(p.luminance_noise_contrast, 0.0f, 1.0f) * 0.5f);
    const float chroma_edge = smooth(0.02f, 0.12f, std::hypot(cbc - cbb, crc - crb));
    const float color_mix = clampf(p.color_noise_reduction, 0.0f, 1.0f) * 0.35f *
                            clampf(1.0f - chroma_edge * (p.color_noise_detail - 0.5f) * 2.0f * 0.5f, 0.5f, 1.5f) *
                            (0.5f + clampf(p.color_noise_smoothness, 0.0f, 1.0f));
    const float detail_mask = mixf(1.0f, edge_w, clampf(p.sharpening_mask, 0.0f, 1.0f));
    const float L = mixf(lc, lb, lum_mix);
    const float cb = mixf(cbc, cbb, color_mix), cr = mixf(crc, crb, color_mix);
    // Green is solved from the luma weights so that the rebuilt pixel has luma L exactly, whatever
    // the colour differences were smoothed to.
    const V3 rebuilt{L + cr, L - (0.2126f * cr + 0.0722f * cb) / 0.7152f, L + cb};
    // Sharpening, texture and clarity scale the same detail signal and share one mask, so their
    // effects add up.
    return rebuilt + detail * ((p.sharpening * 1.5f + p.global_advanced.w * 0.6f + p.global_finish.x) * detail_mask);
  }

  // The light loss follows the cosine to the fourth power: at rho 1 it is 0.25. The midpoint moves
  // where the loss sets in, with a transition 0.4 wide, so the centre of the picture keeps a
  // factor of 1.
  static float lens_falloff_mask(float u, float v, float midpoint) {
    const float rho = std::hypot((u - 0.5f) * 2.0f, (v - 0.5f) * 2.0f);
    const float falloff = std::pow(1.0f / std::sqrt(1.0f + rho * rho), 4.0f);
    const float transition = clampf((rho - midpoint * 0.8f) / 0.4f, 0.0f, 1.0f);
    return 1.0f - transition * (1.0f - falloff);
  }

  // Runs the whole chain for one pixel. Colour tools come first, then tone, HSV edits, grading,
  // curves, noise and sharpening, dehaze, vignettes and grain. The steps do not commute, so moving
  // one changes the picture. The index must lie inside the image, and out needs room for four
  // floats.
  void pixel(std::size_t index, float* out) const {
    const int x = static_cast<int>(index % p.width), y = static_cast<int>(index / p.width);
    const float* s = source.data() + index * 4;
    V3 c = capture_sharpening({s[0], s[1], s[2]}, x, y);
    c = color_primaries(c);
    c = point_color(color_calibration(color_harmonizer(c)));
    c = color_transfer(c);

    // Contrast turns around 0.5 before the exposure gain is applied, so the pivot does not move
    // with the exposure.
    c = ((c - 0.5f) * (1.0f + p.contrast) + 0.5f) * std::exp2(p.exposure_ev);
    // Measured once, so that the four tone sliders weigh the same luma and not each other's
    // results. With shadows at 1 a luma of 0.2 is raised by 0.25 * 0.8 = 0.2. The dehaze step
    // reads it again later.
    const float L0 = luma(c);
    c = c + p.shadows * 0.25f * (1.0f - L0);
    c = c + p.highlights * 0.25f * L0;
    c = c + p.global_advanced.x * 0.25f * L0 * L0;
    c = c + p.global_advanced.y * 0.25f * (1.0f - L0) * (1.0f - L0);
    c.r += p.temperature_offset * 0.08f + p.tint * 0.02f;
    c.b -= p.temperature_offset * 0.08f;

    c = color_balance_rgb(c);
    const float hdr = clampf(p.global_finish.w, 0.0f, 1.0f);
    const V3 n = vmax0(c);
    c = mix3(c, {n.r / (1.0f + n.r), n.g / (1.0f + n.g), n.b / (1.0f + n.b)}, hdr);
    c = scene_tone_map(c);

    V3 hsv = hsv_from_rgb(vmax0(c));
    // Lets values above 1 survive the HSV edits: a pixel at 1.8 may keep 1.8, while one below 1
    // cannot be lifted past 1.
    const float headroom = std::max(hsv.b, 1.0f);
    hsv.r = fract(hsv.r + p.hue_degrees / 360.0f + 1.0f);
    // The vibrance term is scaled by the missing saturation, so dull colours move more than vivid
    // ones.
    hsv.g = clampf(hsv.g + p.saturation_adjust + p.global_advanced.z * (1.0f - hsv.g), 0.0f, 1.0f);
    hsv.b = clampf(hsv.b + p.luminance_adjust, 0.0f, headroom);
    static constexpr float kCentres[8] = {0, 30, 60, 120, 180, 240, 270, 330};
    for (int band = 0; band < 8; ++band) {
      const Vec4& m = p.hsl_mixer[band];
      // Distance round the wheel in degrees: a hue of 350 is 10 from the band at 0 and gets a
      // weight of about 0.78. Bands reach 45 degrees, so neighbours overlap, and each sees the hue
      // left by the one before.
      const float d = std::abs(fract((hsv.r * 360.0f - kCentres[band]) / 360.0f + 0.5f) * 360.0f - 180.0f);
      const float w = clampf(1.0f - d / 45.0f, 0.0f, 1.0f);
      hsv.r = fract(hsv.r + m.x / 360.0f * w + 1.0f);
      hsv.g = clampf(hsv.g + m.y / 100.0f * w, 0.0f, 1.0f);
      hsv.b = clampf(hsv.b + m.z / 100.0f * w, 0.0f, headroom);
    }
    c = rgb_from_hsv(hsv);

    const float Lg = luma(c);
    const float balance = clampf(p.grading_balance.y / 100.0f, 0.0f, 1.0f);
    // Zero at a balance of 50, where shadows fade out from 0.20 to 0.60 and highlights fade in
    // from 0.40 to 0.90. Moving the balance shifts these limits in opposite directions.
    const float e = balance - 0.5f;
    const float shadow_w = 1.0f - smooth(0.20f + 0.20f * e, 0.60f + 0.20f * e, Lg);
    const float highlight_w = smooth(0.40f - 0.20f * e, 0.90f - 0.20f * e, Lg);
    const float midtone_w = std::max(1.0f - std::abs(Lg - 0.5f) / (0.25f + 0.50f * balance), 0.0f);
    const Vec4 &gs = p.grading_shadows, &gm = p.grading_midtones, &gh = p.grading_highlights;
    c = c + V3{gs.x, gs.y, gs.z} * shadow_w + V3{gm.x, gm.y, gm.z} * midtone_w + V3{gh.x, gh.y, gh.z} * highlight_w;
    // The w lanes are a uniform offset per channel: shadows.w goes to red, midtones.w to green and
    // highlights.w to blue.
    c = c + V3{gs.w, gm.w, gh.w};
    c = c + p.grading_balance.x * (Lg - 0.5f) * 0.08f;

    c = apply_curves(c);
    c = noise_and_sharpening(c, x, y);
    c = c + (c - L0) * (p.global_finish.y * 0.20f);

    const Vec4& vc = p.vignette_coordinates;
    // Positions are on the canvas, not in the preview image, so a cropped preview gets the
    // matching part of the vignette.
    const float u = vc.x + float(x) * vc.z, v = vc.y + float(y) * vc.w;
    const float horizontal = clampf(1.35f - p.vignette_roundness * 0.35f, 1.0f, 1.7f);
    const float radius = std::hypot((u - 0.5f) * horizontal, v - 0.5f);
    // The midpoint arrives in percent: 50 starts the ramp at 0.30 and 100 at 0.375.
    const float start = clampf(0.30f + (p.vignette_midpoint - 50.0f) * 0.0015f, 0.15f, 0.375f);
    const float ramp = mixf(0.15f, 0.75f, p.vignette_feather);
    float coverage = clampf((radius - start) / ramp, 0.0f, 1.0f);
    coverage *= coverage;
    // Protects highlights just when the vignette darkens, in styles 1 and 2. Style 1 keeps at
    // least a quarter of the protection even with the setting at 0.
    if (p.vignette_style != 3 && p.vignette > 0.0f) {
      const float protection = p.vignette_style == 1 ? 0.25f + 0.75f * p.vignette_highlights : p.vignette_highlights;
      coverage *= 1.0f - smooth(0.5f, 1.0f, luma(c)) * protection;
    }
    // Style 3 blends towards plain black, or white for a negative amount. The other styles
    // multiply, so colour ratios survive and a negative amount brightens.
    if (p.vignette_style == 3) {
      const float target = p.vignette < 0.0f ? 1.0f : 0.0f;
      c = mix3(c, {target, target, target}, coverage * std::abs(p.vignette));
    } else {
      c = c * (1.0f - coverage * p.vignette);
    }
    if (p.lens_vignette > 0.0f) c = c * std::pow(lens_falloff_mask(u, v, p.lens_vignette_midpoint), p.lens_vignette * 2.0f);
    if (std::abs(p.manual_lens_vignette) > 0.000001f) {
      // The mask is at most 1, so a positive amount darkens and a negative exponent brightens. The
      // profile vignette above runs for positive amounts alone.
      c = c * std::pow(lens_falloff_mask(u, v, p.manual_lens_vignette_midpoint), p.manual_lens_vignette * 2.0f);
    }

    // Turns a canvas position into a whole canvas pixel, held inside the canvas against rounding.
    // Origin 0.25, step 0.125, pixel 2 and size 8 give 4.
    const auto canvas = [](float origin, float step, int at, std::uint32_t size) {
      const float f = std::floor((origin + float(at) * step) * float(size));
      return std::min(static_cast<std::uint32_t>(std::max(f, 0.0f)), size - 1u);
    };
    const std::uint32_t cx = canvas(vc.x, vc.z, x, p.vignette_canvas_width);
    const std::uint32_t cy = canvas(vc.y, vc.w, y, p.vignette_canvas_height);
    if (p.global_finish.z != 0.0f) {
      // A fixed function of the canvas pixel, between -0.5 and 0.5, so the pattern stays the same
      // from one render to the next.
      const float noise = fract(std::sin(float(cx) * 12.9898f + float(cy) * 78.233f) * 43758.5453f) - 0.5f;
      c = c + noise * p.global_finish.z * 0.035f;
    }
    c = film_grain(c, cx, cy);
    const V3 o = vmax0(c);
    out[0] = o.r;
    out[1] = o.g;
    out[2] = o.b;
    // Alpha comes straight from the source.
    out[3] = s[3];
  }
};

}  // namespace

// Processes the smaller of pixel_count and the pixels actually in source, so a short buffer is not
// overrun. Output past that count stays at zero. The width must not be zero when there are pixels
// to process, because the pixel index is divided by it.
std::vector<float> preview_pass_cpu(const ZevirParams& params, const ZevirCurveParams& curve,
                                    std::span<const float> source) {
  std::vector<float> out(source.size());
  const Pass pass{params, curve, source};
  const std::size_t count = std::min<std::size_t>(params.pixel_count, source.size() / 4);
  for (std::size_t i = 0; i < count; ++i) pass.pixel(i, out.data() + i * 4);
  return out;
}

}  // namespace ambrisa::render

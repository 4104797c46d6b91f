/*
 * Shifts the hue, saturation and brightness of RGBA float pixels that lie near one sampled colour.
 * Settings that are out of range or shift nothing leave the buffer untouched. Otherwise the pixels
 * are handled in parallel and in place, since no pixel reads another. Each goes to HSV, gets a
 * weight for its nearness to the sample, is moved by that weight and returns to RGB; alpha is not
 * written.
 */
#include "ambrisa/render/point_color.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

constexpr float kEpsilon = 1.1920929e-7f;

bool in(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

bool valid(const PointColor& p) {
  // Non-finite fields fail as well, and the 0.001 minimum of range and variance keeps the
  // divisions in shift_pixel away from zero.
  return in(p.sample_hue, -180, 180) && in(p.sample_saturation, 0, 1) && in(p.sample_luminance, 0, 1) &&
         in(p.range, 0.001f, 1) && in(p.variance, 0.001f, 1) && in(p.hue, -180, 180) && in(p.saturation, -100, 100) &&
         in(p.luminance, -100, 100) &&
         (std::abs(p.hue) > kEpsilon || std::abs(p.saturation) > kEpsilon || std::abs(p.luminance) > kEpsilon);
}

void shift_pixel(float* px, const PointColor& p) {
  const float r = px[0], g = px[1], b = px[2];
  const float v = std::max(std::max({r, g, b}), 0.0f);
  const float m = std::max(std::min({r, g, b}), 0.0f);
  const float c = v - m;
  float h = 0, s = 0;
  if (c > kEpsilon) {
    float h6;
    if (std::abs(v - r) <= kEpsilon) {
      h6 = std::fmod((g - b) / c, 6.0f);
      if (h6 < 0) h6 += 6.0f;
    } else if (std::abs(v - g) <= kEpsilon) {
      h6 = (b - r) / c + 2.0f;
    } else {
      h6 = (r - g) / c + 4.0f;
    }
    h = std::fmod(h6 / 6.0f, 1.0f);
    if (h < 0) h += 1.0f;
    s = c / std::max(v, kEpsilon);
  }
  // Shortest way round the hue circle: hue 350 against a sample of -10 gives 540 mod 360 = 180, so
  // dh is 0.
  float d = std::fmod(h * 360.0f - p.sample_hue + 180.0f, 360.0f);
  if (d < 0) d += 360.0f;
  const float dh = std::abs(d - 180.0f);
  const float wh = kernels::clamp01(1.0f - dh / (p.range * 180.0f));
  const float ws = kernels::clamp01(1.0f - std::abs(s - p.sample_saturation) / p.variance);
  const float wv = kernels::clamp01(1.0f - std::abs(v - p.sample_luminance) / p.variance);
  // The three weights fall linearly from 1 at the sample, so a miss in one cancels the shift.
  const float w = (wh * ws) * wv;
  float h2 = std::fmod(p.hue / 360.0f * w + h, 1.0f);
  if (h2 < 0) h2 += 1.0f;
  const float s2 = kernels::clamp01(p.saturation / 100.0f * w + s);
  const float v2 = std::max(p.luminance / 100.0f * w + v, 0.0f);
  const float x = h2 * 6.0f;
  // A tiny negative h2 can round up to 1 above, making x equal to 6; the modulo brings that back
  // to sector 0.
  const unsigned sector = static_cast<unsigned>(std::floor(x)) % 6;
  const float f = x - std::trunc(x);
  const float pp = (1 - s2) * v2, q = (1 - s2 * f) * v2, t = (1 - s2 * (1 - f)) * v2;
  const float out[6][3] = {{v2, t, pp}, {q, v2, pp}, {pp, v2, t}, {pp, q, v2}, {t, pp, v2}, {v2, pp, q}};
  px[0] = out[sector][0], px[1] = out[sector][1], px[2] = out[sector][2];
}

}  // namespace

void apply_point_color(std::span<float> pixels, const PointColor& point) {
  if (!valid(point)) return;
  const std::size_t count = pixels.size() / 4;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i < range.end(); ++i) shift_pixel(&pixels[i * 4], point);
  });
}

}  // namespace ambrisa::render

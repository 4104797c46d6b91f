/*
 * Changes RGBA float pixels in place with a 3 x 3 edge-aware noise reduction, a sharpening based
 * on a cross-shaped blur, and a black-and-white mix weighted by hue. The first two read from a
 * copy of the buffer, so their rows can run in parallel without seeing new values, and they do
 * nothing if the buffer size does not match the dimensions. Alpha is left as it was throughout.
 */
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ambrisa/render/detail.hpp"
#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

using kernels::clamp01;
using kernels::ClampedImage;
using kernels::finite_or_zero;
using kernels::luminance;
using kernels::smoothstep;

bool sized(std::span<float> pixels, std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && pixels.size() == std::size_t{width} * height * 4;
}

// Rows run on several threads at once, so per_pixel may write only to its own pixel.
template <typename PerPixel>
void for_each_pixel(std::uint32_t width, std::uint32_t height, PerPixel per_pixel) {
  tbb::parallel_for(std::uint32_t{0}, height, [&](std::uint32_t y) {
    for (std::uint32_t x = 0; x < width; ++x) per_pixel(x, y);
  });
}

}  // namespace

void apply_strong_noise_reduction(std::span<float> pixels, std::uint32_t width, std::uint32_t height,
                                  const NoiseReduction& s) {
  if (!sized(pixels, width, height)) return;
  const std::vector<float> copy(pixels.begin(), pixels.end());
  const ClampedImage source{copy.data(), width, height};
  // Luminance smoothing never goes beyond half way to the local mean, and a contrast setting of
  // 100 halves that again.
  const float ls = 0.5f * clamp01(s.luminance / 100.0f);
  const float cf = 1.0f - 0.5f * std::min(std::max(s.luminance_contrast / 100.0f, 0.0f), 1.0f);
  // Colour 100 with smoothness 50 gives 0.82; smoothness 100 gives 1.23, which the clamp on k cuts
  // to a full replacement when a is 1.
  const float cs = 0.82f * std::min(std::max(s.color / 100.0f, 0.0f), 1.0f) * (s.color_smoothness / 100.0f + 0.5f);
  // A detail setting of 50 is neutral; 0 and 100 map to -1 and 1.
  const float dl = (s.luminance_detail - 50.0f) / 50.0f;
  const float dc = (s.color_detail - 50.0f) / 50.0f;
  for_each_pixel(width, height, [&](std::uint32_t x, std::uint32_t y) {
    const float* c = source.at(x, y);
    const float yc = luminance(c[0], c[1], c[2]);
    const float cb = c[2] - yc, cr = c[0] - yc;
    float total = 0, sum_y = 0, sum_cb = 0, sum_cr = 0;
    float y_min = yc, y_max = yc;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const float* n = source.at(std::int64_t{x} + dx, std::int64_t{y} + dy);
        const float yn = luminance(n[0], n[1], n[2]);
        // Neighbours count half as much as the centre and fade with the difference in luminance:
        // 0.1 gives 0.5 * exp(-2.4), about 0.045.
        const float w = std::exp(-24.0f * std::abs(yn - yc)) * (dx == 0 && dy == 0 ? 1.0f : 0.5f);
        total += w;
        sum_y += w * yn;
        sum_cb += w * (n[2] - yn);
        sum_cr += w * (n[0] - yn);
        if (yn < y_min) y_min = yn;
        if (yn > y_max) y_max = yn;
      }
    }
    // For finite pixels the centre makes total at least 1. The negated test also catches NaN, and
    // the pixel then keeps its input.
    if (!(total > kernels::kNoEffect)) return;
    const float ym = sum_y / total, cbm = sum_cb / total, crm = sum_cr / total;
    const float range = clamp01(2.2f * (y_max - y_min));
    const float dch = std::sqrt((cb - cbm) * (cb - cbm) + (cr - crm) * (cr - crm));
    // With colour detail above 50, chroma that stands out from the local mean is smoothed less;
    // below 50 it is smoothed more.
    const float a = std::clamp(1.0f - 0.5f * smoothstep(0.02f, 0.12f, dch) * dc, 0.5f, 1.5f);
    const float b = std::clamp(1.0f - 0.5f * range * dl, 0.5f, 1.5f);
    // Strong local contrast marks an edge: at a range of 1 only 5% of the luminance smoothing
    // remains.
    const float l = b * (1.0f - 0.95f * range) * ls * cf;
    const float k = clamp01(a * cs);
    const float y2 = yc * (1 - l) + ym * l;
    const float cb2 = cb * (1 - k) + cbm * k;
    const float cr2 = cr * (1 - k) + crm * k;
    float* out = &pixels[(std::size_t{y} * width + x) * 4];
    out[0] = finite_or_zero(y2 + cr2);
    out[2] = finite_or_zero(y2 + cb2);
    // Solves the luminance formula for green, so that the new chroma leaves the luminance at y2
    // unless a channel is cut off at zero.
    out[1] = finite_or_zero(y2 - (0.2126f * cr2 + 0.0722f * cb2) / 0.7152f);
  });
}

void apply_fallback_sharpening(std::span<float> pixels, std::uint32_t width, std::uint32_t height,
                               const Sharpening& s) {
  if (!sized(pixels, width, height) || !(s.amount > 0.0f)) return;
  const std::vector<float> copy(pixels.begin(), pixels.end());
  const ClampedImage source{copy.data(), width, height};
  // The blur mixes the crosses at the two whole distances around the radius. 1.4 takes 60% from
  // distance 1 and 40% from distance 2, while 0.5 mixes the pixel itself with distance 1.
  const float r = std::clamp(s.radius, 0.5f, 3.0f);
  const int r0 = static_cast<int>(std::floor(r));
  const int r1 = std::min(r0 + 1, 3);
  const float fr = r - std::trunc(r);
  const float u = clamp01(s.detail / 100.0f);
  const float m0 = clamp01(s.mask / 100.0f);
  const float gain = s.amount / 100.0f * 1.5f;
  // The detail threshold falls from 0.18 at detail 0 to 0.035 at detail 100, so finer differences
  // get through.
  const float v = 0.18f - 0.14500001f * u;
  const float width_detail = std::max((v + 0.12f) - v, kernels::kSmallestNormal);
  for_each_pixel(width, height, [&](std::uint32_t x, std::uint32_t y) {
    const float* c = source.at(x, y);
    auto cross = [&](int d, int channel) {
      return (source.at(std::int64_t{x} - d, y)[channel] + source.at(std::int64_t{x} + d, y)[channel] +
              source.at(x, std::int64_t{y} - d)[channel] + source.at(x, std::int64_t{y} + d)[channel]) /
             4.0f;
    };
    float blur[3];
    for (int k = 0; k < 3; ++k) {
      const float b0 = cross(r0, k);
      blur[k] = b0 + (cross(r1, k) - b0) * fr;
    }
    const float diff = std::abs(luminance(c[0], c[1], c[2]) - luminance(blur[0], blur[1], blur[2]));
    const float s1 = clamp01((diff - v) / width_detail);
    const float detail_term = s1 * s1 * (3.0f - 2.0f * s1);
    // The Scharr weights on one side add up to 16, so the division makes a straight step from 0 to
    // 1 measure 1.
    const float edge_term = smoothstep(0.02f, 0.65f, source.scharr(x, y) / 16.0f);
    // With m0 at 0 the mask is 1 everywhere; at 1, sharpening remains only where the detail or
    // edge term is above zero.
    const float mask = 1.0f - m0 * (1.0f - (u * detail_term + (1.0f - u) * edge_term));
    float* out = &pixels[(std::size_t{y} * width + x) * 4];
    for (int k = 0; k < 3; ++k) out[k] = finite_or_zero(c[k] + (c[k] - blur[k]) * gain * mask);
  });
}

void apply_black_white_mix(std::span<float> pixels, const std::array<float, 8>& channels) {
  static constexpr float kCentres[8] = {0, 30, 60, 120, 180, 240, 270, 330};
  const bool all_zero = std::all_of(channels.begin(), channels.end(), [](float c) { return c == 0.0f; });
  for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    float* p = &pixels[i];
    const float hue = kernels::hue_of(p[0], p[1], p[2]) * 360.0f;
    float offset = 0, weights = 0;
    for (int k = 0; k < 8; ++k) {
      float m = std::fmod(hue - kCentres[k] + 180.0f, 360.0f);
      if (m < 0.0f) m += 360.0f;
      // Centres are at most 60 degrees apart and each reaches 45, so a finite hue gets weight from
      // at least one. The shares are summed, not averaged: hue 15 takes two thirds from both 0 and
      // 30.
      const float w = clamp01(1.0f - std::abs(m - 180.0f) / 45.0f);
      weights += w;
      offset += channels[k] / 100.0f * w;
    }
    if (all_zero && !(weights > 0.0f)) continue;
    const float grey = std::max(luminance(p[0], p[1], p[2]) + 0.35f * offset, 0.0f);
    p[0] = p[1] = p[2] = grey;
  }
}

}  // namespace ambrisa::render

/*
 * Raises or lowers local contrast at several scales with an edge-aware wavelet split. Each scale
 * blurs the previous result with a 5 x 5 kernel whose taps lie twice as far apart as before. What
 * the blur removes is the detail, which is adjusted and added to a running sum. The sum is finally
 * put back on the last blurred image, so amounts of zero would give back the input up to rounding.
 */
#include "ambrisa/render/contrast_equalizer.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ambrisa::render {
namespace {

constexpr float kEpsilon = 1.1920929e-7f;
constexpr float kTaps[5] = {1, 4, 6, 4, 1};

float luma(const float* c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

// Soft threshold: values within t of zero vanish and the others move t towards zero, so there is
// no jump at the limit. With t = 0.2, 0.5 becomes 0.3.
float soft(float v, float t) { return v > t ? v - t : (v < -t ? v + t : 0.0f); }

}  // namespace

bool contrast_equalizer_is_identity(const editing::ZevirContrastEqualizer& p) {
  const auto small = [](float v) { return std::abs(v) <= kEpsilon; };
  return std::all_of(p.luma_scales.begin(), p.luma_scales.end(), small) &&
         std::all_of(p.chroma_scales.begin(), p.chroma_scales.end(), small);
}

void apply_contrast_equalizer_cpu(std::span<float> pixels, std::uint32_t width, std::uint32_t height,
                                  const editing::ZevirContrastEqualizer& p) {
  if (!validate_contrast_equalizer(p) || contrast_equalizer_is_identity(p)) return;
  const std::size_t count = std::size_t{width} * height;
  const float t = p.edge_threshold;
  // Factor 1 / (2 t^2) of a Gaussian, so t must not be zero; t = 0.1 gives 50.
  const float edge_scale = 1.0f / ((t + t) * t);
  const float tau = t * 0.25f;
  // A scale reads only current and writes only next, so no pixel sees a neighbour already blurred
  // at the same scale.
  std::vector<float> current(pixels.begin(), pixels.end()), next(pixels.size());
  std::vector<float> accum(count * 3, 0.0f);
  for (int scale = 0; scale < p.max_scale; ++scale) {
    // Scale 3 puts the taps 8 pixels apart, reaching 16 pixels to each side; taps beyond the
    // border repeat the edge pixel.
    const int spacing = 1 << scale;
    const float luma_amount = p.luma_scales[scale], chroma_amount = p.chroma_scales[scale];
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::size_t index = std::size_t{y} * width + x;
        const float* c = &current[index * 4];
        const float lc = luma(c);
        const float cc[3] = {c[0] - lc, c[1] - lc, c[2] - lc};
        float sum[3] = {0, 0, 0}, weights = 0;
        for (int ky = 0; ky < 5; ++ky) {
          const int sy = std::clamp(int(y) + (ky - 2) * spacing, 0, int(height) - 1);
          for (int kx = 0; kx < 5; ++kx) {
            const int sx = std::clamp(int(x) + (kx - 2) * spacing, 0, int(width) - 1);
            const float* s = &current[(std::size_t(sy) * width + std::size_t(sx)) * 4];
            const float ls = luma(s);
            float distance = 0;
            for (int k = 0; k < 3; ++k) {
              const float d = cc[k] - (s[k] - ls);
              distance += d * d;
            }
            const float dl = lc - ls;
            const float w = kTaps[kx] * kTaps[ky] * std::exp(-edge_scale * (dl * dl + distance));
            for (int k = 0; k < 3; ++k) sum[k] += w * s[k];
            weights += w;
          }
        }
        float coarse[3], detail[3];
        for (int k = 0; k < 3; ++k) {
          // For finite pixels the centre tap alone weighs 6 * 6 = 36, far above this floor.
          coarse[k] = sum[k] / std::max(weights, 0.000001f);
          detail[k] = c[k] - coarse[k];
        }
        const float ld = luma(detail);
        for (int k = 0; k < 3; ++k) {
          // The luma part of the detail is added alike to the three channels, and what remains in
          // a channel counts as its chroma. The full detail stays in, so the amounts only add to
          // it or take from it.
          const float adjustment = detail[k] + luma_amount * soft(ld, tau) + chroma_amount * soft(detail[k] - ld, tau);
          accum[index * 3 + k] += adjustment;
          next[index * 4 + k] = coarse[k];
        }
        next[index * 4 + 3] = c[3];
      }
    }
    std::swap(current, next);
  }
  for (std::size_t i = 0; i < count; ++i) {
    for (int k = 0; k < 3; ++k) pixels[i * 4 + k] = accum[i * 3 + k] + current[i * 4 + k];
    pixels[i * 4 + 3] = current[i * 4 + 3];
  }
}

}  // namespace ambrisa::render

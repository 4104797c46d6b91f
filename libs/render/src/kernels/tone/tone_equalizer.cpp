// The tone equalizer on the CPU: the same steps as the GPU passes, with the
// box means done as running sums in double (so a large radius costs no more
// than a small one) over the same taps: 2 radius + 1 adjacent pixels, the
// edge pixel repeated beyond the border.

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ambrisa/render/tone_equalizer.hpp"
#include "ambrisa/editing/operation_checks.hpp"
#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

// Four values blurred together: first the guide, mask, guide squared and guide times mask, later
// the two line coefficients.
struct Plane4 {
  float v[4];
};

// The floor keeps log2 finite for black pixels.
float tone_luminance(const float* rgb) { return std::max(kernels::luminance(rgb[0], rgb[1], rgb[2]), 0.000001f); }

// Box mean of one line of `count` elements at `stride` apart, in place.
void box_line(Plane4* line, std::size_t count, std::size_t stride, int radius, std::vector<double>& prefix,
              std::vector<Plane4>& copy) {
  copy.resize(count);
  for (std::size_t i = 0; i < count; ++i) copy[i] = line[i * stride];
  const std::size_t padded = count + 2 * std::size_t(radius);
  prefix.assign((padded + 1) * 4, 0.0);
  // Entry i + 1 holds the sum of the first i + 1 padded elements. With count 3 and radius 1 the
  // padded line is 0, 0, 1, 2, 2, so element 0 becomes (v0 + v0 + v1) / 3.
  for (std::size_t i = 0; i < padded; ++i) {
    const std::ptrdiff_t source = std::clamp<std::ptrdiff_t>(std::ptrdiff_t(i) - radius, 0, std::ptrdiff_t(count) - 1);
    for (int k = 0; k < 4; ++k) prefix[(i + 1) * 4 + k] = prefix[i * 4 + k] + copy[source].v[k];
  }
  const double taps = 2.0 * radius + 1.0;
  for (std::size_t i = 0; i < count; ++i) {
    for (int k = 0; k < 4; ++k) {
      line[i * stride].v[k] = static_cast<float>((prefix[(i + 2 * radius + 1) * 4 + k] - prefix[i * 4 + k]) / taps);
    }
  }
}

void box_blur(std::vector<Plane4>& plane, std::uint32_t width, std::uint32_t height, int radius) {
  tbb::parallel_for(std::uint32_t{0}, height, [&](std::uint32_t y) {
    std::vector<double> prefix;
    std::vector<Plane4> copy;
    box_line(plane.data() + std::size_t(y) * width, width, 1, radius, prefix, copy);
  });
  // Columns read the finished row means, so the row loop has to end first. Each task writes only
  // its own line and owns its scratch buffers.
  tbb::parallel_for(std::uint32_t{0}, width, [&](std::uint32_t x) {
    std::vector<double> prefix;
    std::vector<Plane4> copy;
    box_line(plane.data() + x, height, width, radius, prefix, copy);
  });
}

// Bands 0 to 8 stand for -8 to 0 EV, and 9 to 12 for 1 to 4 EV. Absent highlight bands read as 0.
float band(const ToneEqualizer& p, int k) {
  if (k <= 8) return p.bands[k];
  return p.highlight_bands ? (*p.highlight_bands)[k - 9] : 0.0f;
}

}  // namespace

bool validate_tone_equalizer(const ToneEqualizer& p) {
  return editing::validate_tone_equalizer(
      {p.bands, p.highlight_bands, p.mask_blur_radius, p.mask_contrast, p.exposure_compensation});
}

bool tone_equalizer_is_identity(const ToneEqualizer& p) {
  auto small = [](float v) { return std::abs(v) <= kernels::kNoEffect; };
  return std::all_of(p.bands.begin(), p.bands.end(), small) &&
         (!p.highlight_bands || std::all_of(p.highlight_bands->begin(), p.highlight_bands->end(), small));
}

// An edge-preserving mask: each window fits mask = a * luminance + b, the coefficients are
// blurred, and the pixel's own luminance goes through the blurred line. The mask then picks the
// gain.
void apply_tone_equalizer_cpu(std::span<float> pixels, std::uint32_t width, std::uint32_t height,
                              const ToneEqualizer& p) {
  const std::size_t count = std::size_t(width) * height;
  if (count == 0 || pixels.size() < count * 4) return;
  const float max_ev = p.highlight_bands ? 4.0f : 0.0f;
  const int radius = static_cast<int>(p.mask_blur_radius);
  std::vector<Plane4> plane(count);
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    const float g = tone_luminance(&pixels[i * 4]);
    const float m = std::clamp(std::log2(g), -8.0f, max_ev);
    plane[i] = {{g, m, g * g, g * m}};
  });
  box_blur(plane, width, height, radius);
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    const Plane4 mean = plane[i];
    const float variance = std::max(mean.v[2] - mean.v[0] * mean.v[0], 0.0f);
    const float covariance = mean.v[3] - mean.v[0] * mean.v[1];
    // The small constant keeps the division defined in flat areas, where a falls toward 0 and the
    // mask becomes the local mean.
    const float a = covariance / (variance + 0.0001f);
    plane[i] = {{a, mean.v[1] - a * mean.v[0], 0.0f, 1.0f}};
  });
  box_blur(plane, width, height, radius);
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    float* s = &pixels[i * 4];
    const float g = tone_luminance(s);
    const float smoothed = std::exp2(std::clamp(plane[i].v[0] * g + plane[i].v[1], -8.0f, max_ev));
    // Contrast stretches the mask about 0.1845: with contrast 1 and no compensation, 0.3 becomes
    // 0.1845 + 0.1155 * 2 = 0.4155.
    const float mask = std::max(
        0.1845f + (smoothed * std::exp2(p.exposure_compensation) - 0.1845f) * (1.0f + p.mask_contrast), 0.000001f);
    const float e = std::clamp(std::log2(mask), -8.0f, max_ev);
    float correction = 0.0f;
    // Up to 0 EV the correction is a Gaussian-weighted mean of the nine lower bands, normalised by
    // the weight sum.
    if (e <= 0.0f || max_ev <= 0.0f) {
      const float position = std::clamp(e + 8.0f, 0.0f, 8.0f);
      float total = 0.0f, weighted = 0.0f;
      for (int k = 0; k <= 8; ++k) {
        const float w = std::exp(-(position - float(k)) * (position - float(k)) / 4.0f);
        total += w;
        weighted += band(p, k) * w;
      }
      correction = total > 0.000001f ? weighted / total : 0.0f;
    } else {
      const float q = std::clamp(e, 0.0f, 4.0f);
      // Capping at 3 keeps the right-hand band within 12 when q is 4; f is then 1 and selects it
      // fully. At 1.5 EV the result lies halfway between bands 9 and 10.
      const float lower = std::min(std::floor(q), 3.0f);
      const float f = std::clamp(q - lower, 0.0f, 1.0f);
      const float left = band(p, 8 + int(lower)), right = band(p, 9 + int(lower));
      correction = left + (right - left) * f * f * (3.0f - 2.0f * f);
    }
    // The limits are -6 and +8 EV.
    const float gain = std::clamp(std::exp2(correction), 0.015625f, 256.0f);
    for (int c = 0; c < 3; ++c) s[c] = std::max(s[c] * gain, 0.0f);
  });
}

}  // namespace ambrisa::render

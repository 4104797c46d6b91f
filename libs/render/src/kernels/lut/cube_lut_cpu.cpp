/*
 * Applies a 3D LUT to four-float pixels on the CPU. Each pixel is scaled into range, sRGB-encoded,
 * passed through the optional shaper and the lattice, decoded, scaled back and mixed with the
 * original by strength. apply_cube_lut_cpu checks the LUT once up front because the sampler itself
 * does no checking.
 */
#include <cmath>

#include "ambrisa/render/cube_lut.hpp"
#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

using kernels::clamp01;

float channel(const Rgb& c, int i) { return i == 0 ? c.r : i == 1 ? c.g : c.b; }

float encode(float value) { return clamp01(kernels::srgb_from_linear(std::max(value, 0.0f))); }

}  // namespace

// Interpolation needs two neighbouring nodes per axis; with fewer, the unsigned count - 2 and n -
// 2 in sample_cube_lut would wrap and index out of bounds.
bool cube_lut_usable(const CubeLut& lut) {
  if (lut.size < 2) return false;
  const std::uint64_t n = lut.size;
  if (lut.table.size() != n * n * n) return false;
  return !lut.shaper || lut.shaper->entries.size() >= 2;
}

Rgb sample_cube_lut(const CubeLut& lut, Rgb e) {
  float in[3] = {e.r, e.g, e.b};
  if (lut.shaper) {
    const auto& shaper = *lut.shaper;
    const std::uint32_t count = static_cast<std::uint32_t>(shaper.entries.size());
    for (int c = 0; c < 3; ++c) {
      const float t = clamp01((in[c] - shaper.domain_min[c]) / (shaper.domain_max[c] - shaper.domain_min[c]));
      const float p = t * static_cast<float>(count - 1);
      // Capping at count - 2 keeps lower + 1 valid. With 4 entries and t = 1, p = 3 becomes lower
      // 2 with f = 1, which yields the last entry exactly.
      const std::uint32_t lower = std::min(static_cast<std::uint32_t>(std::floor(p)), count - 2);
      const float f = clamp01(p - static_cast<float>(lower));
      const float a = channel(shaper.entries[lower], c), b = channel(shaper.entries[lower + 1], c);
      in[c] = a + (b - a) * f;
    }
  }
  const std::uint32_t n = lut.size;
  std::uint32_t l[3];
  float f[3];
  for (int c = 0; c < 3; ++c) {
    const float t = clamp01((in[c] - lut.domain_min[c]) / (lut.domain_max[c] - lut.domain_min[c]));
    const float p = t * static_cast<float>(n - 1);
    l[c] = std::min(static_cast<std::uint32_t>(std::floor(p)), n - 2);
    f[c] = clamp01(p - static_cast<float>(l[c]));
  }
  auto at = [&](std::uint32_t r, std::uint32_t g, std::uint32_t b) -> const Rgb& {
    // Red varies fastest, then green, then blue: for n = 2, node (1, 0, 1) is at (1 * 2 + 0) * 2 +
    // 1 = 5.
    return lut.table[(static_cast<std::size_t>(b) * n + g) * n + r];
  };
  auto mix = [](const Rgb& a, const Rgb& b, float t) {
    return Rgb{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
  };
  // The eight corners collapse along red, then green, then blue.
  const Rgb c00 = mix(at(l[0], l[1], l[2]), at(l[0] + 1, l[1], l[2]), f[0]);
  const Rgb c10 = mix(at(l[0], l[1] + 1, l[2]), at(l[0] + 1, l[1] + 1, l[2]), f[0]);
  const Rgb c01 = mix(at(l[0], l[1], l[2] + 1), at(l[0] + 1, l[1], l[2] + 1), f[0]);
  const Rgb c11 = mix(at(l[0], l[1] + 1, l[2] + 1), at(l[0] + 1, l[1] + 1, l[2] + 1), f[0]);
  return mix(mix(c00, c10, f[1]), mix(c01, c11, f[1]), f[2]);
}

bool apply_cube_lut_cpu(std::span<float> pixels, const CubeLut& lut, float strength) {
  if (!cube_lut_usable(lut)) return false;
  const float s = std::isnan(strength) ? 0.0f : clamp01(strength);
  // Zero or NaN strength still reports success, since the LUT is usable and the pixels are simply
  // kept.
  if (s == 0.0f) return true;
  // The fourth float of each pixel is left as is, and an incomplete trailing pixel is skipped.
  for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    float* p = &pixels[i];
    // Dividing by the largest channel brings bright pixels into the LUT's range without changing
    // their ratios: {2, 1, 0.5} is looked up as {1, 0.5, 0.25} and multiplied by 2 afterwards.
    // Pixels within range get a headroom of 1.
    const float headroom = std::max({p[0], p[1], p[2], 1.0f});
    const Rgb m = sample_cube_lut(lut, {encode(p[0] / headroom), encode(p[1] / headroom), encode(p[2] / headroom)});
    const float mapped[3] = {m.r, m.g, m.b};
    for (int c = 0; c < 3; ++c) {
      const float decoded = kernels::linear_from_srgb(clamp01(mapped[c])) * headroom;
      p[c] = p[c] + (decoded - p[c]) * s;
    }
  }
  return true;
}

}  // namespace ambrisa::render

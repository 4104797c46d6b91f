/*
 * Recovers clipped highlights by pulling each bright pixel's colours toward its largest channel,
 * the more so the closer that channel is to the clip level.
 */
#include "ambrisa/render/highlight_reconstruction.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/color_math.hpp"

namespace ambrisa::render {

void reconstruct_highlights(std::span<float> pixels, float strength) {
  if (!std::isfinite(strength)) return;
  strength = std::clamp(strength, 0.0f, 1.0f);
  if (strength <= kernels::kNoEffect) return;
  for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    float* p = &pixels[i];
    const float m = std::max({p[0], p[1], p[2]});
    if (!std::isfinite(m) || m < highlight_knee) continue;
    // At w = 0.5 the pixel (1.0, 0.8, 0.6) becomes (1.0, 0.9, 0.8).
    const float w = strength * kernels::smoothstep(highlight_knee, highlight_clip_level, m);
    for (int c = 0; c < 3; ++c) p[c] = kernels::finite_or_zero(p[c] + (m - p[c]) * w);
  }
}

}  // namespace ambrisa::render

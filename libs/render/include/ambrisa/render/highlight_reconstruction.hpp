#pragma once
// Clipped highlights rebuilt on the working image: where a pixel's brightest
// channel nears the clip level, its other channels are drawn toward it, so a
// blown highlight turns white instead of keeping the colour cast of the
// channels that clipped first.
#include <span>

namespace ambrisa::render {

inline constexpr float highlight_clip_level = 1.0f;
inline constexpr float highlight_knee = 0.95f;

// Linear RGBA pixels in place; the strength is clamped to 0..1 and at most
// 2^-23 does nothing. Each channel c below the pixel's brightest m moves to
// c + (m - c) w with w = strength x smoothstep(0.95, 1, m); alpha stays.
void reconstruct_highlights(std::span<float> pixels, float strength);

}  // namespace ambrisa::render

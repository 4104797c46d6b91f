#version 450
// Tone equalizer, step 1: per pixel (g, log2 g, g^2, g log2 g) for the guided filter.
#include "tone_equalizer.glsl"

void main() {
  uint index;
  if (!tone_index(index)) return;
  float g = tone_luminance(tone_input0[index].rgb);
  float m = clamp(log2(g), -8.0, tone_params.max_ev);
  tone_output[index] = vec4(g, m, g * g, g * m);
}

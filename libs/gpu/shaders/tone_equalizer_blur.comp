#version 450
// Tone equalizer box mean along one axis: 2 radius + 1 adjacent taps, taps
// beyond an edge repeat the edge pixel, so the divisor is always 2 radius + 1.
#include "tone_equalizer.glsl"

void main() {
  uint index;
  if (!tone_index(index)) return;
  int width = int(tone_params.width);
  int x = int(index % tone_params.width), y = int(index / tone_params.width);
  int r = int(min(tone_params.radius, 64u));
  bool vertical = tone_params.direction == 1u;
  int limit = vertical ? int(tone_params.height) - 1 : width - 1;
  int at = vertical ? y : x;
  vec4 sum = vec4(0.0);
  for (int d = -r; d <= r; ++d) {
    int c = clamp(at + d, 0, limit);
    sum += tone_input0[vertical ? c * width + x : y * width + c];
  }
  tone_output[index] = sum / float(2 * r + 1);
}

#version 450
// Tone equalizer guided-filter coefficients from the blurred planes.
#include "tone_equalizer.glsl"

void main() {
  uint index;
  if (!tone_index(index)) return;
  vec4 mean = tone_input0[index];
  float variance = max(mean.z - mean.x * mean.x, 0.0);
  float covariance = mean.w - mean.x * mean.y;
  float a = covariance / (variance + 0.0001);
  float b = mean.y - a * mean.x;
  tone_output[index] = vec4(a, b, 0.0, 1.0);
}

#version 450
// Adds the last coarse image to the accumulated details: with every amount
// at zero the sum is the source again.
#include "contrast_equalizer.glsl"

void main() {
  uint index;
  if (!contrast_index(index)) return;
  vec4 coarse = contrast_current[index];
  contrast_accum[index] = vec4(contrast_accum[index].rgb + coarse.rgb, coarse.a);
}

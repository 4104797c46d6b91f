#version 450
// One iteration of edge-aware sharpening: the centre moves away from the
// mean of its eight neighbours weighted by luminance similarity.
#include "post_process.glsl"

void main() {
  uint index;
  if (!post_index(index)) return;
  int x = int(index % post_params.width), y = int(index / post_params.width);
  vec4 c = post_input[index];
  float lc = post_luminance(c.rgb);
  float threshold = max(post_params.scalars.z, 0.0001);
  vec3 sum = vec3(0.0);
  float weights = 0.0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      vec4 s = post_pixel_at(x + dx, y + dy);
      float e = abs(post_luminance(s.rgb) - lc) / threshold;
      float w = exp(-(e * e));
      sum += w * s.rgb;
      weights += w;
    }
  }
  if (weights <= 0.000001) {
    post_output[index] = c;
    return;
  }
  vec3 detail = c.rgb - sum / weights;
  float sharpness = post_params.scalars.y;
  float amount = sharpness >= 0.0 ? sharpness * min(post_params.scalars.x, 8.0) * 0.35 : abs(sharpness) * -0.35;
  post_output[index] = vec4(max(c.rgb + detail * amount, vec3(0.0)), c.a);
}

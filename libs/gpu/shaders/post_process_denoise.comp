#version 450
// One pass of a 3 x 3 filter weighted by luminance similarity and by the
// noise the camera's profile expects at each sample's signal level.
#include "post_process.glsl"

void main() {
  uint index;
  if (!post_index(index)) return;
  int x = int(index % post_params.width), y = int(index / post_params.width);
  vec4 c = post_input[index];
  float lc = post_luminance(c.rgb);
  float threshold = max(post_params.scalars.z, 0.0001);
  vec3 sums = vec3(0.0), weights = vec3(0.0);
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      vec4 s = post_pixel_at(x + dx, y + dy);
      float ls = post_luminance(s.rgb);
      float edge = abs(ls - lc);
      float e = edge / threshold;
      float edge_weight = exp(-(e * e));
      float shadow_boost = 1.0 + post_params.scalars.y * clamp(1.0 - ls, 0.0, 1.0);
      for (int k = 0; k < 3; ++k) {
        float signal = max(s[k], 0.0);
        float variance = max(post_params.noise_a[k] * signal + post_params.noise_b[k], 0.0) * shadow_boost;
        float w = edge_weight * (variance / (variance + edge * edge + 0.000001));
        weights[k] += w;
        sums[k] += w * s[k];
      }
    }
  }
  vec3 result = c.rgb;
  for (int k = 0; k < 3; ++k) {
    if (weights[k] > 0.000001) result[k] = c[k] + (sums[k] / weights[k] - c[k]) * post_params.scalars.x;
  }
  post_output[index] = vec4(result, c.a);
}

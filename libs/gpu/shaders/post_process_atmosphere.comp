#version 450
// Fog, glow, warmth, depth and light rays under a mask (value in x of the
// auxiliary buffer). Channels already at or above white are left alone.
#include "post_process.glsl"

float protect(float before, float value) {
  if (before >= 1.0) return before;
  if (value <= 0.92) return max(value, 0.0);
  return min(0.92 + (value - 0.92) / (1.0 + (value - 0.92) * 4.0), 0.9995);
}

void main() {
  uint index;
  if (!post_index(index)) return;
  vec4 c = post_input[index];
  float mask = clamp(post_aux[index].x, 0.0, 1.0);
  if (mask <= 0.000001) {
    post_output[index] = c;
    return;
  }
  float fw = float(post_params.width), fh = float(post_params.height);
  float x = float(index % post_params.width) + 0.5, y = float(index / post_params.width) + 0.5;
  float dx = x / fw - 0.5, dy = y / fh - 0.5;
  float radial = clamp(1.0 - sqrt(dx * dx + dy * dy) * 1.65, 0.0, 1.0);
  vec4 k = post_params.scalars / 100.0;  // fog, glow, warmth, depth
  float l = post_luminance(c.rgb);
  float fog_weight = k.x * (0.35 + 0.65 * (1.0 - l)) * (0.65 + 0.35 * radial);
  float halo = k.y * l * l * (0.35 + 0.65 * radial);
  float depth_weight = 1.0 + k.w * (radial - 0.5) * 0.25;

  float amount = post_params.noise_a.x / 100.0;
  float len = clamp(post_params.noise_a.y / 100.0, 0.0, 1.0);
  vec2 origin = vec2(post_params.noise_a.z * fw, post_params.noise_a.w * fh);
  vec2 v = origin - vec2(x, y);
  float dist = length(v);
  float extent = max(fw, fh) * len;
  vec3 rays = vec3(0.0);
  if (amount > 0.0 && dist > 0.0001 && extent > 0.0) {
    float reach = min(1.0, extent / dist);
    for (int n = 1; n <= 12; ++n) {
      vec2 at = roundEven(vec2(x, y) + v * (reach * float(n) / 12.0));
      vec4 s = post_pixel_at(int(at.x), int(at.y));
      float highlight = smoothstep(0.62, 0.98, post_luminance(s.rgb));
      rays += s.rgb * highlight * (1.0 - float(n) / 12.0 * 0.55) / 12.0;
    }
    float angle = atan(y - origin.y, x - origin.x);
    rays *= 0.12 + 0.88 * pow(abs(cos(6.0 * angle)), 12.0);
  }
  vec3 value = (c.rgb * (1.0 + halo * 0.18) + fog_weight * 0.22) * depth_weight + halo * 0.12 + rays * amount * 0.7;
  value.r += k.z * 0.045;
  value.b -= k.z * 0.035;
  vec3 candidate = vec3(protect(c.r, value.r), protect(c.g, value.g), protect(c.b, value.b));
  post_output[index] = vec4(c.rgb + (candidate - c.rgb) * mask, c.a);
}

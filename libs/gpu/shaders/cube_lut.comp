#version 450
// A 3D colour lookup table, with an optional 1D shaper in front of it, applied
// to linear RGBA pixels. Each pixel is scaled by its brightest channel (at
// least 1) into the table's display-referred range, encoded to sRGB, looked up,
// decoded and scaled back, so values above 1 keep their ratios.
#include "pixel_index.glsl"

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer LutInput { vec4 lut_input[]; };
layout(std430, set = 0, binding = 1) writeonly buffer LutOutput { vec4 lut_output[]; };
layout(std140, set = 0, binding = 2) uniform LutPassParams {
  uint width;
  uint height;
  uint pixel_count;
  uint size;
  vec4 domain_min;
  vec4 domain_max;
  float strength;
  uint shaper_size;
  uint _padding_0;
  uint _padding_1;
  vec4 shaper_domain_min;
  vec4 shaper_domain_max;
} lut_params;
layout(std430, set = 0, binding = 3) readonly buffer LutTable { vec4 lut_table[]; };

float encode_srgb(float value) {
  float v = max(value, 0.0);
  float e = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1.0 / 2.4) - 0.055;
  return clamp(e, 0.0, 1.0);
}

float decode_srgb(float value) {
  float v = clamp(value, 0.0, 1.0);
  return v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4);
}

vec3 lattice(uint r, uint g, uint b) {
  uint n = lut_params.size;
  return lut_table[b * n * n + g * n + r].rgb;
}

vec3 apply_shaper(vec3 e) {
  uint count = lut_params.shaper_size;
  uint base = lut_params.size * lut_params.size * lut_params.size;
  vec3 t = clamp((e - lut_params.shaper_domain_min.rgb) /
                     (lut_params.shaper_domain_max.rgb - lut_params.shaper_domain_min.rgb),
                 0.0, 1.0);
  vec3 result;
  for (int c = 0; c < 3; ++c) {
    float p = t[c] * float(count - 1u);
    uint lower = min(uint(floor(p)), count - 2u);
    float f = clamp(p - float(lower), 0.0, 1.0);
    result[c] = mix(lut_table[base + lower][c], lut_table[base + lower + 1u][c], f);
  }
  return result;
}

vec3 apply_lattice(vec3 e) {
  uint n = lut_params.size;
  vec3 t = clamp((e - lut_params.domain_min.rgb) / (lut_params.domain_max.rgb - lut_params.domain_min.rgb),
                 0.0, 1.0);
  vec3 p = t * float(n - 1u);
  uvec3 l = min(uvec3(floor(p)), uvec3(n - 2u));
  vec3 f = clamp(p - vec3(l), 0.0, 1.0);
  vec3 c00 = mix(lattice(l.r, l.g, l.b), lattice(l.r + 1u, l.g, l.b), f.r);
  vec3 c10 = mix(lattice(l.r, l.g + 1u, l.b), lattice(l.r + 1u, l.g + 1u, l.b), f.r);
  vec3 c01 = mix(lattice(l.r, l.g, l.b + 1u), lattice(l.r + 1u, l.g, l.b + 1u), f.r);
  vec3 c11 = mix(lattice(l.r, l.g + 1u, l.b + 1u), lattice(l.r + 1u, l.g + 1u, l.b + 1u), f.r);
  vec3 c0 = mix(c00, c10, f.g);
  vec3 c1 = mix(c01, c11, f.g);
  return mix(c0, c1, f.b);
}

void main() {
  uint index = pixel_index();
  if (index >= lut_params.pixel_count) return;
  vec4 s = lut_input[index];
  float headroom = max(max(s.r, s.g), max(s.b, 1.0));
  vec3 e = vec3(encode_srgb(s.r / headroom), encode_srgb(s.g / headroom), encode_srgb(s.b / headroom));
  if (lut_params.shaper_size > 0u) e = apply_shaper(e);
  vec3 m = apply_lattice(e);
  vec3 decoded = vec3(decode_srgb(m.r), decode_srgb(m.g), decode_srgb(m.b)) * headroom;
  lut_output[index] = vec4(mix(s.rgb, decoded, lut_params.strength), s.a);
}

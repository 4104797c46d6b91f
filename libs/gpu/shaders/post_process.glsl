// Shared by the three post-process entry points: the bindings, the
// parameters, and the clamped neighbour read.
#include "pixel_index.glsl"

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer PostInput { vec4 post_input[]; };
// The atmosphere's mask (value in x); the other entry points bind the input again.
layout(std430, set = 0, binding = 1) readonly buffer PostAux { vec4 post_aux[]; };
layout(std430, set = 0, binding = 2) buffer PostOutput { vec4 post_output[]; };
layout(std140, set = 0, binding = 3) uniform PostParams {
  uint width;
  uint height;
  uvec2 _padding;
  vec4 scalars;
  vec4 noise_a;
  vec4 noise_b;
} post_params;

float post_luminance(vec3 rgb) { return dot(rgb, vec3(0.2126, 0.7152, 0.0722)); }

vec4 post_pixel_at(int x, int y) {
  int cx = clamp(x, 0, int(post_params.width) - 1);
  int cy = clamp(y, 0, int(post_params.height) - 1);
  return post_input[uint(cy) * post_params.width + uint(cx)];
}

bool post_index(out uint index) {
  index = pixel_index();
  return index < post_params.width * post_params.height;
}

#version 450
// Composites one layer raster onto the base within the rectangle the scaled
// layer can reach; nearest-neighbour sampling, colour floored at 0.
#include "pixel_index.glsl"
#include "draw_blend.glsl"

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer DrawBase { vec4 draw_base[]; };
layout(std430, set = 0, binding = 1) readonly buffer DrawLayer { vec4 draw_layer[]; };
layout(std430, set = 0, binding = 2) buffer DrawOutput { vec4 draw_output[]; };
layout(std140, set = 0, binding = 3) uniform DrawLayerParams {
  uint width;
  uint height;
  uint layer_width;
  uint layer_height;
  vec4 transform;
  uint blend_mode;
  uvec3 _padding;
  uvec4 rect;
} draw_params;

void main() {
  uint i = pixel_index();
  if (i >= draw_params.rect.z * draw_params.rect.w) return;
  uint x = draw_params.rect.x + i % draw_params.rect.z;
  uint y = draw_params.rect.y + i / draw_params.rect.z;
  uint index = y * draw_params.width + x;
  vec4 base = draw_base[index];
  float scale = max(draw_params.transform.z, 0.000001);
  float sx = floor((float(x) - draw_params.transform.x) / scale);
  float sy = floor((float(y) - draw_params.transform.y) / scale);
  if (sx < 0.0 || sy < 0.0 || sx >= float(draw_params.layer_width) || sy >= float(draw_params.layer_height)) {
    draw_output[index] = base;
    return;
  }
  vec4 source = draw_layer[uint(sy) * draw_params.layer_width + uint(sx)];
  float alpha = clamp(source.a * draw_params.transform.w, 0.0, 1.0);
  if (alpha <= 0.000001) {
    draw_output[index] = base;
    return;
  }
  vec3 mixed = max(vec3(draw_blend(draw_params.blend_mode, base.r, source.r),
                        draw_blend(draw_params.blend_mode, base.g, source.g),
                        draw_blend(draw_params.blend_mode, base.b, source.b)),
                   vec3(0.0));
  draw_output[index] = vec4(base.rgb + (mixed - base.rgb) * alpha, base.a);
}

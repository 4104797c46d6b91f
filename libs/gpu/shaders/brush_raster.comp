#version 450
// Paints the binned brush stamps onto a layer raster, one 32 x 32 tile per
// sixteen workgroups of 64 pixels (two tile rows each), stamps in the order
// they were painted.
#include "draw_blend.glsl"

layout(local_size_x = 64) in;

struct DrawStrokeStamp {
  vec4 center_radius_major;
  vec4 orientation_opacity;
  vec4 color;
  uvec4 flags;
};

layout(std430, set = 0, binding = 0) readonly buffer SourceLayer { vec4 source_layer[]; };
layout(std430, set = 0, binding = 1) buffer OutputLayer { vec4 output_layer[]; };
layout(std430, set = 0, binding = 2) readonly buffer Stamps { DrawStrokeStamp stamps[]; };
layout(std430, set = 0, binding = 3) readonly buffer TileOffsets { uint tile_offsets[]; };
layout(std430, set = 0, binding = 4) readonly buffer TileStampIndices { uint tile_stamp_indices[]; };
layout(std140, set = 0, binding = 5) uniform DrawStrokeParams {
  uint width;
  uint height;
  uint tiles_x;
  uint tiles_y;
  uint blend_mode;
  uint stamp_count;
  uint tile_size;
  uint active_tile_count;
} params;
layout(std430, set = 0, binding = 6) readonly buffer ActiveTiles { uint active_tiles[]; };

void main() {
  uint g = gl_WorkGroupID.x + gl_WorkGroupID.y * 65535u;
  uint slot = g / 16u;
  if (slot >= params.active_tile_count) return;
  uint tile = active_tiles[slot];
  // 64 invocations a workgroup: the local index runs 0..63, sixteen
  // workgroups cover the tile's 1024 pixels.
  uint local_pixel = (g % 16u) * 64u + gl_LocalInvocationIndex;
  uint x = (tile % params.tiles_x) * params.tile_size + local_pixel % params.tile_size;
  uint y = (tile / params.tiles_x) * params.tile_size + local_pixel / params.tile_size;
  if (x >= params.width || y >= params.height) return;
  uint index = y * params.width + x;
  vec4 pixel = source_layer[index];
  for (uint e = tile_offsets[tile]; e < tile_offsets[tile + 1u]; ++e) {
    uint s = tile_stamp_indices[e];
    if (s >= params.stamp_count) continue;
    DrawStrokeStamp stamp = stamps[s];
    float r = max(stamp.center_radius_major.z, 0.000001);
    float major = max(stamp.center_radius_major.w, r);
    float dx = float(x) - stamp.center_radius_major.x, dy = float(y) - stamp.center_radius_major.y;
    float c = stamp.orientation_opacity.x, sn = stamp.orientation_opacity.y;
    float along = dx * c + dy * sn, across = -dx * sn + dy * c;
    float dist = sqrt((along / major) * (along / major) + (across / r) * (across / r));
    if (dist > 1.0) continue;
    float falloff = (1.0 - dist) * stamp.orientation_opacity.z;
    if (stamp.flags.x == 1u) {
      pixel *= clamp(1.0 - falloff, 0.0, 1.0);
    } else {
      vec3 mixed = clamp(vec3(draw_blend(params.blend_mode, pixel.r, stamp.color.r),
                              draw_blend(params.blend_mode, pixel.g, stamp.color.g),
                              draw_blend(params.blend_mode, pixel.b, stamp.color.b)),
                         0.0, 1.0);
      pixel.rgb += (mixed - pixel.rgb) * falloff;
      pixel.a = clamp(pixel.a + (stamp.color.a - pixel.a) * falloff, 0.0, 1.0);
    }
  }
  output_layer[index] = pixel;
}

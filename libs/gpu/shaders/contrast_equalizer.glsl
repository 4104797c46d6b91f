// Shared by the contrast equalizer's two entry points. The pass follows the
// edge-avoiding wavelet idea known from RAW developers with a parameter layout
// of its own: one dispatch splits a scale into a coarse image and a detail
// layer, which is thresholded, weighted and added to the accumulation.
#include "pixel_index.glsl"

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer ContrastCurrent { vec4 contrast_current[]; };
layout(std430, set = 0, binding = 1) buffer ContrastNext { vec4 contrast_next[]; };
layout(std430, set = 0, binding = 2) buffer ContrastAccum { vec4 contrast_accum[]; };
layout(std140, set = 0, binding = 3) uniform ContrastParams {
  uint width;
  uint height;
  uint step;
  uint _padding;
  float edge_threshold;
  float edge_scale;
  float luma_amount;
  float chroma_amount;
} contrast_params;

bool contrast_index(out uint index) {
  index = pixel_index();
  return index < contrast_params.width * contrast_params.height;
}

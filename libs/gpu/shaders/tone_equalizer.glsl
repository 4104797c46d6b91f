// Shared by the four tone equalizer entry points: a guided filter (guide:
// linear luminance, signal: log2 luminance) smooths the brightness mask, and
// each pixel's exposure correction is read from the bands at its mask value.
#include "pixel_index.glsl"

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer ToneInput0 { vec4 tone_input0[]; };
layout(std430, set = 0, binding = 1) readonly buffer ToneInput1 { vec4 tone_input1[]; };
layout(std430, set = 0, binding = 2) buffer ToneOutput { vec4 tone_output[]; };
layout(std140, set = 0, binding = 3) uniform ToneParams {
  uint width;
  uint height;
  uint radius;
  uint direction;
  float mask_contrast;
  float exposure_compensation;
  float max_ev;
  float _padding;
  vec4 bands[4];
} tone_params;

float tone_luminance(vec3 rgb) { return max(dot(rgb, vec3(0.2126, 0.7152, 0.0722)), 0.000001); }

bool tone_index(out uint index) {
  index = pixel_index();
  return index < tone_params.width * tone_params.height;
}

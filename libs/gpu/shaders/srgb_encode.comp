#version 450
// Final linear RGBA float pixels to packed 8-bit sRGB: one 32-bit word per
// pixel with the bytes R, G, B, A in memory order.
#include "pixel_index.glsl"

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer LinearInput { vec4 linear_input[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Rgba8Output { uint rgba8_output[]; };
layout(std140, set = 0, binding = 2) uniform SrgbEncodeParams {
  uint width;
  uint height;
  uvec2 _padding;
} params;

float srgb_from_linear(float value) {
  float v = clamp(value, 0.0, 1.0);
  return v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1.0 / 2.4) - 0.055;
}

// Nearest integer, halves to the even neighbour.
uint to_byte(float unit) { return uint(roundEven(clamp(unit, 0.0, 1.0) * 255.0)); }

void main() {
  uint index = pixel_index();
  if (index >= params.width * params.height) return;
  vec4 p = linear_input[index];
  uint r = to_byte(srgb_from_linear(p.r));
  uint g = to_byte(srgb_from_linear(p.g));
  uint b = to_byte(srgb_from_linear(p.b));
  uint a = to_byte(p.a);
  rgba8_output[index] = r | (g << 8) | (b << 16) | (a << 24);
}

#version 450
// Tone equalizer, last step: the smoothed mask's exposure picks the
// correction from the bands; the pixel is scaled by its gain.
#include "tone_equalizer.glsl"

float band(int k) {
  if (k < 4) return tone_params.bands[0][k];
  if (k < 8) return tone_params.bands[1][k - 4];
  if (k == 8) return tone_params.bands[2].x;
  return tone_params.bands[3][k - 9];
}

void main() {
  uint index;
  if (!tone_index(index)) return;
  vec4 s = tone_input0[index];
  vec2 ab = tone_input1[index].xy;
  float g = tone_luminance(s.rgb);
  float max_ev = tone_params.max_ev;
  float smoothed = exp2(clamp(ab.x * g + ab.y, -8.0, max_ev));
  float mask = max(0.1845 + (smoothed * exp2(tone_params.exposure_compensation) - 0.1845) *
                                (1.0 + tone_params.mask_contrast),
                   0.000001);
  float e = clamp(log2(mask), -8.0, max_ev);
  float correction = 0.0;
  if (e <= 0.0 || max_ev <= 0.0) {
    float position = clamp(e + 8.0, 0.0, 8.0);
    float total = 0.0, weighted = 0.0;
    for (int k = 0; k <= 8; ++k) {
      float w = exp(-(position - float(k)) * (position - float(k)) / 4.0);
      total += w;
      weighted += band(k) * w;
    }
    correction = total > 0.000001 ? weighted / total : 0.0;
  } else {
    float p = clamp(e, 0.0, 4.0);
    float lower = min(floor(p), 3.0);
    float f = clamp(p - lower, 0.0, 1.0);
    float left = band(8 + int(lower));
    float right = band(9 + int(lower));
    correction = left + (right - left) * f * f * (3.0 - 2.0 * f);
  }
  float gain = clamp(exp2(correction), 0.015625, 256.0);
  tone_output[index] = vec4(max(s.rgb * gain, vec3(0.0)), s.a);
}

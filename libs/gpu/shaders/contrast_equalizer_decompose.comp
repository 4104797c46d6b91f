#version 450
// One scale: an edge-stopped B3-spline blur with taps `step` pixels apart
// gives the coarse image; the detail goes to the accumulation after its
// luminance and colour parts were thresholded and weighted.
#include "contrast_equalizer.glsl"

const float kTaps[5] = float[5](1.0, 4.0, 6.0, 4.0, 1.0);

float luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

float soft(float v, float t) { return v > t ? v - t : (v < -t ? v + t : 0.0); }

void main() {
  uint index;
  if (!contrast_index(index)) return;
  int width = int(contrast_params.width), height = int(contrast_params.height);
  int x = int(index % contrast_params.width), y = int(index / contrast_params.width);
  int spacing = int(contrast_params.step);
  vec4 centre = contrast_current[index];
  float lc = luma(centre.rgb);
  vec3 cc = centre.rgb - lc;
  vec3 sum = vec3(0.0);
  float weights = 0.0;
  for (int ky = 0; ky < 5; ++ky) {
    int sy = clamp(y + (ky - 2) * spacing, 0, height - 1);
    for (int kx = 0; kx < 5; ++kx) {
      int sx = clamp(x + (kx - 2) * spacing, 0, width - 1);
      vec3 s = contrast_current[sy * width + sx].rgb;
      float ls = luma(s);
      vec3 d = cc - (s - ls);
      float dl = lc - ls;
      float w = kTaps[kx] * kTaps[ky] * exp(-contrast_params.edge_scale * (dl * dl + dot(d, d)));
      sum += w * s;
      weights += w;
    }
  }
  vec3 coarse = sum / max(weights, 0.000001);
  vec3 detail = centre.rgb - coarse;
  float ld = luma(detail);
  vec3 cd = detail - ld;
  float t = contrast_params.edge_threshold * 0.25;
  vec3 adjustment = detail + contrast_params.luma_amount * soft(ld, t) +
                    contrast_params.chroma_amount * vec3(soft(cd.r, t), soft(cd.g, t), soft(cd.b, t));
  contrast_accum[index] = vec4(contrast_accum[index].rgb + adjustment, centre.a);
  contrast_next[index] = vec4(coarse, centre.a);
}

#version 450
// The display preview pass: one invocation turns one linear RGBA source pixel
// into the edited linear pixel by the global edit, in a fixed order. The
// parameter layout stays stable so that old edit documents replay the same
// way while the arithmetic behind it changes; zeros switch every tool off.
#include "pixel_index.glsl"

layout(local_size_x = 64) in;

struct ZevirCurveLaneParams {
  vec4 points[33];
  uint count;
  uint channel;
  uvec2 _padding;
};

layout(std430, set = 0, binding = 0) readonly buffer ZevirSource { vec4 zevir_source[]; };
layout(std430, set = 0, binding = 1) writeonly buffer ZevirOutput { vec4 zevir_output[]; };
layout(std140, set = 0, binding = 2) uniform ZevirParams {
  float exposure_ev;
  float contrast;
  float highlights;
  float shadows;
  float temperature_offset;
  float tint;
  float hue_degrees;
  float saturation_adjust;
  float luminance_adjust;
  uint pixel_count;
  uint width;
  uint height;
  float sharpening;
  float sharpening_mask;
  float luminance_noise_reduction;
  float color_noise_reduction;
  float luminance_noise_detail;
  float luminance_noise_contrast;
  float color_noise_detail;
  float color_noise_smoothness;
  float vignette;
  float lens_vignette;
  float lens_vignette_midpoint;
  uint vignette_canvas_width;
  uint vignette_canvas_height;
  float vignette_midpoint;
  float vignette_feather;
  float vignette_roundness;
  float vignette_highlights;
  uint vignette_style;
  float manual_lens_vignette;
  float manual_lens_vignette_midpoint;
  vec4 vignette_coordinates;
  vec4 grading_shadows;
  vec4 grading_midtones;
  vec4 grading_highlights;
  vec4 grading_balance;
  vec4 global_advanced;
  vec4 global_finish;
  vec4 sharpening_controls;
  vec4 scene_tone;
  vec4 hsl_mixer[8];
  vec4 color_balance[5];
  vec4 color_calibration[8];
  vec4 point_color[3];
  vec4 color_harmonizer[4];
  vec4 color_primaries[8];
  vec4 capture_sharpen;
  vec4 film_grain;
  vec4 film_grain_tone;
  uint film_grain_seed;
  uvec3 _film_grain_padding;
  vec4 color_transfer_source_mean;
  vec4 color_transfer_source_std;
  vec4 color_transfer_target_mean;
  vec4 color_transfer_target_std;
  vec4 color_transfer_controls;
} zevir_params;
layout(std140, set = 0, binding = 3) uniform ZevirCurveParams {
  ZevirCurveLaneParams curves[5];
  uint count;
  uint _padding0;
  uint _padding1;
  uint _padding2;
} zevir_curve;

#define P zevir_params

const vec3 kLuma = vec3(0.2126, 0.7152, 0.0722);
float luma(vec3 c) { return dot(c, kLuma); }

vec3 source_rgb(int x, int y) {
  int cx = clamp(x, 0, int(P.width) - 1);
  int cy = clamp(y, 0, int(P.height) - 1);
  return zevir_source[uint(cy) * P.width + uint(cx)].rgb;
}

// Mean of the four source pixels at distance k left, right, above and below.
vec3 cross_mean(int x, int y, int k) {
  if (k == 0) return source_rgb(x, y);
  return (source_rgb(x - k, y) + source_rgb(x + k, y) + source_rgb(x, y - k) + source_rgb(x, y + k)) * 0.25;
}

vec3 zevir_hsv_from_rgb(vec3 c) {
  float hi = max(c.r, max(c.g, c.b));
  float lo = min(c.r, min(c.g, c.b));
  float delta = hi - lo;
  float h = 0.0;
  if (delta > 0.000001) {
    if (hi == c.r) {
      h = (c.g - c.b) / delta;
    } else if (hi == c.g) {
      h = (c.b - c.r) / delta + 2.0;
    } else {
      h = (c.r - c.g) / delta + 4.0;
    }
    h = fract(h / 6.0 + 1.0);
  }
  float s = hi > 0.000001 ? delta / hi : 0.0;
  return vec3(h, s, hi);
}

vec3 zevir_rgb_from_hsv(vec3 hsv) {
  float sector = hsv.x * 6.0;
  float fl = floor(sector);
  int i = int(mod(fl, 6.0));
  float f = sector - fl;
  float v = hsv.z, s = hsv.y;
  float p = v * (1.0 - s), q = v * (1.0 - s * f), t = v * (1.0 - s * (1.0 - f));
  if (i == 0) return vec3(v, t, p);
  if (i == 1) return vec3(q, v, p);
  if (i == 2) return vec3(p, v, t);
  if (i == 3) return vec3(p, q, v);
  if (i == 4) return vec3(t, p, v);
  return vec3(v, p, q);
}

vec3 zevir_oklab_from_rgb(vec3 c) {
  vec3 lms = vec3(0.4122214708 * c.r + 0.5363325363 * c.g + 0.0514459929 * c.b,
                  0.2119034982 * c.r + 0.6806995451 * c.g + 0.1073969566 * c.b,
                  0.0883024619 * c.r + 0.2817188376 * c.g + 0.6299787005 * c.b);
  vec3 m = pow(max(lms, vec3(0.0)), vec3(1.0 / 3.0));
  return vec3(0.2104542553 * m.x + 0.7936177850 * m.y - 0.0040720468 * m.z,
              1.9779984951 * m.x - 2.4285922050 * m.y + 0.4505937099 * m.z,
              0.0259040371 * m.x + 0.7827717662 * m.y - 0.8086757660 * m.z);
}

vec3 zevir_rgb_from_oklab(vec3 lab) {
  float l = lab.x + 0.3963377774 * lab.y + 0.2158037573 * lab.z;
  float m = lab.x - 0.1055613458 * lab.y - 0.0638541728 * lab.z;
  float s = lab.x - 0.0894841775 * lab.y - 1.2914855480 * lab.z;
  l = l * l * l;
  m = m * m * m;
  s = s * s * s;
  return vec3(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
              -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
              -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s);
}

float zevir_harmonizer_circular_delta(float value, float target) {
  float d = target - value;
  return d - floor(d + 0.5);
}

vec3 capture_sharpening(vec3 c, int x, int y) {
  vec4 k = P.capture_sharpen;
  if (!(k.x > 0.0001)) return c;
  vec3 avg = cross_mean(x, y, 1);
  float edge = clamp((abs(luma(c) - luma(avg)) - k.y) / max(1.0 - k.y, 0.001), 0.0, 1.0);
  float fx = float(x) / float(max(P.width, 1u)) - 0.5;
  float fy = float(y) / float(max(P.height, 1u)) - 0.5;
  float radial = clamp(k.w + k.z * clamp(2.0 * length(vec2(fx, fy)), 0.0, 1.0), 0.0, 8.0);
  float amount = k.x * (1.0 + radial) * edge * 0.35;
  return max(c + (c - avg) * amount, vec3(0.0));
}

vec3 color_primaries(vec3 c) {
  vec4 range = P.color_primaries[6];
  vec4 mode = P.color_primaries[7];
  if (range.z <= 0.0001 || mode.z < 0.5) return c;
  vec3 hsv = zevir_hsv_from_rgb(max(c, vec3(0.0)));
  float power = mode.w == 1.0 ? 0.8 : (mode.w == 2.0 ? 1.2 : 1.0);
  float sigma = max(range.z, 0.01);
  float total = 0.0, hue_shift = 0.0, sat_shift = 0.0, bright_shift = 0.0;
  for (int k = 0; k < 6; ++k) {
    vec4 primary = P.color_primaries[k];
    float d = zevir_harmonizer_circular_delta(hsv.x, primary.x);
    float hue_w = pow(exp(-d * d / max(2.0 * mode.x * mode.x, 0.0001)), power);
    float sat_w = exp(-(hsv.y - range.y) * (hsv.y - range.y) / max(2.0 * range.w * range.w, 0.0001));
    float light_w = exp(-(hsv.z - range.x) * (hsv.z - range.x) / max(2.0 * sigma * sigma, 0.0001));
    float neutral = pow(clamp(hsv.y / (hsv.y + 0.25), 0.0, 1.0), 1.0 + mode.y);
    float w = hue_w * sat_w * light_w * neutral;
    total += w;
    hue_shift += w * d;
    sat_shift += w * primary.y;
    bright_shift += w * primary.z;
  }
  if (total <= 0.000001) return c;
  hsv.x = fract(hsv.x + hue_shift / total + 1.0);
  hsv.y = clamp(hsv.y + sat_shift / total, 0.0, 1.0);
  hsv.z = max(hsv.z * (1.0 + bright_shift / total), 0.0);
  return zevir_rgb_from_hsv(hsv);
}

vec3 color_harmonizer(vec3 c) {
  vec4 controls = P.color_harmonizer[2];
  vec4 flags = P.color_harmonizer[3];
  if (flags.z < 0.5 || controls.x <= 0.0001) return c;
  vec3 lab = zevir_oklab_from_rgb(max(c, vec3(0.0)));
  float chroma = length(lab.yz);
  if (chroma <= 0.00001) return c;
  float hue = fract(atan(lab.z, lab.y) / 6.28318530718);
  // The node count lives in lane y.
  int n = int(clamp(flags.y, 1.0, 4.0));
  float sigma = max((controls.z + controls.w * 0.5) * 0.5 / float(n), 0.125);
  int win = 0;
  float win_weight = 0.0, win_delta = 0.0;
  for (int i = 0; i < n; ++i) {
    float d = zevir_harmonizer_circular_delta(hue, P.color_harmonizer[0][i]);
    float w = exp(-d * d / (2.0 * sigma * sigma));
    if (w > win_weight) {
      win = i;
      win_weight = w;
      win_delta = d;
    }
  }
  float neutral = pow(clamp(chroma / (chroma + 0.25), 0.0, 1.0), 1.0 + 4.0 * controls.y);
  float new_hue = hue + win_delta * win_weight * controls.x * neutral;
  float new_chroma = chroma * (1.0 + (P.color_harmonizer[1][win] - 1.0) * controls.x * win_weight * neutral);
  float angle = 6.28318530718 * new_hue;
  return zevir_rgb_from_oklab(vec3(lab.x, new_chroma * cos(angle), new_chroma * sin(angle)));
}

vec3 color_calibration(vec3 c) {
  vec4 controls = P.color_calibration[6];
  vec4 flags = P.color_calibration[7];
  if (flags.z < 0.5 || flags.w <= 0.0) return c;
  vec3 x = max(c, vec3(0.0));
  vec3 adapted = vec3(dot(P.color_calibration[0].xyz, x), dot(P.color_calibration[1].xyz, x),
                      dot(P.color_calibration[2].xyz, x));
  vec3 y = mix(x, adapted, clamp(controls.x, 0.0, 1.0));
  y = vec3(dot(P.color_calibration[3].xyz, y), dot(P.color_calibration[4].xyz, y), dot(P.color_calibration[5].xyz, y));
  float g = luma(y);
  y = g + (y - g) * (1.0 + controls.y);
  if (flags.x > 0.5) {
    y = vec3(g);
  } else if (abs(controls.w) > 0.000001) {
    y = mix(y, vec3(g), clamp(controls.w, -1.0, 1.0));
  }
  if (flags.y > 0.0 && min(y.r, min(y.g, y.b)) < 0.0) {
    vec3 chroma = y - g;
    float m = min(chroma.r, min(chroma.g, chroma.b));
    float factor = m < -0.000001 ? clamp(g / max(g - m, 0.000001), 0.0, 1.0) : 1.0;
    y = g + chroma * (1.0 - (1.0 - factor) * flags.y);
  }
  vec3 result = max(y * exp2(controls.z), vec3(0.0));
  if (flags.w >= 1.0) return result;
  return mix(c, result, clamp(flags.w, 0.0, 1.0));
}

vec3 point_color(vec3 c) {
  if (P.point_color[2].x < 0.5) return c;
  vec4 centre = P.point_color[0];
  vec4 shift = P.point_color[1];
  vec3 hsv = zevir_hsv_from_rgb(max(c, vec3(0.0)));
  float hue_distance = abs(fract(hsv.x - centre.x + 0.5) - 0.5) * 2.0;
  float hue_w = clamp(1.0 - hue_distance / max(centre.w, 0.000001), 0.0, 1.0);
  float sat_w = clamp(1.0 - abs(hsv.y - centre.y) / max(shift.x, 0.000001), 0.0, 1.0);
  float val_w = clamp(1.0 - abs(hsv.z - centre.z) / max(shift.x, 0.000001), 0.0, 1.0);
  float w = hue_w * sat_w * val_w;
  hsv.x = fract(hsv.x + shift.y * w + 1.0);
  hsv.y = clamp(hsv.y + shift.z * w, 0.0, 1.0);
  hsv.z = max(hsv.z + shift.w * w, 0.0);
  return zevir_rgb_from_hsv(hsv);
}

vec3 color_transfer(vec3 c) {
  float strength = clamp(P.color_transfer_controls.x, 0.0, 1.0);
  if (strength <= 0.000001) return c;
  vec3 source = zevir_oklab_from_rgb(max(c, vec3(0.0)));
  vec3 mapped = source;
  for (int i = 0; i < 3; ++i) {
    if (i == 0 && P.color_transfer_controls.y >= 1.0) continue;
    mapped[i] = P.color_transfer_target_mean[i] + (source[i] - P.color_transfer_source_mean[i]) /
                                                      max(P.color_transfer_source_std[i], 0.0001) *
                                                      P.color_transfer_target_std[i];
  }
  vec3 converted = zevir_rgb_from_oklab(mapped);
  return max(c + (converted - c) * strength, vec3(0.0));
}

vec3 color_balance_rgb(vec3 c) {
  vec4 b0 = P.color_balance[0], b1 = P.color_balance[1], b2 = P.color_balance[2], b3 = P.color_balance[3],
       b4 = P.color_balance[4];
  if (b4.y < 0.5) return c;
  float L = max(luma(c), 0.0);
  float f = clamp(b0.y, 0.001, 1.0);
  float contrast_luma = f * pow(max(L / f, 0.0), 1.0 + b0.x);
  float shadow_w = 1.0 - smoothstep(0.0, 2.0 * f, L);
  float highlight_w = smoothstep(0.75 * f, min(f + 0.5, 1.0), L);
  float midtone_w = clamp(1.0 - abs(L - f) / max(f, 1.0 - f), 0.0, 1.0);
  float R = max(contrast_luma + b1.z * shadow_w + b1.w * midtone_w * (L - f) + b2.x * highlight_w * (1.0 - L), 0.0);
  vec3 hsv = zevir_hsv_from_rgb(max(c, vec3(0.0)));
  float sat_factor = max(1.0 + b0.z + b0.w * shadow_w + b1.x * midtone_w + b1.y * highlight_w, 0.0);
  float zone_chroma = b2.y * shadow_w + b2.z * midtone_w + b2.w * highlight_w;
  float zone_hue = b3.x * shadow_w + b3.y * midtone_w + b3.z * highlight_w;
  hsv.x = fract(hsv.x + zone_hue + 1.0);
  float s = hsv.y;
  hsv.y = clamp(s * sat_factor + b3.w * (1.0 - s) * (1.0 - s) + zone_chroma, 0.0, 1.0);
  hsv.z = max(hsv.z + b4.x * midtone_w * 0.25, 0.0);
  vec3 balanced = zevir_rgb_from_hsv(hsv);
  return max(balanced * R / max(luma(balanced), 0.000001), vec3(0.0));
}

vec3 scene_tone_map(vec3 c) {
  float strength = clamp(P.scene_tone.x, 0.0, 1.0);
  if (strength <= 0.0001) return c;
  vec3 x = max(c, vec3(0.0)) * exp2(P.scene_tone.z);
  int mode = int(roundEven(P.scene_tone.y));
  vec3 mapped = x / (1.0 + x);
  if (mode == 0) {
    mapped = x * (2.51 * x + 0.03) / max(x * (2.43 * x + 0.59) + 0.14, vec3(0.000001));
  } else if (mode == 1) {
    vec3 m = x / (x + 1.0);
    mapped = m * m * (3.0 - 2.0 * m);
  } else if (mode == 3) {
    vec3 t = clamp((log2(max(x, vec3(0.000001))) + 12.47393) / 16.5, 0.0, 1.0);
    vec3 t2 = t * t, t3 = t2 * t, t4 = t3 * t, t5 = t4 * t, t6 = t5 * t;
    mapped = clamp(15.5 * t6 - 40.14 * t5 + 31.96 * t4 - 6.868 * t3 + 0.4298 * t2 + 0.1191 * t - 0.00232, 0.0, 1.0);
  }
  mapped = clamp((mapped - 0.5) * P.scene_tone.w + 0.5, 0.0, 1.0);
  return mix(c, mapped, strength);
}

float grain_hash(uint x, uint y, uint seed) {
  uint v = (x * 0x045d9f3bu) ^ (y * 0x27d4eb2du) ^ seed;
  v = (v ^ (v >> 16)) * 0x045d9f3bu;
  v = (v ^ (v >> 16)) * 0x045d9f3bu;
  v = v ^ (v >> 16);
  return float(v) / 4294967295.0 * 2.0 - 1.0;
}

vec3 film_grain(vec3 c, uint cx, uint cy) {
  float amount = clamp(P.film_grain.z, 0.0, 1.0);
  if (amount <= 0.000001) return c;
  float size = max(P.film_grain.x, 0.1);
  float roughness = clamp(P.film_grain.y, 0.0, 1.0);
  uint seed = P.film_grain_seed;
  float X = float(cx) / size, Y = float(cy) / size;
  float fx0 = floor(X), fy0 = floor(Y);
  float fx = X - fx0, fy = Y - fy0;
  uint ix = uint(int(fx0)), iy = uint(int(fy0));
  float wx = fx * fx * (3.0 - 2.0 * fx), wy = fy * fy * (3.0 - 2.0 * fy);
  float top = mix(grain_hash(ix, iy, seed), grain_hash(ix + 1u, iy, seed), wx);
  float bottom = mix(grain_hash(ix, iy + 1u, seed), grain_hash(ix + 1u, iy + 1u, seed), wx);
  float low = mix(top, bottom, wy);
  float high = grain_hash(cx, cy, seed ^ 0xa5a55a5au);
  float noise = low * (1.0 - roughness) + high * roughness;
  float shadow = 1.0 - clamp(luma(c), 0.0, 1.0);
  float strength = amount * (1.0 + P.film_grain_tone.x * shadow) * max(1.0 - shadow * shadow * P.film_grain_tone.y, 0.0);
  float chroma = noise * strength * P.film_grain.w * 0.035;
  float lum = noise * strength * 0.06;
  return max(c + vec3(lum + chroma, lum, lum - chroma), vec3(0.0));
}

float curve_value(uint lane, float v) {
  uint count = zevir_curve.curves[lane].count;
  for (uint k = 0u; k + 1u < count && k < 32u; ++k) {
    vec4 a = zevir_curve.curves[lane].points[k];
    vec4 b = zevir_curve.curves[lane].points[k + 1u];
    if (v <= b.x) return mix(a.y, b.y, clamp((v - a.x) / max(b.x - a.x, 0.000001), 0.0, 1.0));
  }
  uint last = min(count - 1u, 32u);
  vec4 p = zevir_curve.curves[lane].points[last];
  if (v > p.x && last > 0u) {
    vec4 q = zevir_curve.curves[lane].points[last - 1u];
    return p.y + (v - p.x) * (p.y - q.y) / max(p.x - q.x, 0.000001);
  }
  return p.y;
}

vec3 apply_curves(vec3 c) {
  uint lanes = min(zevir_curve.count, 5u);
  for (uint i = 0u; i < lanes; ++i) {
    if (zevir_curve.curves[i].count < 2u) continue;
    uint channel = zevir_curve.curves[i].channel;
    if (channel == 0u) {
      float l = luma(c);
      if (l > 0.00001) c *= curve_value(i, l) / l;
    } else {
      if (channel == 1u || channel == 4u) c.r = curve_value(i, c.r);
      if (channel == 2u || channel == 4u) c.g = curve_value(i, c.g);
      if (channel == 3u || channel == 4u) c.b = curve_value(i, c.b);
    }
  }
  return c;
}

vec3 noise_and_sharpening(vec3 c, int x, int y) {
  vec3 blur = cross_mean(x, y, 1);
  float r = clamp(P.sharpening_controls.x, 0.5, 3.0);
  float r0 = floor(r);
  float r1 = min(r0 + 1.0, 3.0);
  vec3 sharpen_blur = mix(cross_mean(x, y, int(r0)), cross_mean(x, y, int(r1)), fract(r));
  vec3 detail = c - sharpen_blur;
  float lc = luma(c), lb = luma(blur);
  vec2 chroma_c = vec2(c.b - lc, c.r - lc);
  vec2 chroma_b = vec2(blur.b - lb, blur.r - lb);
  float detail_amount = clamp(P.sharpening_controls.y, 0.0, 1.0);
  float threshold = mix(0.18, 0.035, detail_amount);
  float high_w = smoothstep(threshold, threshold + 0.12, abs(luma(detail)));
  float tl = luma(source_rgb(x - 1, y - 1)), tc = luma(source_rgb(x, y - 1)), tr = luma(source_rgb(x + 1, y - 1));
  float ml = luma(source_rgb(x - 1, y)), mr = luma(source_rgb(x + 1, y));
  float bl = luma(source_rgb(x - 1, y + 1)), bc = luma(source_rgb(x, y + 1)), br = luma(source_rgb(x + 1, y + 1));
  float gx = (3.0 * tr + 10.0 * mr + 3.0 * br) - (3.0 * tl + 10.0 * ml + 3.0 * bl);
  float gy = (3.0 * bl + 10.0 * bc + 3.0 * br) - (3.0 * tl + 10.0 * tc + 3.0 * tr);
  float scharr_w = smoothstep(0.02, 0.65, sqrt(gx * gx + gy * gy) / 16.0);
  float edge_w = mix(scharr_w, high_w, detail_amount);
  float lum_mix = clamp(P.luminance_noise_reduction, 0.0, 1.0) * 0.35 *
                  clamp(1.0 - edge_w * (P.luminance_noise_detail - 0.5) * 2.0 * 0.5, 0.5, 1.5) *
                  (1.0 - clamp(P.luminance_noise_contrast, 0.0, 1.0) * 0.5);
  float chroma_edge = smoothstep(0.02, 0.12, length(chroma_c - chroma_b));
  float color_mix = clamp(P.color_noise_reduction, 0.0, 1.0) * 0.35 *
                    clamp(1.0 - chroma_edge * (P.color_noise_detail - 0.5) * 2.0 * 0.5, 0.5, 1.5) *
                    (0.5 + clamp(P.color_noise_smoothness, 0.0, 1.0));
  float detail_mask = mix(1.0, edge_w, clamp(P.sharpening_mask, 0.0, 1.0));
  float L = mix(lc, lb, lum_mix);
  float cb = mix(chroma_c.x, chroma_b.x, color_mix);
  float cr = mix(chroma_c.y, chroma_b.y, color_mix);
  vec3 rebuilt = vec3(L + cr, L - (0.2126 * cr + 0.0722 * cb) / 0.7152, L + cb);
  return rebuilt + detail * (P.sharpening * 1.5 + P.global_advanced.w * 0.6 + P.global_finish.x) * detail_mask;
}

float lens_falloff_mask(vec2 uv, float midpoint) {
  float rho = length((uv - 0.5) * 2.0);
  float falloff = pow(1.0 / sqrt(1.0 + rho * rho), 4.0);
  float transition = clamp((rho - midpoint * 0.8) / 0.4, 0.0, 1.0);
  return 1.0 - transition * (1.0 - falloff);
}

void main() {
  uint index = pixel_index();
  if (index >= P.pixel_count) return;
  int x = int(index % P.width);
  int y = int(index / P.width);
  vec4 s = zevir_source[index];

  vec3 c = capture_sharpening(s.rgb, x, y);
  c = color_primaries(c);
  c = point_color(color_calibration(color_harmonizer(c)));
  c = color_transfer(c);

  c = ((c - 0.5) * (1.0 + P.contrast) + 0.5) * exp2(P.exposure_ev);
  float L0 = luma(c);
  c += P.shadows * 0.25 * (1.0 - L0);
  c += P.highlights * 0.25 * L0;
  c += P.global_advanced.x * 0.25 * L0 * L0;
  c += P.global_advanced.y * 0.25 * (1.0 - L0) * (1.0 - L0);
  c.r += P.temperature_offset * 0.08 + P.tint * 0.02;
  c.b -= P.temperature_offset * 0.08;

  c = color_balance_rgb(c);
  float hdr = clamp(P.global_finish.w, 0.0, 1.0);
  vec3 n = max(c, vec3(0.0));
  c = mix(c, n / (1.0 + n), hdr);
  c = scene_tone_map(c);

  vec3 hsv = zevir_hsv_from_rgb(max(c, vec3(0.0)));
  float headroom = max(hsv.z, 1.0);
  hsv.x = fract(hsv.x + P.hue_degrees / 360.0 + 1.0);
  hsv.y = clamp(hsv.y + P.saturation_adjust + P.global_advanced.z * (1.0 - hsv.y), 0.0, 1.0);
  hsv.z = clamp(hsv.z + P.luminance_adjust, 0.0, headroom);
  const float centres[8] = float[8](0.0, 30.0, 60.0, 120.0, 180.0, 240.0, 270.0, 330.0);
  for (int band = 0; band < 8; ++band) {
    vec4 m = P.hsl_mixer[band];
    float d = abs(fract((hsv.x * 360.0 - centres[band]) / 360.0 + 0.5) * 360.0 - 180.0);
    float w = clamp(1.0 - d / 45.0, 0.0, 1.0);
    hsv.x = fract(hsv.x + m.x / 360.0 * w + 1.0);
    hsv.y = clamp(hsv.y + m.y / 100.0 * w, 0.0, 1.0);
    hsv.z = clamp(hsv.z + m.z / 100.0 * w, 0.0, headroom);
  }
  c = zevir_rgb_from_hsv(hsv);

  float Lg = luma(c);
  float balance = clamp(P.grading_balance.y / 100.0, 0.0, 1.0);
  float e = balance - 0.5;
  float shadow_w = 1.0 - smoothstep(0.20 + 0.20 * e, 0.60 + 0.20 * e, Lg);
  float highlight_w = smoothstep(0.40 - 0.20 * e, 0.90 - 0.20 * e, Lg);
  float midtone_w = max(1.0 - abs(Lg - 0.5) / (0.25 + 0.50 * balance), 0.0);
  c += P.grading_shadows.rgb * shadow_w + P.grading_midtones.rgb * midtone_w + P.grading_highlights.rgb * highlight_w;
  c += vec3(P.grading_shadows.w, P.grading_midtones.w, P.grading_highlights.w);
  c += P.grading_balance.x * (Lg - 0.5) * 0.08;

  c = apply_curves(c);
  c = noise_and_sharpening(c, x, y);
  c += (c - L0) * P.global_finish.y * 0.20;

  vec2 uv = P.vignette_coordinates.xy + vec2(float(x), float(y)) * P.vignette_coordinates.zw;
  float horizontal = clamp(1.35 - P.vignette_roundness * 0.35, 1.0, 1.7);
  float radius = length((uv - 0.5) * vec2(horizontal, 1.0));
  float start = clamp(0.30 + (P.vignette_midpoint - 50.0) * 0.0015, 0.15, 0.375);
  float ramp = mix(0.15, 0.75, P.vignette_feather);
  float coverage = clamp((radius - start) / ramp, 0.0, 1.0);
  coverage *= coverage;
  if (P.vignette_style != 3u && P.vignette > 0.0) {
    float protection = P.vignette_style == 1u ? 0.25 + 0.75 * P.vignette_highlights : P.vignette_highlights;
    coverage *= 1.0 - smoothstep(0.5, 1.0, luma(c)) * protection;
  }
  if (P.vignette_style == 3u) {
    vec3 target = P.vignette < 0.0 ? vec3(1.0) : vec3(0.0);
    c = mix(c, target, coverage * abs(P.vignette));
  } else {
    c *= 1.0 - coverage * P.vignette;
  }
  if (P.lens_vignette > 0.0) c *= pow(lens_falloff_mask(uv, P.lens_vignette_midpoint), P.lens_vignette * 2.0);
  if (abs(P.manual_lens_vignette) > 0.000001) {
    c *= pow(lens_falloff_mask(uv, P.manual_lens_vignette_midpoint), P.manual_lens_vignette * 2.0);
  }

  uint cx = min(uint(floor((P.vignette_coordinates.x + float(x) * P.vignette_coordinates.z) *
                           float(P.vignette_canvas_width))),
                P.vignette_canvas_width - 1u);
  uint cy = min(uint(floor((P.vignette_coordinates.y + float(y) * P.vignette_coordinates.w) *
                           float(P.vignette_canvas_height))),
                P.vignette_canvas_height - 1u);
  if (P.global_finish.z != 0.0) {
    float noise = fract(sin(float(cx) * 12.9898 + float(cy) * 78.233) * 43758.5453) - 0.5;
    c += noise * P.global_finish.z * 0.035;
  }
  c = film_grain(c, cx, cy);

  zevir_output[index] = vec4(max(c, vec3(0.0)), s.a);
}

#pragma once

// Parameter blocks of the compute shaders, byte for byte as the shaders read
// them (std140 uniform rules: vec4 members on 16-byte boundaries, padding
// written as zeros). The offsets are fixed here and checked against the
// compiled SPIR-V by the tests.

#include <cstddef>
#include <cstdint>

namespace ambrisa::gpu {

struct alignas(16) Vec4 {
  float x = 0, y = 0, z = 0, w = 0;
};
static_assert(sizeof(Vec4) == 16);

// Parameters of the linear-to-sRGB RGBA8 encode.
struct SrgbEncodeParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t _padding[2] = {0, 0};
};
static_assert(sizeof(SrgbEncodeParams) == 16);
static_assert(offsetof(SrgbEncodeParams, width) == 0);
static_assert(offsetof(SrgbEncodeParams, height) == 4);
static_assert(offsetof(SrgbEncodeParams, _padding) == 8);

// Parameters of the cube LUT pass.
struct LutPassParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_count = 0;
  std::uint32_t size = 0;
  Vec4 domain_min;
  Vec4 domain_max;
  float strength = 0;
  std::uint32_t shaper_size = 0;
  std::uint32_t _padding_0 = 0;
  std::uint32_t _padding_1 = 0;
  Vec4 shaper_domain_min;
  Vec4 shaper_domain_max;
};
static_assert(sizeof(LutPassParams) == 96);
static_assert(offsetof(LutPassParams, width) == 0);
static_assert(offsetof(LutPassParams, height) == 4);
static_assert(offsetof(LutPassParams, pixel_count) == 8);
static_assert(offsetof(LutPassParams, size) == 12);
static_assert(offsetof(LutPassParams, domain_min) == 16);
static_assert(offsetof(LutPassParams, domain_max) == 32);
static_assert(offsetof(LutPassParams, strength) == 48);
static_assert(offsetof(LutPassParams, shaper_size) == 52);
static_assert(offsetof(LutPassParams, _padding_0) == 56);
static_assert(offsetof(LutPassParams, _padding_1) == 60);
static_assert(offsetof(LutPassParams, shaper_domain_min) == 64);
static_assert(offsetof(LutPassParams, shaper_domain_max) == 80);

// Parameters of the tone equalizer passes: bands 0..7 in bands[0] and [1],
// band 8 in bands[2].x, the highlight bands (+1..+4 EV) in bands[3].
struct ToneParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t radius = 0;
  std::uint32_t direction = 0;  // 0 horizontal, 1 vertical
  float mask_contrast = 0;
  float exposure_compensation = 0;
  float max_ev = 0;
  float _padding = 0;
  Vec4 bands[4];
};
static_assert(sizeof(ToneParams) == 96);
static_assert(offsetof(ToneParams, radius) == 8);
static_assert(offsetof(ToneParams, direction) == 12);
static_assert(offsetof(ToneParams, mask_contrast) == 16);
static_assert(offsetof(ToneParams, exposure_compensation) == 20);
static_assert(offsetof(ToneParams, max_ev) == 24);
static_assert(offsetof(ToneParams, _padding) == 28);
static_assert(offsetof(ToneParams, bands) == 32);

// One tone-curve lane of the preview shader: up to 33 points (x, y, 0, 0).
struct ZevirCurveLaneParams {
  Vec4 points[33];
  std::uint32_t count = 0;
  std::uint32_t channel = 0;  // 0 luma, 1 red, 2 green, 3 blue, 4 all three
  std::uint32_t _padding[2] = {0, 0};
};
static_assert(sizeof(ZevirCurveLaneParams) == 544);
static_assert(offsetof(ZevirCurveLaneParams, points) == 0);
static_assert(offsetof(ZevirCurveLaneParams, count) == 528);
static_assert(offsetof(ZevirCurveLaneParams, channel) == 532);
static_assert(offsetof(ZevirCurveLaneParams, _padding) == 536);

struct ZevirCurveParams {
  ZevirCurveLaneParams curves[5];
  std::uint32_t count = 0;
  std::uint32_t _padding0 = 0, _padding1 = 0, _padding2 = 0;
};
static_assert(sizeof(ZevirCurveParams) == 2736);
static_assert(offsetof(ZevirCurveParams, curves) == 0);
static_assert(offsetof(ZevirCurveParams, count) == 2720);
static_assert(offsetof(ZevirCurveParams, _padding0) == 2724);
static_assert(offsetof(ZevirCurveParams, _padding1) == 2728);
static_assert(offsetof(ZevirCurveParams, _padding2) == 2732);

// Parameters of the display preview shader. The layout stays fixed so that
// old edit documents replay the same way; zeros switch every tool block off.
struct ZevirParams {
  float exposure_ev = 0;
  float contrast = 0;
  float highlights = 0;
  float shadows = 0;
  float temperature_offset = 0;
  float tint = 0;
  float hue_degrees = 0;
  float saturation_adjust = 0;
  float luminance_adjust = 0;
  std::uint32_t pixel_count = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float sharpening = 0;
  float sharpening_mask = 0;
  float luminance_noise_reduction = 0;
  float color_noise_reduction = 0;
  float luminance_noise_detail = 0;
  float luminance_noise_contrast = 0;
  float color_noise_detail = 0;
  float color_noise_smoothness = 0;
  float vignette = 0;
  float lens_vignette = 0;
  float lens_vignette_midpoint = 0;
  std::uint32_t vignette_canvas_width = 0;
  std::uint32_t vignette_canvas_height = 0;
  float vignette_midpoint = 0;
  float vignette_feather = 0;
  float vignette_roundness = 0;
  float vignette_highlights = 0;
  std::uint32_t vignette_style = 0;
  float manual_lens_vignette = 0;
  float manual_lens_vignette_midpoint = 0;
  Vec4 vignette_coordinates;
  Vec4 grading_shadows;
  Vec4 grading_midtones;
  Vec4 grading_highlights;
  Vec4 grading_balance;
  Vec4 global_advanced;
  Vec4 global_finish;
  Vec4 sharpening_controls;
  Vec4 scene_tone;
  Vec4 hsl_mixer[8];
  Vec4 color_balance[5];
  Vec4 color_calibration[8];
  Vec4 point_color[3];
  Vec4 color_harmonizer[4];
  Vec4 color_primaries[8];
  Vec4 capture_sharpen;
  Vec4 film_grain;
  Vec4 film_grain_tone;
  std::uint32_t film_grain_seed = 0;
  std::uint32_t _implicit_padding_0[3] = {0, 0, 0};
  std::uint32_t _film_grain_padding[3] = {0, 0, 0};
  std::uint32_t _implicit_padding_1 = 0;
  Vec4 color_transfer_source_mean;
  Vec4 color_transfer_source_std;
  Vec4 color_transfer_target_mean;
  Vec4 color_transfer_target_std;
  Vec4 color_transfer_controls;
};
static_assert(sizeof(ZevirParams) == 1008);
static_assert(offsetof(ZevirParams, pixel_count) == 36);
static_assert(offsetof(ZevirParams, sharpening) == 48);
static_assert(offsetof(ZevirParams, vignette_canvas_width) == 92);
static_assert(offsetof(ZevirParams, vignette_style) == 116);
static_assert(offsetof(ZevirParams, manual_lens_vignette_midpoint) == 124);
static_assert(offsetof(ZevirParams, vignette_coordinates) == 128);
static_assert(offsetof(ZevirParams, grading_balance) == 192);
static_assert(offsetof(ZevirParams, sharpening_controls) == 240);
static_assert(offsetof(ZevirParams, scene_tone) == 256);
static_assert(offsetof(ZevirParams, hsl_mixer) == 272);
static_assert(offsetof(ZevirParams, color_balance) == 400);
static_assert(offsetof(ZevirParams, color_calibration) == 480);
static_assert(offsetof(ZevirParams, point_color) == 608);
static_assert(offsetof(ZevirParams, color_harmonizer) == 656);
static_assert(offsetof(ZevirParams, color_primaries) == 720);
static_assert(offsetof(ZevirParams, capture_sharpen) == 848);
static_assert(offsetof(ZevirParams, film_grain) == 864);
static_assert(offsetof(ZevirParams, film_grain_tone) == 880);
static_assert(offsetof(ZevirParams, film_grain_seed) == 896);
static_assert(offsetof(ZevirParams, _film_grain_padding) == 912);
static_assert(offsetof(ZevirParams, color_transfer_source_mean) == 928);
static_assert(offsetof(ZevirParams, color_transfer_controls) == 992);

// Parameters of the draw layer composite: the base size, the layer raster's
// size, (offset x, offset y, scale, opacity), the blend mode code and the
// base rectangle the layer can touch (x, y, width, height).
struct DrawLayerParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t layer_width = 0;
  std::uint32_t layer_height = 0;
  Vec4 transform;
  std::uint32_t blend_mode = 0;
  std::uint32_t _gap[3] = {0, 0, 0};
  std::uint32_t _padding[4] = {0, 0, 0, 0};
  std::uint32_t rect[4] = {0, 0, 0, 0};
};
static_assert(sizeof(DrawLayerParams) == 80);
static_assert(offsetof(DrawLayerParams, transform) == 16);
static_assert(offsetof(DrawLayerParams, blend_mode) == 32);
static_assert(offsetof(DrawLayerParams, _padding) == 48);
static_assert(offsetof(DrawLayerParams, rect) == 64);

// One elliptical brush stamp in layer raster pixels.
struct DrawStrokeStamp {
  Vec4 center_radius_major;  // centre x, centre y, minor radius, major radius
  Vec4 orientation_opacity;  // cos, sin, opacity, 0
  Vec4 color;
  std::uint32_t flags[4] = {0, 0, 0, 0};  // x: 1 for an eraser
};
static_assert(sizeof(DrawStrokeStamp) == 64);
static_assert(offsetof(DrawStrokeStamp, flags) == 48);

// Parameters of the brush raster pass.
struct DrawStrokeParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t tiles_x = 0;
  std::uint32_t tiles_y = 0;
  std::uint32_t blend_mode = 0;
  std::uint32_t stamp_count = 0;
  std::uint32_t tile_size = 32;
  std::uint32_t active_tile_count = 0;
};
static_assert(sizeof(DrawStrokeParams) == 32);
static_assert(offsetof(DrawStrokeParams, active_tile_count) == 28);

// Parameters of one contrast equalizer dispatch (a scale, or the finalize).
struct ContrastParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t step = 0;
  std::uint32_t _padding = 0;
  float edge_threshold = 0;
  float edge_scale = 0;
  float luma_amount = 0;
  float chroma_amount = 0;
};
static_assert(sizeof(ContrastParams) == 32);
static_assert(offsetof(ContrastParams, step) == 8);
static_assert(offsetof(ContrastParams, _padding) == 12);
static_assert(offsetof(ContrastParams, edge_threshold) == 16);
static_assert(offsetof(ContrastParams, edge_scale) == 20);
static_assert(offsetof(ContrastParams, luma_amount) == 24);
static_assert(offsetof(ContrastParams, chroma_amount) == 28);

// Parameters of the post-process passes (diffuse sharpen, profiled denoise,
// atmosphere); the three vectors carry each entry point's own values.
struct PostParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t _padding[2] = {0, 0};
  Vec4 scalars;
  Vec4 noise_a;
  Vec4 noise_b;
};
static_assert(sizeof(PostParams) == 64);
static_assert(offsetof(PostParams, _padding) == 8);
static_assert(offsetof(PostParams, scalars) == 16);
static_assert(offsetof(PostParams, noise_a) == 32);
static_assert(offsetof(PostParams, noise_b) == 48);

}  // namespace ambrisa::gpu

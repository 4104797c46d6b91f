#pragma once
// The region operations a render applies on the CPU right after the
// operation walk, each through its own (already folded) mask: depth relight,
// portrait retouch, sky replacement and generated patches. They change the
// working image in place and answer nothing on success or a sentence the
// render reports as "rapid preview failed: ...". A mask holds one value per
// pixel; it is clamped to 0..1 and 1 means "apply fully". Without a mask the
// whole image is concerned.
//
// These are the plain forms of the operations: each works on the linear
// pixels alone, with the arithmetic written next to it below.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/editing/enums.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/images.hpp"

namespace ambrisa::render {

// Depth relight: a point light at `light_position` (x and y in the frame's
// unit square, z in depth units) lights the scene by the depth map (one value
// per pixel, 0 nearest to the camera, 1 farthest). For a pixel at normalised
// position (u, v) with depth d, its nearness to the light is
//   n = exp(-D^2 / (2 s^2)),  D^2 = (u - lx)^2 + (v - ly)^2 + (d - lz)^2,
//   s = radius * (0.5 + softness)   (radius 0.5 when absent),
// its brightness b = bf + (bn - bf) n and warmth t = wf + (wn - wf) n (the
// near and far values), and with the amount a its colour becomes
//   r * 2^(a b) * (1 + 0.2 a t),  g * 2^(a b),  b * 2^(a b) * (1 - 0.2 a t),
// mixed in by the mask. The viewport (x, y, width, height, a part of the
// full frame's unit square) places a preview region's pixels in the frame.
struct DepthRelightParams {
  std::optional<float> radius;  // 0.01..2
  float amount = 0;             // 0..1
  std::array<float, 3> light_position{0.5f, 0.5f, 0};
  float softness = 0;  // 0..1
  float warmth_near = 0, warmth_far = 0, brightness_near = 0, brightness_far = 0;  // -1..1
};
std::expected<void, std::string> apply_depth_relight(RgbaImage& image, const std::vector<float>& depth,
                                                     const std::vector<float>* mask,
                                                     const std::optional<std::array<float, 4>>& viewport,
                                                     const DepthRelightParams& params, const CancelToken* cancel);

// Portrait retouch, every strength in percent (0..100), in this order:
// 1. skin smoothing: p += (box5(p) - p) * smoothing/100 * (1 - texture/200),
//    box5 the 5 x 5 mean of the untouched image (edges clamped);
// 2. blemish removal: where a pixel is darker (Rec. 709 luminance) than the
//    9 x 9 mean, p += (box9(p) - p) * blemish/100;
// 3. shine removal: a luminance Y above 0.75 becomes 0.75 + (Y - 0.75) *
//    (1 - shine/100), the colour scaled with it;
// 4. face brightening: p *= 1 + 0.5 * brightening/100;
// 5. teeth whitening: p = Y + (p - Y) * (1 - 0.5 * teeth/100);
// 6. eye enhancement: p = Y + (p - Y) * (1 + 0.3 * eyes/100);
// each step weighted per pixel by the mask; alpha kept. Face slimming and
// the body values reshape the frame and are taken as given but not drawn.
struct PortraitRetouchParams {
  float skin_smoothing = 0, skin_texture = 0, shine_removal = 0, blemish_removal = 0;
  float eye_strength = 0, teeth_strength = 0, face_brightening = 0, face_slimming = 0;
  float body_adjustment = 0, body_contour = 0, body_shape = 0;  // body_shape -100..100
  float body_contour_focus = 0.55f;                              // 0.25..0.8
};
std::expected<void, std::string> apply_portrait_retouch(RgbaImage& image, const std::vector<float>* mask,
                                                        const PortraitRetouchParams& params,
                                                        const CancelToken* cancel);

// Sky replacement: the sky image is fitted to the frame (cover: its smaller
// scale fills the frame; contain: it fits inside), times `scale`, turned by
// `rotation_degrees` about its centre, and placed with its centre at
// x = W/2 + offset_x W and its bottom edge on the horizon row
// horizon H + offset_y H. Where it lies, with w = mask * strength * sky
// alpha, a pixel becomes relit + (sky - relit) * w (sky sampled bilinearly);
// elsewhere w = 0. The foreground is relit by the sky's mean colour m (Rec.
// 709 luminance Y_m): gains g_c = 1 + environment_light (m_c / Y_m - 1),
// red times 1 + 0.2 warmth and blue times 1 - 0.2 warmth, green times
// 1 - 0.2 tint; relit = p (1 + (g - 1) relight). Reflection and the edge
// values are taken as given but not drawn.
struct SkyReplacementParams {
  float horizon = 0, rotation_degrees = 0, scale = 1;
  float relight = 0, reflection = 0, edge_refinement = 0, edge_decontamination = 0;
  float strength = 1;
  float environment_light = 0, environment_warmth = 0, environment_tint = 0;
  float offset_x = 0, offset_y = 0;
  editing::ZevirSkyFitMode fit_mode = editing::ZevirSkyFitMode::cover;
};
std::expected<void, std::string> apply_sky_replacement(RgbaImage& image, const std::vector<float>* mask,
                                                       const RgbaImage& sky, const SkyReplacementParams& params,
                                                       const CancelToken* cancel);

// Generated patch at the image's size: w = strength * patch alpha * mask,
// colour = p + (patch - p) * w; alpha kept.
std::expected<void, std::string> apply_generated_patch(RgbaImage& image, const std::vector<float>* mask,
                                                       const RgbaImage& patch, float strength,
                                                       const CancelToken* cancel);

// "generated patch contains non-finite pixels" (colour) or "generated patch
// alpha contains non-finite values".
std::expected<void, std::string> check_patch_pixels_finite(const RgbaImage& patch);

}  // namespace ambrisa::render

#pragma once

// The display preview pass on the CPU: the same arithmetic as the GPU shader,
// step for step in single precision. It is the render's path when there is no
// device and the reference the shader is tested against.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/gpu/layouts.hpp"
#include "ambrisa/render/curves.hpp"
#include "ambrisa/render/gpu_context.hpp"

namespace ambrisa::render {

// Edits `source` (width x height linear RGBA pixels); the blocks' pixel count,
// width and height must describe the source.
std::vector<float> preview_pass_cpu(const gpu::ZevirParams& params, const gpu::ZevirCurveParams& curve,
                                    std::span<const float> source);

// The scalar values of the global edit, in the document's own units.
struct PreviewGlobals {
  float exposure = 0, contrast = 0, highlights = 0, shadows = 0;
  float temperature = 5600, tint = 0, hue = 0, saturation = 0, luminance = 0;
  std::uint32_t width = 0, height = 0;
  float sharpening = 0, sharpening_mask = 0;
  float luminance_noise_reduction = 0, color_noise_reduction = 0;
  float luminance_noise_detail = 0, luminance_noise_contrast = 0;
  float color_noise_detail = 0, color_noise_smoothness = 0;
  float vignette = 0, vignette_midpoint = 50, vignette_feather = 50, vignette_roundness = 0;
  float vignette_highlights = 0;
  std::uint32_t vignette_style = 1;
  float manual_lens_vignette = 0, manual_lens_vignette_midpoint = 0;
  float lens_vignette = 0, lens_vignette_midpoint = 0;
  std::uint32_t canvas_width = 0, canvas_height = 0;
  std::array<float, 4> vignette_coordinates{0, 0, 0, 0};  // ox, oy, sx, sy
  // whites, blacks, vibrance, texture, clarity, dehaze, grain, HDR compression
  // (percent each), sharpening radius, sharpening detail (percent).
  std::array<float, 10> finishing{0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
};

// Writes the scalar fields of the parameter block (every tool block zero).
// Values the document admits beyond what the pass takes (tint, noise
// reduction, vignette amounts) are clamped to the pass's range; values that
// are not finite, out of any range, or an image that does not fit give an
// error naming the field.
std::expected<gpu::ZevirParams, std::string> pack_preview_globals(const PreviewGlobals& globals);

// The curve lanes in the fixed channel order rgb, luma, red, green, blue;
// lanes above the count hold the identity on all three channels. Refuses more
// than five lanes, a channel twice, fewer than 2 or more than 33 points, and
// points that are not finite or not strictly increasing in x.
std::expected<gpu::ZevirCurveParams, std::string> pack_curve_lanes(const CurveSet* curves);

// Harmony rules of the colour harmonizer.
enum class HarmonyRule {
  Monochromatic, Analogous, AnalogousComplementary, Complementary, SplitComplementary, Dyad, Triad, Tetrad,
  Square, Custom
};

struct HarmonizerNodes {
  std::array<float, 4> hues{0, 0, 0, 0};  // turns, unused nodes 0
  std::uint32_t count = 0;
};

HarmonizerNodes harmonizer_nodes(HarmonyRule rule, float anchor_hue, std::span<const float, 4> custom_hues,
                                 std::uint32_t custom_count);

// Writes the harmonizer block: node hues, per-node saturation, (pull
// strength, neutral protection, pull width, smoothing), and the node count in
// lane y of the last vec4 with the presence mark in lane z.
void pack_color_harmonizer(gpu::ZevirParams& params, const HarmonizerNodes& nodes,
                           std::span<const float, 4> node_saturation, float pull_strength, float neutral_protection,
                           float pull_width, float smoothing);

// Runs the preview shader on the device over `source`: upload, one dispatch,
// readback of the linear result.
std::expected<std::vector<float>, gpu::GpuPreviewError> gpu_preview_pass(const RapidGpuContext& context,
                                                                         const gpu::ZevirParams& params,
                                                                         const gpu::ZevirCurveParams& curve,
                                                                         std::span<const float> source);

}  // namespace ambrisa::render

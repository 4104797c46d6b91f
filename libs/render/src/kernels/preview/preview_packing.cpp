// Packing of the global edit into the preview shader's parameter blocks.

#include <algorithm>
#include <cmath>
#include <limits>

#include "ambrisa/render/preview_shader.hpp"

namespace ambrisa::render {
namespace {

// One named input with inclusive bounds; the name ends up in the error text.
struct Range {
  const char* name;
  float value, low, high;
};

// Stops at the first value out of range and returns its message. An empty string means that the
// whole list passed, which is what the caller tests for.
std::string check(std::initializer_list<Range> ranges) {
  for (const Range& r : ranges) {
    if (!std::isfinite(r.value) || r.value < r.low || r.value > r.high) {
      return std::string("The preview input ") + r.name + " is not a finite value between " +
             std::to_string(r.low) + " and " + std::to_string(r.high) + ".";
    }
  }
  return {};
}

// Wraps to one turn: -0.25 becomes 0.75 and 1.25 becomes 0.25.
float turns(float value) { return value - std::floor(value); }

// Piecewise-linear warp between hue and the harmony wheel.
constexpr float kHue[] = {0.0f, 1.0f / 6, 1.0f / 3, 0.5f, 2.0f / 3, 5.0f / 6, 1.0f};
// Pairs with kHue by index. Both tables must stay strictly increasing and of equal length, because
// warp divides by the gaps and is used in both directions.
constexpr float kWheel[] = {0.0f, 1.0f / 3, 0.472217f, 0.611105f, 0.715271f, 0.8333333f, 1.0f};

// Finds the segment of from that holds v and interpolates in to. Hue 0.25 lies halfway between 1/6
// and 1/3, so on the wheel it lands halfway between 1/3 and 0.472217, at about 0.4028. Input is
// expected in 0 to 1; anything above the last entry returns the last entry of to.
float warp(float v, const float* from, const float* to) {
  for (int i = 0; i < 6; ++i) {
    if (v <= from[i + 1]) {
      const float t = (v - from[i]) / (from[i + 1] - from[i]);
      return to[i] + (to[i + 1] - to[i]) * t;
    }
  }
  return to[6];
}

}  // namespace

// Works in a fixed order: clamp the four lenient inputs, check the ranges, check the sizes and
// coordinates, and just then convert. The conversions rely on those checks and do none of their
// own.
std::expected<gpu::ZevirParams, std::string> pack_preview_globals(const PreviewGlobals& g) {
  // The document admits wider ranges for these than the pass takes: clamp
  // them so a valid document is never refused.
  const float tint = std::isfinite(g.tint) ? std::clamp(g.tint, -100.0f, 100.0f) : g.tint;
  // A non-finite value is passed on unclamped so that the check below refuses it by name; clamping
  // would turn infinity into a valid 100. A finite 130 becomes 100 and is accepted.
  const float luminance_nr =
      std::isfinite(g.luminance_noise_reduction) ? std::clamp(g.luminance_noise_reduction, 0.0f, 100.0f)
                                                 : g.luminance_noise_reduction;
  const float color_nr = std::isfinite(g.color_noise_reduction) ? std::clamp(g.color_noise_reduction, 0.0f, 100.0f)
                                                                : g.color_noise_reduction;
  const float vignette = std::isfinite(g.vignette) ? std::clamp(g.vignette, -100.0f, 100.0f) : g.vignette;
  const auto& f = g.finishing;
  // Tint, vignette and the two noise reductions must be listed through their clamped copies.
  // Naming the fields of g here would refuse documents that the clamps are meant to admit.
  std::string error = check({
      {"exposure", g.exposure, -32, 32},
      {"contrast", g.contrast, -100, 100},
      {"highlights", g.highlights, -100, 100},
      {"shadows", g.shadows, -100, 100},
      {"temperature", g.temperature, 0, 12000},
      {"tint", tint, -100, 100},
      {"hue shift", g.hue, -360, 360},
      {"saturation", g.saturation, -100, 100},
      {"luminance", g.luminance, -100, 100},
      {"sharpening", g.sharpening, 0, 100},
      {"sharpening mask", g.sharpening_mask, 0, 100},
      {"luminance noise reduction", luminance_nr, 0, 100},
      {"colour noise reduction", color_nr, 0, 100},
      {"luminance noise detail", g.luminance_noise_detail, 0, 100},
      {"luminance noise contrast", g.luminance_noise_contrast, 0, 100},
      {"colour noise detail", g.color_noise_detail, 0, 100},
      {"colour noise smoothness", g.color_noise_smoothness, 0, 100},
      {"vignette amount", vignette, -100, 100},
      {"vignette midpoint", g.vignette_midpoint, 0, 100},
      {"vignette feather", g.vignette_feather, 0, 100},
      {"vignette roundness", g.vignette_roundness, -100, 100},
      {"vignette highlight protection", g.vignette_highlights, 0, 100},
      {"manual lens vignette", g.manual_lens_vignette, -100, 100},
      {"manual lens vignette midpoint", g.manual_lens_vignette_midpoint, -50, 100},
      {"lens profile vignette", g.lens_vignette, 0, 100},
      {"lens profile vignette midpoint", g.lens_vignette_midpoint, 0, 1},
      {"whites", f[0], -100, 100},
      {"blacks", f[1], -100, 100},
      {"vibrance", f[2], -100, 100},
      {"texture", f[3], -100, 100},
      {"clarity", f[4], -100, 100},
      {"dehaze", f[5], -100, 100},
      {"grain", f[6], -100, 100},
      {"HDR compression", f[7], -100, 100},
      {"sharpening radius", f[8], 0.5f, 3},
      {"sharpening detail", f[9], 0, 100},
  });
  if (!error.empty()) return std::unexpected(error);
  if (g.vignette_style < 1 || g.vignette_style > 3) {
    return std::unexpected("The preview vignette style must be 1, 2 or 3.");
  }
  if (g.width == 0 || g.height == 0 || g.canvas_width == 0 || g.canvas_height == 0) {
    return std::unexpected("The preview image and its canvas must be at least one pixel wide and high.");
  }
  // The product is taken in 64 bits because pixel_count holds 32. An image of 65536 by 65536 is
  // one past the limit and is refused, though each side is fine by itself.
  if (std::uint64_t{g.width} * g.height > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("The preview image has more than 2^32 pixels.");
  }
  const auto& vc = g.vignette_coordinates;
  const bool finite = std::all_of(vc.begin(), vc.end(), [](float v) { return std::isfinite(v); });
  // The first two values place the first pixel on a canvas of unit size and the last two are the
  // step per pixel. The last pixel must stay below 1: origin 0.25, step 0.005 and width 101 reach
  // 0.75 and pass.
  if (!finite || vc[0] < 0 || vc[1] < 0 || !(vc[2] > 0) || !(vc[3] > 0) ||
      !(vc[0] + vc[2] * float(g.width - 1) < 1.0f) || !(vc[1] + vc[3] * float(g.height - 1) < 1.0f)) {
    return std::unexpected("The preview vignette coordinates do not place the image inside its canvas.");
  }

  gpu::ZevirParams p;
  p.exposure_ev = g.exposure;
  p.contrast = g.contrast / 100;
  p.highlights = g.highlights / 100;
  p.shadows = g.shadows / 100;
  // Centred on 5600, which gives 0. An input of 0 gives -1 and 12000 gives about 1.14, so the
  // range is not symmetrical.
  p.temperature_offset = (g.temperature - 5600) / 5600;
  p.tint = tint / 100;
  p.hue_degrees = g.hue;
  p.saturation_adjust = g.saturation / 100;
  p.luminance_adjust = g.luminance / 100;
  // Cannot wrap, because the product was checked in 64 bits above.
  p.pixel_count = g.width * g.height;
  p.width = g.width;
  p.height = g.height;
  p.sharpening = g.sharpening / 100;
  p.sharpening_mask = g.sharpening_mask / 100;
  p.luminance_noise_reduction = luminance_nr / 100;
  p.color_noise_reduction = color_nr / 100;
  p.luminance_noise_detail = g.luminance_noise_detail / 100;
  p.luminance_noise_contrast = g.luminance_noise_contrast / 100;
  p.color_noise_detail = g.color_noise_detail / 100;
  p.color_noise_smoothness = g.color_noise_smoothness / 100;
  p.vignette = vignette / 100;
  p.lens_vignette = g.lens_vignette / 100;
  // Already a 0 to 1 fraction, unlike its neighbours, so it is not divided by 100.
  p.lens_vignette_midpoint = g.lens_vignette_midpoint;
  p.vignette_canvas_width = g.canvas_width;
  p.vignette_canvas_height = g.canvas_height;
  // Stays in percent because the pass subtracts 50 from it itself; dividing here would shift the
  // start of the vignette.
  p.vignette_midpoint = g.vignette_midpoint;
  p.vignette_feather = g.vignette_feather / 100;
  p.vignette_roundness = g.vignette_roundness / 100;
  p.vignette_highlights = g.vignette_highlights / 100;
  p.vignette_style = g.vignette_style;
  p.manual_lens_vignette = g.manual_lens_vignette / 100;
  // Maps -50..100 onto 0..1, so 25 becomes 0.5.
  p.manual_lens_vignette_midpoint = (g.manual_lens_vignette_midpoint + 50) / 150;
  p.vignette_coordinates = {vc[0], vc[1], vc[2], vc[3]};
  p.global_advanced = {f[0] / 100, f[1] / 100, f[2] / 100, f[3] / 100};
  // The HDR compression percent becomes the pass's 0..1 strength.
  p.global_finish = {f[4] / 100, f[5] / 100, f[6] / 100, f[7] / 100};
  // The radius stays in pixels, 0.5 to 3, while the detail becomes a fraction.
  p.sharpening_controls = {f[8], f[9] / 100, 0, 0};
  return p;
}

// Checks a curve set and lays its curves into consecutive lanes. The pass applies lanes one after
// another, so the order set here is part of the result.
std::expected<gpu::ZevirCurveParams, std::string> pack_curve_lanes(const CurveSet* curves) {
  gpu::ZevirCurveParams params;
  // Prefills the lanes with a straight line from (0, 0) to (1, 1), so a null curve set returns
  // lanes that leave values unchanged.
  for (auto& lane : params.curves) {
    lane.points[0] = {0, 0, 0, 0};
    lane.points[1] = {1, 1, 0, 0};
    lane.count = 2;
    lane.channel = 4;
  }
  if (curves == nullptr) return params;
  // Four additional curves plus the main one match the five channels in kOrder.
  if (curves->additional.size() > 4) return std::unexpected("A tone curve has more than four additional curves.");
  std::vector<CurveChannel> seen{curves->channel};
  for (const ChannelCurve& extra : curves->additional) {
    // Each channel is looked up once below, so a second curve for it would have no lane to go to;
    // the set is refused instead of dropping one.
    if (std::find(seen.begin(), seen.end(), extra.channel) != seen.end()) {
      return std::unexpected("A tone curve has two curves for one channel.");
    }
    seen.push_back(extra.channel);
  }
  constexpr CurveChannel kOrder[] = {CurveChannel::Rgb, CurveChannel::Luma, CurveChannel::Red, CurveChannel::Green,
                                     CurveChannel::Blue};
  for (CurveChannel channel : kOrder) {
    const std::vector<CurvePoint>* points = curve_of(*curves, channel);
    if (points == nullptr) continue;
    if (points->size() < 2 || points->size() > 33) {
      return std::unexpected("A tone curve must have between 2 and 33 points.");
    }
    for (std::size_t i = 0; i < points->size(); ++i) {
      const CurvePoint& pt = (*points)[i];
      // Strictly increasing x keeps the segments from having zero width, where interpolation would
      // have no slope. The finite test comes first, as comparisons alone do not catch an infinite
      // last point.
      if (!std::isfinite(pt.x) || !std::isfinite(pt.y) || (i > 0 && !(pt.x > (*points)[i - 1].x))) {
        return std::unexpected("A tone curve's points must be finite with x strictly increasing.");
      }
    }
    // Lanes are filled without gaps: if just the Rgb and Blue curves exist, they take two
    // neighbouring lanes in that order.
    auto& lane = params.curves[params.count];
    for (std::size_t i = 0; i < points->size(); ++i) lane.points[i] = {(*points)[i].x, (*points)[i].y, 0, 0};
    for (std::size_t i = points->size(); i < 33; ++i) lane.points[i] = {};
    lane.count = static_cast<std::uint32_t>(points->size());
    // The pass picks the channels to change by this number, so renumbering CurveChannel would
    // redirect curves without any error.
    lane.channel = static_cast<std::uint32_t>(channel);
    ++params.count;
  }
  return params;
}

HarmonizerNodes harmonizer_nodes(HarmonyRule rule, float anchor_hue, std::span<const float, 4> custom_hues,
                                 std::uint32_t custom_count) {
  HarmonizerNodes nodes;
  if (rule == HarmonyRule::Custom) {
    for (int i = 0; i < 4; ++i) nodes.hues[i] = turns(custom_hues[i]);
    // Capped at four, the number of hue slots.
    nodes.count = std::min(custom_count, 4u);
    return nodes;
  }
  std::vector<float> offsets;
  switch (rule) {
    case HarmonyRule::Monochromatic: offsets = {0}; break;
    case HarmonyRule::Analogous: offsets = {-1.0f / 12, 0, 1.0f / 12}; break;
    case HarmonyRule::AnalogousComplementary: offsets = {-1.0f / 12, 0, 1.0f / 12, 0.5f}; break;
    case HarmonyRule::Complementary: offsets = {0, 0.5f}; break;
    case HarmonyRule::SplitComplementary: offsets = {0, 5.0f / 12, 7.0f / 12}; break;
    case HarmonyRule::Dyad: offsets = {-1.0f / 12, 1.0f / 12}; break;
    case HarmonyRule::Triad: offsets = {0, 1.0f / 3, 2.0f / 3}; break;
    case HarmonyRule::Tetrad: offsets = {-1.0f / 12, 1.0f / 12, 5.0f / 12, 7.0f / 12}; break;
    case HarmonyRule::Square: offsets = {0, 0.25f, 0.5f, 0.75f}; break;
    case HarmonyRule::Custom: break;
  }
  const float wheel = warp(turns(anchor_hue), kHue, kWheel);
  // Wrapping after the addition keeps the wheel position inside the tables when the offset is
  // negative or passes a full turn.
  for (std::size_t i = 0; i < offsets.size(); ++i) nodes.hues[i] = warp(turns(wheel + offsets[i]), kWheel, kHue);
  nodes.count = static_cast<std::uint32_t>(offsets.size());
  return nodes;
}

// Fills the four blocks that the pass reads: hues, saturations, controls, then flags. The 1 in the
// last block switches the step on, though the pass still skips it when pull_strength is at most
// 0.0001.
void pack_color_harmonizer(gpu::ZevirParams& params, const HarmonizerNodes& nodes,
                           std::span<const float, 4> node_saturation, float pull_strength, float neutral_protection,
                           float pull_width, float smoothing) {
  params.color_harmonizer[0] = {nodes.hues[0], nodes.hues[1], nodes.hues[2], nodes.hues[3]};
  params.color_harmonizer[1] = {node_saturation[0], node_saturation[1], node_saturation[2], node_saturation[3]};
  params.color_harmonizer[2] = {pull_strength, neutral_protection, pull_width, smoothing};
  params.color_harmonizer[3] = {0, static_cast<float>(nodes.count), 1, 0};
}

}  // namespace ambrisa::render

// The value ranges of the parameter records that edit operations carry.
#include <algorithm>
#include <cmath>

#include "ambrisa/editing/operation_checks.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "check_support.hpp"

namespace ambrisa::editing {

namespace checks {

// Decodes one code point at a time and reports those below U+0020 and from U+007F to U+009F. Text
// that does not decode as UTF-8 also gives true, so a caller that refuses control characters
// refuses broken bytes too. A plain byte test would be wrong: U+00C5 is stored as C3 85, and its
// second byte alone looks like a control code. Empty text gives false.
bool has_control_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto c = platform::decode_utf8(text, at);
    if (!c) return true;
    if (c->value < 0x20 || (c->value >= 0x7f && c->value <= 0x9f)) return true;
    at += c->length;
  }
  return false;
}

}  // namespace checks

using checks::all_in;
using checks::in;

namespace {

OperationCheck refuse(OperationFault fault) { return std::unexpected(OperationCheckError{fault}); }

// Accepts 2 to 33 points with both coordinates in 0 to 1 and x strictly rising. (0,0), (0.5,0.4),
// (1,1) passes, while two points at x 0.5 fail. The ends need not lie at x 0 and 1.
bool curve_points_valid(const std::vector<Float2>& points) {
  if (points.size() < 2 || points.size() > 33) return false;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!in(points[i][0], 0, 1) || !in(points[i][1], 0, 1)) return false;
    // Equal x values are refused as well as falling ones, so neighbouring points have a positive
    // distance in x.
    if (i > 0 && !(points[i][0] > points[i - 1][0])) return false;
  }
  return true;
}

// A trimmed text of 1 to 160 bytes without control characters.
bool is_short_clean_text(std::string_view text) {
  // Only the trimmed view is measured and searched, so outer whitespace neither counts nor fails,
  // and the caller's text keeps it. The limit is in bytes: 160 bytes hold 80 two-byte letters.
  const auto trimmed = platform::trim_unicode_whitespace(text);
  return !trimmed.empty() && trimmed.size() <= 160 && !checks::has_control_character(trimmed);
}

}  // namespace

bool values_in_range(std::span<const float> values, float low, float high) { return all_in(values, low, high); }

// Accepts 64 hex digits in either case. The lambda takes unsigned char because isxdigit is
// undefined for negative values, which a plain char can give for bytes from 0x80.
bool is_blob_hash_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// A missing label passes but a blank one does not, so "no label" has to be an empty optional and
// not an empty string.
bool is_valid_operation_label(const std::optional<std::string>& label) { return !label || is_short_clean_text(*label); }

bool is_valid_semantic_part(std::string_view part) { return is_short_clean_text(part); }

// All limits join into one result, so a single field out of range refuses the whole record with
// the parameter fault and does not tell which field it was. No field is exempt when it is zero:
// temperature_kelvin must lie in 2000 to 12000. The standard deviations start at 0.0001, which
// keeps them above zero.
OperationCheck validate_adjustment(const ZevirAdjustment& a) {
  const bool valid =
      in(a.exposure_ev, -32, 32) && all_in({a.contrast, a.highlights, a.shadows, a.whites, a.blacks}, -100, 100) &&
      in(a.temperature_kelvin, 2000, 12000) && in(a.temperature_relative, -100, 100) && in(a.tint, -500, 500) &&
      all_in({a.saturation, a.vibrance, a.texture, a.clarity, a.dehaze, a.grain, a.vignette}, -100, 100) &&
      in(a.vignette_midpoint, 0, 100) && a.vignette_style >= 1 && a.vignette_style <= 3 &&
      all_in({a.vignette_feather, a.vignette_highlight_contrast}, 0, 100) && in(a.vignette_roundness, -100, 100) &&
      in(a.lens_vignette, -100, 100) && in(a.lens_vignette_midpoint, -50, 100) &&
      all_in({a.sharpness, a.luminance_noise_reduction, a.color_noise_reduction}, -100, 100) &&
      all_in({a.luminance_noise_detail, a.luminance_noise_contrast, a.color_noise_detail, a.color_noise_smoothness}, 0,
             100) &&
      in(a.grain_size, 0.1f, 4) && all_in({a.grain_roughness, a.grain_color, a.grain_highlight_protection}, 0, 1) &&
      in(a.grain_shadow_bias, -1, 1) &&
      all_in({a.color_transfer_strength, a.color_transfer_preserve_luminance}, 0, 1) &&
      all_in(a.color_transfer_source_mean, -1, 2) && all_in(a.color_transfer_target_mean, -1, 2) &&
      all_in(a.color_transfer_source_std, 0.0001f, 2) && all_in(a.color_transfer_target_std, 0.0001f, 2);
  if (!valid) return refuse(OperationFault::parameter);
  return {};
}

// Refuses with the curve fault in each case. Beside the main curve there may be up to four
// additional ones, each for a channel of its own.
OperationCheck validate_tone_curve(const ZevirToneCurve& curve) {
  if (curve.additional_curves.size() > 4) return refuse(OperationFault::curve);
  if (curve.parametric) {
    const auto& p = *curve.parametric;
    // The three splits must rise strictly, so no zone between them is empty: 25, 50, 75 passes and
    // 50, 50, 75 fails.
    if (!all_in({p.shadows, p.darks, p.lights, p.highlights}, -100, 100) ||
        !all_in({p.shadow_split, p.midtone_split, p.highlight_split}, 0, 100) ||
        !(p.shadow_split < p.midtone_split && p.midtone_split < p.highlight_split)) {
      return refuse(OperationFault::curve);
    }
  }
  // Starting with the main curve's channel makes an additional curve for that same channel count
  // as a duplicate. The list holds at most five entries, so a linear search is enough.
  std::vector<ZevirCurveChannel> seen{curve.channel};
  for (const auto& extra : curve.additional_curves) {
    if (std::find(seen.begin(), seen.end(), extra.channel) != seen.end() || !curve_points_valid(extra.points)) {
      return refuse(OperationFault::curve);
    }
    seen.push_back(extra.channel);
  }
  // The main curve needs its points even when parametric values are present; an empty list is
  // refused.
  if (!curve_points_valid(curve.points)) return refuse(OperationFault::curve);
  return {};
}

// The scales differ: balance runs from -1 to 1, blending from 0 to 100. Like the other bool checks
// below, it leaves the choice of fault to the caller.
bool validate_local_color_grading(const ZevirLocalColorGrading& g) {
  return all_in(g.shadows, -1, 1) && all_in(g.midtones, -1, 1) && all_in(g.highlights, -1, 1) &&
         all_in(g.global, -1, 1) && in(g.balance, -1, 1) && in(g.blending, 0, 100);
}

// A layer without strokes passes, but a stroke without points does not. The list sizes are tested
// before their elements, so an oversized list is refused without being walked.
bool validate_draw_layer(const ZevirDrawLayer& layer) {
  if (layer.layer_blob.size() != 64 || !in(layer.opacity, 0, 1) || !in(layer.scale, 0.01f, 8) ||
      layer.strokes.size() > 100'000) {
    return false;
  }
  for (const ZevirDrawStroke& s : layer.strokes) {
    if (s.points.empty() || s.points.size() > 100'000) return false;
    // Pressures and tilts are optional lists parallel to points: each is empty or has one entry
    // per point, so one index names the same sample in all of them.
    if (!s.pressures.empty() && s.pressures.size() != s.points.size()) return false;
    if (!s.tilts.empty() && s.tilts.size() != s.points.size()) return false;
    for (const auto& p : s.points) {
      if (!all_in(p, 0, 1)) return false;
    }
    if (!all_in(s.pressures, 0, 1)) return false;
    for (const auto& t : s.tilts) {
      if (!all_in(t, -90, 90)) return false;
    }
    if (!all_in(s.color, 0, 1) || !in(s.size, 0.0001f, 1) || !in(s.opacity, 0, 1)) return false;
  }
  return true;
}

// Size, roughness, color, highlight protection and shadow bias have the same limits as the grain
// fields in validate_adjustment, so change both together. The amount differs: 0 to 1 here, -100 to
// 100 there.
bool validate_film_grain(const ZevirFilmGrain& r) {
  return all_in({r.amount, r.roughness, r.color, r.highlight_protection}, 0, 1) && in(r.size, 0.1f, 4) &&
         in(r.shadow_bias, -1, 1);
}

// Three scales meet here: hues within 180 either way, sampled values 0 to 1, and shifts within 100
// either way. The floor of 0.001 refuses a range or variance of zero.
bool validate_point_color(const ZevirPointColor& r) {
  return all_in({r.sample_hue, r.hue}, -180, 180) && all_in({r.sample_saturation, r.sample_luminance}, 0, 1) &&
         all_in({r.range, r.variance}, 0.001f, 1) && all_in({r.saturation, r.luminance}, -100, 100);
}

bool validate_color_balance_rgb(const ZevirColorBalanceRgb& r) {
  return in(r.contrast, -1, 1) && in(r.grey_fulcrum, 0.001f, 1) &&
         all_in({r.saturation_global, r.saturation_shadows, r.saturation_midtones, r.saturation_highlights,
                 r.shadows_lift, r.midtones_power, r.highlights_gain, r.shadows_chroma, r.midtones_chroma,
                 r.highlights_chroma, r.vibrance, r.brilliance},
                -1, 1) &&
         all_in({r.shadows_hue, r.midtones_hue, r.highlights_hue}, -180, 180);
}

// Repeats the limits of the color_transfer fields in validate_adjustment; a limit changed in one
// place only would let the two forms disagree.
bool validate_color_transfer(const ZevirColorTransfer& r) {
  return all_in(r.source_mean, -1, 2) && all_in(r.target_mean, -1, 2) && all_in(r.source_std, 0.0001f, 2) &&
         all_in(r.target_std, 0.0001f, 2) && all_in({r.strength, r.preserve_luminance}, 0, 1);
}

// Besides the ranges, this requires a channel matrix that is not close to singular. The identity
// has determinant 1 and passes; two equal rows give 0 and fail. A diagonal of 0.005 gives
// 0.000000125 and fails too, although it could be inverted.
bool validate_color_calibration(const ZevirColorCalibration& c) {
  for (const auto& row : c.channel_matrix) {
    if (!all_in(row, -8, 8)) return false;
  }
  const auto& m = c.channel_matrix;
  // Expansion along the first row. The entries were bounded to 8 first, so each of the six
  // products is at most 512 in size.
  const float det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                    m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                    m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  return in(c.mix, 0, 1) && all_in({c.source_temperature_kelvin, c.target_temperature_kelvin}, 1667, 25000) &&
         in(c.strength, 0, 1) && std::abs(det) > 0.000001f && in(c.saturation, -1, 1) && in(c.brightness_ev, -4, 4) &&
         in(c.gray, -1, 1) && in(c.gamut_compression, 0, 1);
}

bool validate_contrast_equalizer(const ZevirContrastEqualizer& p) {
  return all_in(p.luma_scales, -1, 1) && all_in(p.chroma_scales, -1, 1) && in(p.edge_threshold, 0.001f, 1) &&
         p.max_scale >= 1 && p.max_scale <= 5;
}

bool validate_atmosphere(const ZevirAtmosphereParams& p) {
  return all_in({p.fog, p.glow, p.warmth, p.depth, p.rays, p.ray_length}, 0, 100) && all_in(p.ray_position, 0, 1);
}

// Missing highlight bands pass; when present they share the limits of the ordinary bands.
bool validate_tone_equalizer(const ZevirToneEqualizer& p) {
  return all_in(p.bands, -4, 4) && (!p.highlight_bands || all_in(*p.highlight_bands, -4, 4)) &&
         p.mask_blur_radius >= 1 && p.mask_blur_radius <= 128 && in(p.mask_contrast, -2, 2) &&
         in(p.exposure_compensation, -4, 4);
}

bool capture_sharpen_in_range(const ZevirCaptureSharpen& p) {
  return all_in({p.radius, p.boost}, 0, 8) && all_in({p.threshold, p.center}, 0, 1) && p.iterations >= 1 &&
         p.iterations <= 8;
}

// hue spans 180 to either side, while sigma_theta ends at 6.28319, two pi rounded up, so a full
// turn in radians still passes.
bool color_primaries_in_range(const ZevirColorPrimaries& p) {
  return in(p.white_level, -2, 16) && in(p.gamut_coverage, 0, 100) && in(p.sigma_l, 1, 100) &&
         in(p.sigma_rho, 0.01f, 2) && in(p.sigma_theta, 0.01f, 6.28319f) && in(p.neutral_protection, 0, 2) &&
         all_in(p.hue, -180, 180) && all_in(p.saturation, -100, 100) && all_in(p.brightness, -0.25f, 0.25f);
}

// Hues run from 0 to 1 here, not over 180 either way as in color_primaries_in_range. custom_hue
// and node_saturation are checked whole, whatever num_custom_nodes says, so entries beyond that
// count must be in range too.
bool color_harmonizer_in_range(const ZevirColorHarmonizer& p) {
  return all_in({p.anchor_hue, p.pull_strength, p.neutral_protection}, 0, 1) && in(p.pull_width, 0.25f, 4) &&
         all_in(p.custom_hue, 0, 1) && p.num_custom_nodes >= 2 && p.num_custom_nodes <= 4 &&
         all_in(p.node_saturation, 0, 2) && in(p.smoothing, 0, 2);
}

// Exposure and contrast have no limits but must be finite, which refuses NaN and both infinities.
bool validate_scene_tone_map(const ZevirSceneToneMap& p) {
  return in(p.strength, 0, 1) && std::isfinite(p.exposure_ev) && std::isfinite(p.contrast);
}

bool validate_denoise_profile_source(const ZevirDenoiseProfileSource& s) {
  return !platform::trim_unicode_whitespace(s.camera_make).empty() &&
         !platform::trim_unicode_whitespace(s.camera_model).empty() && s.iso != 0;
}

// noise_b may be negative, noise_a may not. The source is optional, but one that is given needs a
// camera make and model that are not blank and a nonzero ISO.
bool validate_denoise_profile(const ZevirDenoiseProfile& p) {
  return all_in({p.strength, p.shadows}, 0, 1) && all_in(p.noise_a, 0, 1) && all_in(p.noise_b, -1, 1) &&
         in(p.edge_threshold, 0.0001f, 1) && (!p.profile_source || validate_denoise_profile_source(*p.profile_source));
}

bool manual_perspective_in_range(const ZevirManualPerspective& p) {
  return all_in({p.vertical, p.horizontal, p.aspect, p.x_offset, p.y_offset}, -100, 100) && in(p.scale, 1, 400);
}

}  // namespace ambrisa::editing

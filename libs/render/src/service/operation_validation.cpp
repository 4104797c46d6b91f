#include "ambrisa/render/operation_validation.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "ambrisa/editing/profile_registry.hpp"
#include "ambrisa/render/camera_profile.hpp"
#include "ambrisa/render/contrast_equalizer.hpp"
#include "ambrisa/render/draw_layers.hpp"
#include "ambrisa/render/post_process.hpp"
#include "ambrisa/render/preview_records.hpp"
#include "ambrisa/render/projective.hpp"
#include "ambrisa/render/resampling_warps.hpp"
#include "ambrisa/render/tone_equalizer.hpp"

namespace ambrisa::render {

namespace {

namespace ops = editing::operations;
using Result = std::expected<void, RapidError>;

Result ok() { return {}; }
Result refuse(RapidErrorKind kind = RapidErrorKind::InvalidParameter) { return std::unexpected(RapidError{kind, {}}); }
Result require(bool holds) { return holds ? ok() : refuse(); }

bool in(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }
bool all_in(std::initializer_list<float> values, float low, float high) {
  return std::all_of(values.begin(), values.end(), [&](float v) { return in(v, low, high); });
}
template <std::size_t N>
bool all_in(const std::array<float, N>& values, float low, float high) {
  return values_in_range(values, low, high);
}

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// A present text is not blank and at most `limit` bytes.
bool optional_text_valid(const std::optional<std::string>& text, std::size_t limit) {
  return !text || (!is_blank(*text) && text->size() <= limit);
}

// The mask check every stored mask reference passes before the render.
Result mask_check(const editing::ZevirMaskRef& mask, const editing::ZevirEditDocument& document) {
  return validate_blob_reference(mask, document.source.source_blob) ? ok() : refuse(RapidErrorKind::InvalidMask);
}
Result optional_mask_check(const std::optional<editing::ZevirMaskRef>& mask,
                           const editing::ZevirEditDocument& document) {
  return mask ? mask_check(*mask, document) : ok();
}

bool protection_valid(float value) { return in(value, -1, 1); }

bool hsl_block_valid(const std::optional<editing::Float3>& hsl) {
  return !hsl || (in((*hsl)[0], -360, 360) && in((*hsl)[1], -100, 100) && in((*hsl)[2], -100, 100));
}

bool grading_valid(const editing::ZevirLocalColorGrading& grading) {
  return all_in(grading.shadows, -1, 1) && all_in(grading.midtones, -1, 1) && all_in(grading.highlights, -1, 1) &&
         all_in(grading.global, -1, 1) && in(grading.balance, -1, 1) && in(grading.blending, 0, 100);
}

bool curve_points_valid(const std::vector<editing::Float2>& points) {
  if (points.size() < 2 || points.size() > 33) return false;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!in(points[i][0], 0, 1) || !in(points[i][1], 0, 1)) return false;
    if (i > 0 && !(points[i][0] > points[i - 1][0])) return false;
  }
  return true;
}

Result curve_valid(const editing::ZevirToneCurve& curve) { return validate_tone_curve(curve); }

bool projective_offsets_valid(const std::array<float, 8>& offsets) {
  return projective_map_from_corners(quad_from_offsets(offsets)).has_value();
}

Result check(const ops::Global& op, const editing::ZevirEditDocument&) { return validate_adjustment(op.adjustment); }
Result check(const ops::Curve& op, const editing::ZevirEditDocument&) { return curve_valid(op.curve); }
Result check(const ops::Hsl& op, const editing::ZevirEditDocument&) {
  return require(in(op.hue, -360, 360) && in(op.saturation, -100, 100) && in(op.luminance, -100, 100));
}
Result check(const ops::WhiteBalancePicker& op, const editing::ZevirEditDocument&) {
  return require(all_in(op.point, 0, 1) && in(op.radius, 0.001f, 0.25f));
}
Result check(const ops::HslMixer& op, const editing::ZevirEditDocument&) {
  for (const auto& channel : op.mixer.channels) {
    if (!in(channel.hue, -180, 180) || !in(channel.saturation, -100, 100) || !in(channel.luminance, -100, 100)) {
      return refuse();
    }
  }
  return ok();
}
Result check(const ops::BlackWhiteMix& op, const editing::ZevirEditDocument&) {
  return require(all_in(op.channels, -100, 100));
}
Result check(const ops::ColorGrading& op, const editing::ZevirEditDocument&) {
  return require(all_in(op.shadows, -1, 1) && all_in(op.midtones, -1, 1) && all_in(op.highlights, -1, 1) &&
                 all_in(op.global, -1, 1) && in(op.balance, -1, 1) && in(op.blending, 0, 100));
}
Result check(const ops::ExternalEditBase& op, const editing::ZevirEditDocument& document) {
  return require(is_blob_hash_text(op.output_blob) && op.width == document.source.width &&
                 op.height == document.source.height && std::uint64_t{op.width} * op.height <= 64'000'000);
}
Result check(const ops::DiffuseSharpen& op, const editing::ZevirEditDocument&) {
  const auto& p = op.params;
  return require(p.iterations <= 64 && in(p.radius, 0, 64) && in(p.sharpness, -1, 1) && in(p.threshold, 0.0001f, 1));
}
Result check(const ops::RawDenoise& op, const editing::ZevirEditDocument&) {
  const auto& p = op.profile;
  bool noise = p.noise_a.size() == p.noise_b.size() && !p.noise_a.empty() && p.noise_a.size() <= 16 &&
               std::all_of(p.noise_a.begin(), p.noise_a.end(), [](float v) { return std::isfinite(v) && v >= 0; }) &&
               values_in_range(p.noise_b, 0, 1);
  return require(in(p.strength, 0, 1) && !is_blank(p.profile_id) && p.profile_id.size() <= 160 && p.cfa_width != 0 &&
                 p.cfa_height != 0 && p.iso_min != 0 && p.iso_max >= p.iso_min && !is_blank(p.model_profile) && noise);
}
Result check(const ops::RestorationProtection& op, const editing::ZevirEditDocument& document) {
  if (auto masked = mask_check(op.mask, document); !masked) return masked;
  return require(in(op.strength, 0, 1));
}
Result check(const ops::Lut3d& op, const editing::ZevirEditDocument&) {
  return require(is_blob_hash_text(op.lut_blob) && in(op.strength, 0, 1));
}
Result check(const ops::Geometry& op, const editing::ZevirEditDocument&) {
  if (!in(op.rotation_degrees, -360, 360) || !all_in(op.perspective, -4, 4)) return refuse();
  if (op.perspective_warp != editing::ZevirPerspectiveWarp::bilinear && !projective_offsets_valid(op.perspective)) {
    return refuse();
  }
  if (op.crop) {
    const auto& c = *op.crop;
    bool rect = all_in(c, 0, 1) && c[2] > 0 && c[3] > 0 && c[0] + c[2] <= 1 && c[1] + c[3] <= 1;
    if (!rect) return refuse();
  }
  return ok();
}
Result check(const ops::PerspectiveTransform& op, const editing::ZevirEditDocument&) {
  return require(validate_manual_perspective(op.params));
}
Result check(const ops::LensCorrection& op, const editing::ZevirEditDocument&) {
  if (op.profile_id && is_blank(*op.profile_id)) return refuse();
  if (op.profile_data && (!op.profile_id || op.profile_data->profile_id != *op.profile_id)) return refuse();
  return require(in(op.distortion, -100, 100) && in(op.chromatic_aberration, -100, 100) && in(op.vignette, -100, 100));
}
Result check(const ops::Detail& op, const editing::ZevirEditDocument&) {
  return require(all_in({op.sharpening, op.sharpening_mask, op.luminance_noise_reduction, op.color_noise_reduction,
                         op.raw_detail, op.super_resolution, op.sharpening_detail},
                        0, 100) &&
                 in(op.sharpening_radius, 0.5f, 3) && in(op.super_resolution_strength, 0, 1));
}
Result check(const ops::HighlightReconstruction& op, const editing::ZevirEditDocument&) {
  return require(in(op.strength, 0, 1));
}
Result check(const ops::FlatField& op, const editing::ZevirEditDocument&) {
  return require(is_blob_hash_text(op.calibration_blob));
}
Result check(const ops::Local& op, const editing::ZevirEditDocument& document) {
  if (auto masked = mask_check(op.mask, document); !masked) return masked;
  if (auto adjusted = validate_adjustment(op.adjustment); !adjusted) return adjusted;
  if (!hsl_block_valid(op.hsl)) return refuse();
  if (op.curve) {
    if (auto curve = curve_valid(*op.curve); !curve) return curve;
  }
  return require(!op.grading || grading_valid(*op.grading));
}
template <class Gradient>
Result gradient_tail(const Gradient& op) {
  if (!in(op.feather, 0, 1) || !protection_valid(op.restoration_protection)) return refuse();
  if (auto adjusted = validate_adjustment(op.adjustment); !adjusted) return adjusted;
  if (!hsl_block_valid(op.hsl)) return refuse();
  if (op.curve) {
    if (auto curve = curve_valid(*op.curve); !curve) return curve;
  }
  return require(!op.grading || grading_valid(*op.grading));
}
Result check(const ops::LinearGradientLocal& op, const editing::ZevirEditDocument&) {
  if (!all_in(op.start, 0, 1) || !all_in(op.end, 0, 1) || op.start == op.end) return refuse();
  return gradient_tail(op);
}
Result check(const ops::RadialGradientLocal& op, const editing::ZevirEditDocument&) {
  if (!all_in(op.center, 0, 1) || !all_in(op.radius, 0.0001f, 1)) return refuse();
  return gradient_tail(op);
}
Result check(const ops::DepthRangeLocal& op, const editing::ZevirEditDocument&) {
  if (!is_blob_hash_text(op.depth_blob) || !all_in(op.depth_range, 0, 1) || op.depth_range[0] > op.depth_range[1] ||
      !in(op.feather, 0, 1)) {
    return refuse();
  }
  return validate_adjustment(op.adjustment);
}
Result check(const ops::LensBlur& op, const editing::ZevirEditDocument&) {
  return require(is_blob_hash_text(op.depth_blob) && all_in({op.focus_depth, op.radius, op.feather, op.bokeh}, 0, 1));
}
Result check(const ops::AutoEnhance& op, const editing::ZevirEditDocument&) { return require(in(op.intensity, 0, 1)); }
Result check(const ops::HdrToneMap& op, const editing::ZevirEditDocument&) { return require(in(op.strength, 0, 1)); }
Result check(const ops::PortraitRetouch& op, const editing::ZevirEditDocument& document) {
  if (auto masked = mask_check(op.mask, document); !masked) return masked;
  if (op.face_index && *op.face_index > 9999) return refuse();
  return require(all_in({op.skin_smoothing, op.skin_texture, op.shine_removal, op.blemish_removal, op.eye_enhancement,
                         op.teeth_whitening, op.face_brightening, op.face_slimming, op.body_adjustment,
                         op.body_contour},
                        0, 100) &&
                 in(op.body_shape, -100, 100) && in(op.body_contour_focus, 0.25f, 0.8f));
}
Result check(const ops::Retouch& op, const editing::ZevirEditDocument& document) {
  if (auto masked = optional_mask_check(op.target_mask, document); !masked) return masked;
  if (!all_in(op.source_point, 0, 1) || !all_in(op.target_point, 0, 1) || !in(op.radius, 0.0001f, 1)) return refuse();
  if (op.radius_y) {
    if (!in(*op.radius_y, 0.0001f, 1)) return refuse();
    if (op.mode == editing::ZevirRetouchMode::content_aware && std::abs(*op.radius_y - op.radius) > 0.0001f) {
      return refuse();
    }
  }
  return require(in(op.feather, 0, 1) && in(op.opacity, 0, 1));
}
Result check(const ops::CameraProfile& op, const editing::ZevirEditDocument&) {
  return require(editing::is_valid_camera_profile(op.profile));
}
Result check(const ops::SkyReplacement& op, const editing::ZevirEditDocument& document) {
  if (auto masked = mask_check(op.mask, document); !masked) return masked;
  return require(is_blob_hash_text(op.sky_blob) && in(op.horizon, 0, 1) && in(op.rotation_degrees, -360, 360) &&
                 in(op.scale, 0.01f, 100) &&
                 all_in({op.relight, op.reflection, op.edge_refinement, op.edge_decontamination, op.environment_light,
                         op.environment_warmth},
                        0, 1) &&
                 all_in({op.environment_tint, op.offset_x, op.offset_y}, -1, 1));
}
// Kinds whose record checks live with the stages that apply them.
Result check(const ops::PointColor& op, const editing::ZevirEditDocument&) {
  return require(validate_point_color(op.params));
}
Result check(const ops::ColorHarmonizer& op, const editing::ZevirEditDocument&) {
  return require(validate_color_harmonizer(op.params));
}
Result check(const ops::ColorBalanceRgb& op, const editing::ZevirEditDocument&) {
  return require(validate_color_balance_rgb(op.params));
}
Result check(const ops::ToneEqualizer& op, const editing::ZevirEditDocument&) {
  return require(validate_tone_equalizer(tone_equalizer_of(op.params)));
}
Result check(const ops::ContrastEqualizer& op, const editing::ZevirEditDocument&) {
  return require(validate_contrast_equalizer(op.params));
}
Result check(const ops::ColorCalibration& op, const editing::ZevirEditDocument&) {
  return require(validate_color_calibration(op.params));
}
Result check(const ops::ColorPrimaries& op, const editing::ZevirEditDocument&) {
  return require(validate_color_primaries(op.params));
}
Result check(const ops::DrawLayer& op, const editing::ZevirEditDocument&) {
  return require(validate_draw_layer(op.params));
}
Result check(const ops::FilmGrain& op, const editing::ZevirEditDocument&) {
  return require(validate_film_grain(op.params));
}
Result check(const ops::ColorTransfer& op, const editing::ZevirEditDocument&) {
  return require(validate_color_transfer(op.params));
}
Result check(const ops::CaptureSharpen& op, const editing::ZevirEditDocument&) {
  return require(validate_capture_sharpen(op.params));
}
Result check(const ops::ProfiledDenoise& op, const editing::ZevirEditDocument&) {
  return require(validate_denoise_profile(op.params));
}
Result check(const ops::SceneToneMap& op, const editing::ZevirEditDocument&) {
  return require(validate_scene_tone_map(op.tone_map));
}
Result check(const ops::Atmosphere& op, const editing::ZevirEditDocument&) {
  return require(validate_atmosphere(op.params));
}
Result check(const ops::AtmosphereLocal& op, const editing::ZevirEditDocument& document) {
  if (!validate_atmosphere(op.params)) return refuse();
  return mask_check(op.mask, document);
}
Result check(const ops::RangeLocal& op, const editing::ZevirEditDocument& document) {
  if (!optional_text_valid(op.label, 160)) return refuse();
  const auto& range = op.luminance_range;
  if (!all_in(range, 0, 1) || range[0] > range[1]) return refuse();
  if (op.luminance_trapezoid) {
    const auto& t = *op.luminance_trapezoid;
    if (!all_in(t, 0, 1) || !(t[0] <= t[1] && t[1] <= t[2] && t[2] <= t[3])) return refuse();
    if (op.luminance_sample_point && !all_in(*op.luminance_sample_point, 0, 1)) return refuse();
  } else if (op.luminance_sample_point) {
    return refuse();
  }
  if (!in(op.feather, 0, 1) || !in(op.amount, 0, 1)) return refuse();
  if (auto adjusted = validate_adjustment(op.adjustment); !adjusted) return adjusted;
  if (!hsl_block_valid(op.hsl) || !protection_valid(op.restoration_protection)) return refuse();
  if (op.grading && !grading_valid(*op.grading)) return refuse();
  return optional_mask_check(op.spatial_mask, document);
}
Result check(const ops::ColorRangeLocal& op, const editing::ZevirEditDocument& document) {
  if (!optional_text_valid(op.label, 160)) return refuse();
  if (!in(op.hue_center, -360, 360) || !in(op.hue_width, 0, 360)) return refuse();
  const auto& saturation = op.saturation_range;
  if (!all_in(saturation, 0, 1) || saturation[0] > saturation[1]) return refuse();
  if (op.sample_rgb) {
    if (!all_in(*op.sample_rgb, 0, 1) || (op.sample_point && !all_in(*op.sample_point, 0, 1)) ||
        (op.color_amount && !in(*op.color_amount, 0, 1)) || op.additional_samples.size() > 31) {
      return refuse();
    }
    for (const auto& sample : op.additional_samples) {
      if (!all_in(sample.rgb, 0, 1) || !all_in(sample.point, 0, 1)) return refuse();
    }
  } else if (op.color_amount || !op.additional_samples.empty()) {
    return refuse();
  }
  if (!in(op.feather, 0, 1) || !in(op.amount, 0, 1)) return refuse();
  if (auto adjusted = validate_adjustment(op.adjustment); !adjusted) return adjusted;
  if (auto masked = optional_mask_check(op.spatial_mask, document); !masked) return masked;
  if (!hsl_block_valid(op.hsl) || !protection_valid(op.restoration_protection)) return refuse();
  return require(!op.grading || grading_valid(*op.grading));
}
Result check(const ops::DepthRelight& op, const editing::ZevirEditDocument& document) {
  if (!is_blob_hash_text(op.depth_blob) || (op.radius && !in(*op.radius, 0.01f, 2)) ||
      !all_in({op.amount, op.softness}, 0, 1) || !all_in(op.light_position, 0, 1) ||
      !all_in({op.warmth_near, op.warmth_far, op.brightness_near, op.brightness_far}, -1, 1)) {
    return refuse();
  }
  if (!op.mask_stack.empty()) {
    if (op.mask_stack.size() > 64 || op.mask) return refuse();
    for (const auto& layer : op.mask_stack) {
      if (!validate_blob_reference(layer.mask, document.source.source_blob)) return refuse();
    }
    return ok();
  }
  return require(!op.mask || validate_blob_reference(*op.mask, document.source.source_blob));
}
Result check(const ops::GeneratedPatch& op, const editing::ZevirEditDocument& document) {
  if (op.mask) {
    if (auto masked = mask_check(*op.mask, document); !masked) return masked;
    if (op.mask_blob != op.mask->mask_blob) return refuse(RapidErrorKind::InvalidMask);
  }
  return require(is_blob_hash_text(op.patch_blob) && is_blob_hash_text(op.mask_blob) && in(op.strength, 0, 1) &&
                 optional_text_valid(op.prompt, 4096) && (!op.negative_prompt || op.negative_prompt->size() <= 4096) &&
                 op.mode != editing::ZevirGenerationMode::outpaint && !is_blank(op.model_profile) &&
                 op.model_profile.size() <= 160 && (!op.candidate_id || op.candidate_id->size() <= 80) &&
                 (!op.denoising_strength || in(*op.denoising_strength, 0.05f, 1)) &&
                 (!op.context_margin || in(*op.context_margin, 0, 1)) &&
                 (!op.guidance_scale || in(*op.guidance_scale, 1, 30)) &&
                 (!op.inference_steps || (*op.inference_steps >= 1 && *op.inference_steps <= 100)) &&
                 (!op.active_denoising_steps || (*op.active_denoising_steps >= 1 && *op.active_denoising_steps <= 100)));
}
Result check(const ops::GeneratedCanvas& op, const editing::ZevirEditDocument& document) {
  return require(is_blob_hash_text(op.patch_blob) && in(op.strength, 0, 1) && in(op.restoration_protection, 0, 1) &&
                 generated_canvas_fits_source(op.canvas, document.source.width, document.source.height) &&
                 optional_text_valid(op.prompt, 4096) && !is_blank(op.model_profile) &&
                 op.model_profile.size() <= 160 && (!op.candidate_id || op.candidate_id->size() <= 80));
}
// Kinds without values of their own to check.
template <class Operation>
Result check(const Operation&, const editing::ZevirEditDocument&) {
  return ok();
}

}  // namespace

std::expected<void, RapidError> validate_tone_curve(const editing::ZevirToneCurve& curve) {
  if (curve.additional_curves.size() > 4) return refuse(RapidErrorKind::InvalidCurve);
  if (curve.parametric) {
    const auto& p = *curve.parametric;
    if (!all_in({p.shadows, p.darks, p.lights, p.highlights}, -100, 100) ||
        !all_in({p.shadow_split, p.midtone_split, p.highlight_split}, 0, 100) ||
        !(p.shadow_split < p.midtone_split && p.midtone_split < p.highlight_split)) {
      return refuse(RapidErrorKind::InvalidCurve);
    }
  }
  std::vector<editing::ZevirCurveChannel> seen{curve.channel};
  for (const auto& extra : curve.additional_curves) {
    if (std::find(seen.begin(), seen.end(), extra.channel) != seen.end() || !curve_points_valid(extra.points)) {
      return refuse(RapidErrorKind::InvalidCurve);
    }
    seen.push_back(extra.channel);
  }
  if (!curve_points_valid(curve.points)) return refuse(RapidErrorKind::InvalidCurve);
  return ok();
}

bool values_in_range(std::span<const float> values, float low, float high) {
  return std::all_of(values.begin(), values.end(), [&](float v) { return in(v, low, high); });
}

bool is_blob_hash_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::expected<void, RapidError> validate_adjustment(const editing::ZevirAdjustment& a) {
  bool valid =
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
      in(a.grain_shadow_bias, -1, 1) && all_in({a.color_transfer_strength, a.color_transfer_preserve_luminance}, 0, 1) &&
      all_in(a.color_transfer_source_mean, -1, 2) && all_in(a.color_transfer_target_mean, -1, 2) &&
      all_in(a.color_transfer_source_std, 0.0001f, 2) && all_in(a.color_transfer_target_std, 0.0001f, 2);
  return require(valid);
}

bool validate_manual_perspective(const editing::ZevirManualPerspective& p) {
  if (!all_in({p.vertical, p.horizontal, p.aspect, p.x_offset, p.y_offset}, -100, 100) || !in(p.scale, 1, 400)) {
    return false;
  }
  const float a = 100.0f / std::max(p.scale, 1.0f);
  const float b = std::exp2(-p.aspect / 200.0f);
  const float o = 0.3f * p.vertical / 100.0f, c = 0.3f * p.horizontal / 100.0f;
  const float u = p.x_offset / 200.0f, w = p.y_offset / 200.0f;
  static constexpr float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::array<float, 8> offsets{};
  for (int i = 0; i < 4; ++i) {
    float x = corners[i][0], y = corners[i][1];
    float mx = 0.5f + a * b * (x - 0.5f) + o * a * (y - 0.5f) + u;
    float my = 0.5f + a * (y - 0.5f) + c * a * b * (x - 0.5f) + w;
    offsets[i * 2] = mx - x;
    offsets[i * 2 + 1] = my - y;
  }
  return projective_offsets_valid(offsets);
}

bool validate_blob_reference(const editing::ZevirMaskRef& mask, std::string_view source_blob) {
  if (!is_blob_hash_text(mask.mask_blob) || mask.source_blob != source_blob || mask.width == 0 || mask.height == 0) {
    return false;
  }
  if (!in(mask.feather, 0, 1) || !in(mask.contrast, 0.25f, 4) || !in(mask.opacity, 0, 1) || !in(mask.edge, -1, 1) ||
      !in(mask.edge_offset, -1, 1)) {
    return false;
  }
  if (mask.semantic_part && is_blank(*mask.semantic_part)) return false;
  const auto& t = mask.transform;
  if (!validate_affine_transform({t.a, t.b, t.c, t.d, t.e, t.f})) return false;
  if (!mask.semantic_kind) return !mask.model_profile && !mask.prompt;
  return mask.model_profile && !is_blank(*mask.model_profile) && mask.model_profile->size() <= 160;
}

bool generated_canvas_fits_source(const editing::ZevirGeneratedCanvas& canvas, std::uint32_t source_width,
                                  std::uint32_t source_height) {
  return canvas.source_width == source_width && canvas.source_height == source_height && source_width != 0 &&
         source_height != 0 && std::uint64_t{canvas.offset[0]} + source_width <= canvas.output_width &&
         std::uint64_t{canvas.offset[1]} + source_height <= canvas.output_height;
}

std::expected<void, RapidError> validate_operation(const editing::ZevirOperation& operation,
                                                   const editing::ZevirEditDocument& document) {
  return std::visit([&](const auto& op) { return check(op, document); }, operation);
}

}  // namespace ambrisa::render

// Checks and packing of the tool records the preview shader applies.

#include "ambrisa/render/preview_records.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "ambrisa/render/preview_shader.hpp"

namespace ambrisa::render {
namespace {

// Both bounds are inclusive. NaN and infinities fail even when the interval is wide.
bool in(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

bool finite(std::initializer_list<float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

template <std::size_t N>
bool finite(const std::array<float, N>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

template <std::size_t N>
bool all_in(const std::array<float, N>& values, float low, float high) {
  return std::all_of(values.begin(), values.end(), [&](float v) { return in(v, low, high); });
}

// Rounding goes down, not toward zero, so negative values wrap upward: -0.25 becomes 0.75. The hue
// packing below relies on this.
float fract(float v) { return v - std::floor(v); }

gpu::Vec4 vec4(const editing::Float3& v, float w) { return {v[0], v[1], v[2], w}; }

// Defaults of the global grain settings: within these the plain grain amount
// is all the pass needs.
bool grain_settings_at_defaults(const editing::ZevirAdjustment& a) {
  // The tolerance is absolute, and a NaN setting compares false, so it counts as changed. The seed
  // has no tolerance and must match exactly.
  auto near = [](float v, float d) { return std::abs(v - d) <= 1e-4f; };
  return near(a.grain_size, 1.0f) && near(a.grain_roughness, 0.5f) && near(a.grain_color, 0.0f) &&
         near(a.grain_shadow_bias, 0.0f) && near(a.grain_highlight_protection, 0.25f) &&
         a.grain_seed == 0x9E3779B9u;
}

std::unexpected<std::string> refused(const char* tool) {
  return std::unexpected(std::string("The ") + tool + " parameters are invalid.");
}

}  // namespace

// Only finiteness and the upper limit of four custom nodes are checked here. Values are not held
// to a range.
bool validate_color_harmonizer(const editing::ZevirColorHarmonizer& r) {
  return finite({r.anchor_hue, r.pull_strength, r.neutral_protection, r.pull_width, r.smoothing}) &&
         finite(r.custom_hue) && finite(r.node_saturation) && r.num_custom_nodes <= 4;
}

bool validate_color_primaries(const editing::ZevirColorPrimaries& r) {
  return finite({r.white_level, r.gamut_coverage, r.sigma_l, r.sigma_rho, r.sigma_theta, r.neutral_protection}) &&
         finite(r.hue) && finite(r.saturation) && finite(r.brightness);
}

bool validate_capture_sharpen(const editing::ZevirCaptureSharpen& r) {
  return finite({r.radius, r.threshold, r.boost, r.center});
}

// Enums are translated value by value, not cast, so the two sides may number them differently. The
// last branch catches the rest: a method other than none or bradford becomes Cat16, and a space
// other than srgb_d65 becomes Rec2020.
ColorCalibration color_calibration_of(const editing::ZevirColorCalibration& r) {
  ColorCalibration c;
  c.mix = r.mix;
  c.method = r.method == editing::ZevirCatMethod::none       ? CatMethod::None
             : r.method == editing::ZevirCatMethod::bradford ? CatMethod::Bradford
                                                             : CatMethod::Cat16;
  c.working_space = r.working_space == editing::ZevirCalibrationWorkingSpace::srgb_d65
                        ? CalibrationWorkingSpace::Srgb
                        : CalibrationWorkingSpace::Rec2020;
  c.source_temperature_kelvin = r.source_temperature_kelvin;
  c.target_temperature_kelvin = r.target_temperature_kelvin;
  c.strength = r.strength;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) c.channel_matrix[i][k] = r.channel_matrix[i][k];
  c.saturation = r.saturation;
  c.brightness_ev = r.brightness_ev;
  c.gray = r.gray;
  c.monochrome = r.monochrome;
  c.gamut_compression = r.gamut_compression;
  return c;
}

// Converts the record first, then hands it to the overload for the render type. An empty result
// passes through, and pack_preview_records treats it as invalid parameters.
std::optional<Matrix3> color_calibration_matrix(const editing::ZevirColorCalibration& record) {
  return color_calibration_matrix(color_calibration_of(record));
}

// The values are matched to fields by position, so their order here must follow the declaration
// order of ToneEqualizer.
ToneEqualizer tone_equalizer_of(const editing::ZevirToneEqualizer& r) {
  return {r.bands, r.highlight_bands, r.mask_blur_radius, r.mask_contrast, r.exposure_compensation};
}

// At most one of the two results is active, so grain is not applied twice. A document with its own
// film grain, or an amount that is zero, negative or NaN, gives neither.
GlobalFilmGrain global_film_grain(const editing::ZevirAdjustment& a, bool document_has_film_grain) {
  if (document_has_film_grain || !(a.grain > 0)) return {};
  // The plain amount keeps its original scale here, while the record below takes a fraction capped
  // at 1. An amount of 40 stays 40 with default settings, but with size 1.5 it becomes a record
  // amount of 0.4 and a plain amount of 0.
  if (grain_settings_at_defaults(a)) return {std::nullopt, a.grain};
  editing::ZevirFilmGrain record;
  record.amount = std::min(a.grain / 100.0f, 1.0f);
  record.size = a.grain_size;
  record.roughness = a.grain_roughness;
  record.color = a.grain_color;
  record.shadow_bias = a.grain_shadow_bias;
  record.highlight_protection = a.grain_highlight_protection;
  record.seed = a.grain_seed;
  return {record, 0.0f};
}

// Each record present overwrites its own fields of p, and an absent one leaves them as the caller
// set them. The first refusal returns at once, so p may already hold the records packed before it.
// Callers should not use p after an error.
std::expected<void, std::string> pack_preview_records(gpu::ZevirParams& p, const PreviewRecords& r) {
  if (const auto& s = r.scene_tone_map) {
    if (!editing::validate_scene_tone_map(*s)) return refused("scene tone mapping");
    p.scene_tone = {s->strength, static_cast<float>(s->mode), s->exposure_ev, s->contrast};
  }
  if (const auto& g = r.color_grading) {
    // The three global components travel in the spare fourth lanes: the first with shadows, the
    // second with midtones, the third with highlights.
    p.grading_shadows = vec4(g->shadows, g->global[0]);
    p.grading_midtones = vec4(g->midtones, g->global[1]);
    p.grading_highlights = vec4(g->highlights, g->global[2]);
    p.grading_balance = {g->balance, g->blending, 0, 0};
  }
  if (const auto& h = r.hsl_mixer) {
    for (std::size_t i = 0; i < 8; ++i) {
      const auto& band = h->channels[i];
      p.hsl_mixer[i] = {band.hue, band.saturation, band.luminance, 0};
    }
  }
  if (const auto& b = r.color_balance) {
    if (!validate_color_balance_rgb(*b)) return refused("colour balance RGB");
    p.color_balance[0] = {b->contrast, b->grey_fulcrum, b->saturation_global, b->saturation_shadows};
    p.color_balance[1] = {b->saturation_midtones, b->saturation_highlights, b->shadows_lift, b->midtones_power};
    p.color_balance[2] = {b->highlights_gain, b->shadows_chroma, b->midtones_chroma, b->highlights_chroma};
    // Hues are divided by 360 to give fractions of a turn, so 180 becomes 0.5. They are not
    // wrapped here.
    p.color_balance[3] = {b->shadows_hue / 360, b->midtones_hue / 360, b->highlights_hue / 360, b->vibrance};
    p.color_balance[4] = {b->brilliance, 1, 0, 0};
  }
  if (const auto& c = r.color_calibration) {
    // The matrix is computed before any calibration field is written, so a refusal leaves those
    // fields alone.
    const std::optional<Matrix3> adaptation = color_calibration_matrix(*c);
    if (!adaptation) return refused("colour calibration");
    for (int i = 0; i < 3; ++i) {
      const auto& a = (*adaptation)[i];
      p.color_calibration[i] = {a[0], a[1], a[2], 0};
      // Rows 0 to 2 hold the adaptation matrix and rows 3 to 5 the channel matrix. The scalar
      // controls follow in 6 and 7.
      p.color_calibration[3 + i] = vec4(c->channel_matrix[i], 0);
    }
    p.color_calibration[6] = {c->strength, c->saturation, c->brightness_ev, c->gray};
    p.color_calibration[7] = {c->monochrome ? 1.0f : 0.0f, c->gamut_compression, 1, c->mix};
  }
  if (const auto& h = r.color_harmonizer) {
    if (!validate_color_harmonizer(*h)) return refused("colour harmonizer");
    // The rule, anchor and custom hues are resolved to nodes on the CPU, so the packing step
    // receives the finished nodes. Validation has to come first because it bounds the custom node
    // count passed here.
    const HarmonizerNodes nodes =
        harmonizer_nodes(static_cast<HarmonyRule>(h->rule), h->anchor_hue, h->custom_hue, h->num_custom_nodes);
    pack_color_harmonizer(p, nodes, h->node_saturation, h->pull_strength, h->neutral_protection, h->pull_width,
                          h->smoothing);
  }
  if (const auto& m = r.color_primaries) {
    if (!validate_color_primaries(*m)) return refused("colour primaries");
    for (int i = 0; i < 6; ++i) {
      // Each stored hue is an offset from its own sixth of the circle, and the sum is wrapped. For
      // i = 5 and a hue of 90, 0.25 + 0.8333 = 1.0833 wraps to 0.0833. Saturation is scaled from
      // percent, while brightness is passed unchanged.
      p.color_primaries[i] = {fract(m->hue[i] / 360 + static_cast<float>(i) / 6), m->saturation[i] / 100,
                              m->brightness[i], 0};
    }
    p.color_primaries[6] = {m->white_level, m->gamut_coverage / 100, m->sigma_l / 100, m->sigma_rho};
    p.color_primaries[7] = {m->sigma_theta, m->neutral_protection, 1, static_cast<float>(m->interpolation)};
  }
  if (const auto& s = r.capture_sharpen) {
    if (!validate_capture_sharpen(*s)) return refused("capture sharpening");
    p.capture_sharpen = {s->radius, s->threshold, s->boost, s->center};
  }
  if (const auto& f = r.film_grain) {
    if (!validate_film_grain(*f)) return refused("film grain");
    p.film_grain = {f->size, f->roughness, f->amount, f->color};
    p.film_grain_tone = {f->shadow_bias, f->highlight_protection, 0, 0};
    // The seed stays out of the float vectors because large integers lose low bits there;
    // 0x9E3779B9, for one, has no exact float form.
    p.film_grain_seed = f->seed;
  }
  if (const auto& t = r.color_transfer) {
    if (!validate_color_transfer(*t)) return refused("colour transfer");
    p.color_transfer_source_mean = vec4(t->source_mean, 0);
    p.color_transfer_source_std = vec4(t->source_std, 0);
    p.color_transfer_target_mean = vec4(t->target_mean, 0);
    p.color_transfer_target_std = vec4(t->target_std, 0);
    p.color_transfer_controls = {t->strength, t->preserve_luminance, 0, 0};
  }
  return {};
}

}  // namespace ambrisa::render

/*
 * Holds the colour, tone, drawing and look settings of edits as plain value records, with no
 * methods and no checks of their own. A caller fills a record and passes it on, so ranges, list
 * lengths and agreement between fields have to be enforced by the code that uses it. The scalars
 * all have initialisers, but not all of them are zero, so a field left unset can still carry a
 * meaningful value. Optional members keep "absent" apart from "present with zeros".
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/editing/enums.hpp"
#include "ambrisa/editing/recorded_path.hpp"
#include "ambrisa/editing/values.hpp"

namespace ambrisa::editing {

// The parametric region curve of a tone curve.
struct ZevirParametricToneCurve {
  float shadows = 0;
  float darks = 0;
  float lights = 0;
  float highlights = 0;
  // The three splits also start at 0, so a newly made record has them all on one spot until they
  // are filled in.
  float shadow_split = 0;
  float midtone_split = 0;
  float highlight_split = 0;
};

// One extra channel curve of a tone curve.
struct ZevirToneCurveChannelData {
  ZevirCurveChannel channel = ZevirCurveChannel::luma;
  std::vector<Float2> points;
};

struct ZevirToneCurve {
  ZevirCurveChannel channel = ZevirCurveChannel::luma;
  std::vector<Float2> points;
  // Each entry names its own channel, and the list type lets it repeat another entry or the main
  // curve's channel, so a lookup by channel must decide which one counts.
  std::vector<ZevirToneCurveChannelData> additional_curves;
  std::optional<ZevirParametricToneCurve> parametric;
};

// The adjustment of one hue band.
struct ZevirHslMixerChannel {
  float hue = 0;
  float saturation = 0;
  float luminance = 0;
};

// Red, orange, yellow, green, aqua, blue, purple and magenta, in this order.
struct ZevirHslMixer {
  // A band is found by position alone: yellow is index 2 and magenta index 7, so reordering would
  // move adjustments onto other hues.
  std::array<ZevirHslMixerChannel, 8> channels{};
};

// Colour grading of the three tonal ranges (red, green and blue offsets).
struct ZevirLocalColorGrading {
  Float3 shadows{};
  Float3 midtones{};
  Float3 highlights{};
  Float3 global{0, 0, 0};
  float balance = 0;
  // Starts at 50 while the offsets start at 0, so comparing with zeros does not detect an
  // untouched record.
  float blending = 50;
};

struct ZevirSceneToneMap {
  ZevirSceneToneMapMode mode = ZevirSceneToneMapMode::filmic;
  float strength = 0;
  float exposure_ev = 0;
  float contrast = 0;
};

struct ZevirPointColor {
  float sample_hue = 0;
  float sample_saturation = 0;
  float sample_luminance = 0;
  float range = 0;
  float variance = 0;
  float hue = 0;
  float saturation = 0;
  float luminance = 0;
};

struct ZevirColorHarmonizer {
  ZevirColorHarmonyRule rule = ZevirColorHarmonyRule::monochromatic;
  float anchor_hue = 0;
  float pull_strength = 0;
  float neutral_protection = 0;
  float pull_width = 0;
  Float4 custom_hue{};
  // The 8-bit type can hold 255, but custom_hue and node_saturation have four components, so a
  // loop over nodes must stop at 4.
  std::uint8_t num_custom_nodes = 0;
  Float4 node_saturation{};
  float smoothing = 0;
};

struct ZevirColorBalanceRgb {
  float contrast = 0;
  float grey_fulcrum = 0;
  float saturation_global = 0;
  float saturation_shadows = 0;
  float saturation_midtones = 0;
  float saturation_highlights = 0;
  float shadows_lift = 0;
  float midtones_power = 0;
  float highlights_gain = 0;
  float shadows_chroma = 0;
  float midtones_chroma = 0;
  float highlights_chroma = 0;
  float shadows_hue = 0;
  float midtones_hue = 0;
  float highlights_hue = 0;
  float vibrance = 0;
  float brilliance = 0;
};

struct ZevirToneEqualizer {
  std::array<float, 9> bands{};
  // With a value the record carries 13 band values, without one only the nine above; four zeros
  // are not the same as none.
  std::optional<Float4> highlight_bands;
  std::uint32_t mask_blur_radius = 8;
  float mask_contrast = 0;
  float exposure_compensation = 0;
};

struct ZevirContrastEqualizer {
  std::array<float, 5> luma_scales{};
  std::array<float, 5> chroma_scales{};
  float edge_threshold = 0.08f;
  std::uint8_t max_scale = 4;
};

struct ZevirColorCalibration {
  float mix = 1;
  ZevirCatMethod method = ZevirCatMethod::none;
  ZevirCalibrationWorkingSpace working_space = ZevirCalibrationWorkingSpace::srgb_d65;
  float source_temperature_kelvin = 0;
  float target_temperature_kelvin = 0;
  float strength = 0;
  Matrix3 channel_matrix{};
  float saturation = 0;
  float brightness_ev = 0;
  float gray = 0;
  bool monochrome = false;
  float gamut_compression = 1;
};

struct ZevirColorPrimaries {
  float white_level = 0;
  float gamut_coverage = 0;
  float sigma_l = 0;
  float sigma_rho = 0;
  float sigma_theta = 0;
  float neutral_protection = 0;
  ZevirColorPrimariesInterpolation interpolation = ZevirColorPrimariesInterpolation::tetrahedral;
  std::array<float, 6> hue{};
  std::array<float, 6> saturation{};
  std::array<float, 6> brightness{};
};

// One brush stroke of a draw layer; the sample lists are independent.
struct ZevirDrawStroke {
  std::vector<Float2> points;
  // A stroke with 10 points and 3 pressures can be represented, so index each list against its own
  // size.
  std::vector<float> pressures;
  std::vector<Float2> tilts;
  Float4 color{};
  float size = 0;
  float opacity = 0;
  bool eraser = false;
};

struct ZevirDrawLayer {
  std::string layer_blob;
  std::optional<RecordedPath> layer_path;
  float opacity = 0;
  ZevirBlendMode blend_mode = ZevirBlendMode::normal;
  std::array<std::int32_t, 2> offset{};
  // Starts at 0, as opacity does, not at 1, so code that builds a layer needs to set both.
  float scale = 0;
  std::vector<ZevirDrawStroke> strokes;
};

struct ZevirFilmGrain {
  float amount = 0;
  float size = 0;
  float roughness = 0;
  float color = 0;
  float shadow_bias = 0;
  float highlight_protection = 0;
  std::uint32_t seed = 0;
};

// Colour statistics in Oklab (L, a, b) of the image and of the reference.
struct ZevirColorTransfer {
  Float3 source_mean{};
  Float3 source_std{};
  Float3 target_mean{};
  Float3 target_std{};
  float strength = 0;
  float preserve_luminance = 0;
};

struct ZevirAtmosphereParams {
  float fog = 0;
  float glow = 0;
  float warmth = 0;
  float depth = 0;
  float rays = 0;
  // Length and position have non-zero defaults, so setting rays alone leaves 55 and (0.5, 0.35) in
  // place.
  float ray_length = 55;
  Float2 ray_position{0.5f, 0.35f};
};

}  // namespace ambrisa::editing

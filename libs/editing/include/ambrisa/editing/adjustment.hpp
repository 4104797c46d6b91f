/*
 * Carries the numbers of a picture adjustment as plain members without range checks, so the code
 * that fills or reads them has to keep the limits.
 */
#pragma once

#include <cstdint>

#include "ambrisa/editing/values.hpp"

namespace ambrisa::editing {

// The tonal and colour adjustment of an operation; every member has a default.
struct ZevirAdjustment {
  float exposure_ev = 0;
  float contrast = 0;
  float highlights = 0;
  float shadows = 0;
  float whites = 0;
  float blacks = 0;
  // Not 0 like its neighbours, so zeroed memory is not the same as a default adjustment.
  float temperature_kelvin = 5600;
  float temperature_relative = 0;
  float tint = 0;
  float saturation = 0;
  float vibrance = 0;
  float texture = 0;
  float clarity = 0;
  float dehaze = 0;
  float grain = 0;
  float vignette = 0;
  float vignette_midpoint = 50;
  std::uint32_t vignette_style = 1;
  float vignette_feather = 50;
  float vignette_roundness = 0;
  float vignette_highlight_contrast = 0;
  float lens_vignette = 0;
  float lens_vignette_midpoint = 50;
  float sharpness = 0;
  float luminance_noise_reduction = 0;
  float color_noise_reduction = 0;
  float luminance_noise_detail = 50;
  float luminance_noise_contrast = 0;
  float color_noise_detail = 50;
  float color_noise_smoothness = 50;
  float grain_size = 1;
  float grain_roughness = 0.5f;
  float grain_color = 0;
  float grain_shadow_bias = 0;
  float grain_highlight_protection = 0.25f;
  // A fixed value, so two default adjustments carry the same seed.
  std::uint32_t grain_seed = 0x9E3779B9u;
  float color_transfer_strength = 0;
  // Source and target defaults match, and the spreads are not zero: 0.2 / 0.2 and 0.1 / 0.1 both
  // give a ratio of 1.
  Float3 color_transfer_source_mean{0, 0, 0};
  Float3 color_transfer_source_std{0.2f, 0.1f, 0.1f};
  Float3 color_transfer_target_mean{0, 0, 0};
  Float3 color_transfer_target_std{0.2f, 0.1f, 0.1f};
  float color_transfer_preserve_luminance = 0;
};

}  // namespace ambrisa::editing

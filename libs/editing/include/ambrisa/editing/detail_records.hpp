/*
 * Carries the parameters of sharpening and noise reduction as plain records, with fixed
 * three-channel noise terms in one denoise record and variable-length lists in the raw one.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/editing/enums.hpp"
#include "ambrisa/editing/values.hpp"

namespace ambrisa::editing {

struct ZevirDiffuseSharpen {
  std::uint16_t iterations = 0;
  float radius = 0;
  float sharpness = 0;
  float threshold = 0;
};

struct ZevirCaptureSharpen {
  float radius = 0;
  float threshold = 0;
  float boost = 0;
  float center = 0;
  std::uint8_t iterations = 0;
};

// The camera and ISO whose noise profile supplied a denoise profile's terms.
struct ZevirDenoiseProfileSource {
  std::string camera_make;
  std::string camera_model;
  std::uint32_t iso = 0;
};

// Per channel (red, green, blue), noise variance = noiseA * v + noiseB.
struct ZevirDenoiseProfile {
  float strength = 0;
  float shadows = 0;
  // With noise_a 0.01 and noise_b 0.001, a channel value of 0.5 gives a variance of 0.006.
  Float3 noise_a{};
  Float3 noise_b{};
  float edge_threshold = 0;
  std::optional<ZevirDenoiseProfileSource> profile_source;
};

struct ZevirRawDenoiseProfile {
  float strength = 1;
  std::string profile_id;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  ZevirCfaLayout cfa_layout = ZevirCfaLayout::bayer;
  std::uint8_t cfa_width = 0;
  std::uint8_t cfa_height = 0;
  std::uint32_t iso_min = 0;
  std::uint32_t iso_max = 0;
  // Lists instead of Float3, so the two can differ in length; check both sizes before pairing
  // their entries.
  std::vector<float> noise_a;
  std::vector<float> noise_b;
  std::string model_profile;
};

}  // namespace ambrisa::editing

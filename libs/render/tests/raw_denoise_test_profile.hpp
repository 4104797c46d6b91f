#pragma once

// A valid RAW denoise profile for the tests that render with one.

#include "ambrisa/editing/detail_records.hpp"

namespace ambrisa::render::testing {

inline editing::ZevirRawDenoiseProfile raw_denoise_test_profile(float strength) {
  editing::ZevirRawDenoiseProfile p;
  p.strength = strength;
  p.profile_id = "sensor";
  p.cfa_width = p.cfa_height = 2;
  p.iso_min = 100, p.iso_max = 6400;
  p.noise_a = {0.001f};
  p.noise_b = {0.0001f};
  p.model_profile = "default";
  return p;
}

}  // namespace ambrisa::render::testing

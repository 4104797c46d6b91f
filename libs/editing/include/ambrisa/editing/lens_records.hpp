/*
 * Holds plain value records for lens, camera, perspective and canvas settings, with no checks or
 * calculations of their own. The Lensfun terms nest inside a correction, which in turn nests
 * inside a lens profile. The database reader and profile matcher fill these records, and their
 * defaulted comparisons descend through every nested level. Ranges and units must be enforced by
 * whoever fills or reads the records.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/editing/values.hpp"

namespace ambrisa::editing {

struct ZevirDefringeParams {
  float purple_amount = 0;
  float purple_hue_center = 0;
  float purple_hue_width = 0;
  float green_amount = 0;
  float green_hue_center = 0;
  float green_hue_width = 0;
};

// A lens profile's own distortion terms.
struct ZevirLensDistortionCoefficients {
  Float3 radial{0, 0, 0};
  Float2 tangential{0, 0};
  Float2 center{0, 0};
  friend bool operator==(const ZevirLensDistortionCoefficients&, const ZevirLensDistortionCoefficients&) = default;
};

struct ZevirLensfunDistortion {
  std::string model;
  float focal = 0;
  // The length is not fixed here, so check it before indexing. Equality compares length too: {0.1}
  // and {0.1, 0} differ.
  std::vector<float> coefficients;
  friend bool operator==(const ZevirLensfunDistortion&, const ZevirLensfunDistortion&) = default;
};

struct ZevirLensfunTca {
  std::string model;
  float focal = 0;
  std::vector<float> coefficients;
  friend bool operator==(const ZevirLensfunTca&, const ZevirLensfunTca&) = default;
};

// Focal length, aperture and distance place this term among its neighbours when a shot is
// interpolated by inverse-distance weighting.
struct ZevirLensfunVignetting {
  std::string model;
  float focal = 0;
  float aperture = 0;
  float distance = 0;
  Float3 coefficients{};
  friend bool operator==(const ZevirLensfunVignetting&, const ZevirLensfunVignetting&) = default;
};

// The Lensfun XML source a calibration came from.
struct ZevirLensfunProvenance {
  std::string source_file_name;
  std::string source_sha256;
  std::string database_format_version;
  friend bool operator==(const ZevirLensfunProvenance&, const ZevirLensfunProvenance&) = default;
};

// Each kind of term may be absent on its own; vignetting is left out when the shot's aperture or
// distance is unknown.
struct ZevirLensfunCorrection {
  std::optional<ZevirLensfunDistortion> distortion;
  std::optional<ZevirLensfunTca> tca;
  std::optional<ZevirLensfunVignetting> vignetting;
  std::optional<float> crop_factor;
  // Takes part in equality, so identical terms taken from different source files compare unequal.
  std::optional<ZevirLensfunProvenance> provenance;
  friend bool operator==(const ZevirLensfunCorrection&, const ZevirLensfunCorrection&) = default;
};

struct ZevirLensProfile {
  std::string profile_id;
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<float> focal_length_mm;
  float distortion = 0;
  float chromatic_aberration = 0;
  float vignette = 0;
  // An absent midpoint is distinct from 0, and the two compare unequal.
  std::optional<float> vignette_midpoint;
  std::optional<ZevirLensDistortionCoefficients> coefficients;
  std::optional<ZevirLensfunCorrection> lensfun;

  // Every member equal; floats compare as numbers, so a NaN equals nothing.
  friend bool operator==(const ZevirLensProfile&, const ZevirLensProfile&) = default;
};

struct ZevirCameraProfile {
  std::string profile_id;
  std::optional<std::string> make;
  std::optional<std::string> model;
  Matrix3 matrix{};
  float exposure_bias = 0;
  float strength = 1;
  bool reduced_from_four_channel = false;
  std::optional<Matrix3x4> four_channel_matrix;
  std::optional<Matrix3> alternate_matrix;
  std::optional<float> primary_temperature_kelvin;
  std::optional<float> alternate_temperature_kelvin;

  // Every member equal; floats compare as numbers, so a NaN equals nothing.
  friend bool operator==(const ZevirCameraProfile&, const ZevirCameraProfile&) = default;
};

// Manual perspective sliders; `scale` is a percentage.
struct ZevirManualPerspective {
  float vertical = 0;
  float horizontal = 0;
  float aspect = 0;
  // Neutral is 100, a factor of 1, whereas the other sliders start at 0.
  float scale = 100;
  float x_offset = 0;
  float y_offset = 0;
  bool constrain_crop = false;
};

// The output canvas of outpainting and where the source lies on it.
struct ZevirGeneratedCanvas {
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  // Unsigned, so the source cannot start at a negative position. Adding a source size can wrap at
  // 32 bits; widen first.
  std::array<std::uint32_t, 2> offset{};
};

}  // namespace ambrisa::editing

#pragma once

#include <array>
#include <optional>
#include <span>

#include "ambrisa/render/cancel_token.hpp"

namespace ambrisa::render {

using Matrix3 = std::array<std::array<float, 3>, 3>;

enum class CatMethod { None, Bradford, Cat16 };
enum class CalibrationWorkingSpace { Srgb, Rec2020 };

struct ColorCalibration {
  float mix = 1;
  CatMethod method = CatMethod::Bradford;
  CalibrationWorkingSpace working_space = CalibrationWorkingSpace::Srgb;
  float source_temperature_kelvin = 6504;
  float target_temperature_kelvin = 6504;
  float strength = 0;
  Matrix3 channel_matrix{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  float saturation = 0;
  float brightness_ev = 0;
  float gray = 0;
  bool monochrome = false;
  float gamut_compression = 0;
};

// Ranges, a finite channel matrix with entries of at most 8 and a determinant
// above 1e-6 in magnitude.
bool color_calibration_valid(const ColorCalibration& calibration);

// The chromatic adaptation from the source to the target white in the
// working space, or none for an invalid record.
std::optional<Matrix3> color_calibration_matrix(const ColorCalibration& calibration);

// The calibration on the CPU, in place over whole RGBA pixels; alpha is
// untouched. Invalid parameters or a mix of 0 change nothing. The token is
// read before the first pixel and every 4096th; a cancelled run stops early.
void apply_color_calibration_cpu(std::span<float> pixels, const ColorCalibration& calibration,
                                 const CancelToken* token);

}  // namespace ambrisa::render

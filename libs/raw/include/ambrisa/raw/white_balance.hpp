#pragma once
// White balance of a DNG from its own tags: the reciprocal of AsShotNeutral,
// or the AsShotWhiteXY white point taken to camera space by the D65 matrix.
#include <array>
#include <optional>
#include <span>

#include "ambrisa/raw/camera.hpp"
#include "ambrisa/raw/tiff.hpp"

namespace ambrisa::raw {

// CIE XYZ (Y = 1) of the chromaticity (x, y); none unless y is a positive
// normal number.
std::optional<std::array<float, 3>> xy_to_XYZ(float x, float y);

// Four coefficients, a NaN marking each one that is not known. Looks through
// the directories in order for AsShotNeutral, then for AsShotWhiteXY.
std::array<float, 4> dng_white_balance(std::span<const Ifd> ifds, const Camera& camera);

}  // namespace ambrisa::raw

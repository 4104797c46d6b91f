#pragma once

#include <array>
#include <optional>

namespace ambrisa::render {

// The inverse of a 3 x 3 matrix (row-major), or none when the determinant is
// not finite or at most 1e-4 in magnitude, or an entry of the inverse is not
// finite or exceeds 32 in magnitude.
std::optional<std::array<float, 9>> invert_matrix3_bounded(const std::array<float, 9>& m);

// From four rows of XYZ coefficients (one per camera channel) to the 3 x 4
// least-squares matrix taking the four channels to linear sRGB (row-major:
// red, green, blue rows of four), or none when the matrix cannot be used.
std::optional<std::array<float, 12>> four_channel_pseudo_inverse(const std::array<float, 12>& rows);

}  // namespace ambrisa::render

#pragma once

#include <array>
#include <cstdint>

namespace ambrisa::editing {

// Fixed groups of 32-bit numbers, in array order.
using Float2 = std::array<float, 2>;
using Float3 = std::array<float, 3>;
using Float4 = std::array<float, 4>;
// A row-major 3x3 matrix, and a 3x4 one.
using Matrix3 = std::array<Float3, 3>;
using Matrix3x4 = std::array<Float4, 3>;

}  // namespace ambrisa::editing

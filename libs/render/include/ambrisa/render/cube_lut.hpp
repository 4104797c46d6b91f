#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ambrisa::render {

struct Rgb {
  float r = 0, g = 0, b = 0;
};

struct CubeLutShaper {
  std::vector<Rgb> entries;  // 2 or more
  std::array<float, 3> domain_min{0, 0, 0};
  std::array<float, 3> domain_max{1, 1, 1};
};

// A parsed 3D LUT: size^3 samples, red fastest (index r + size g + size^2 b).
struct CubeLut {
  std::vector<Rgb> table;
  std::uint32_t size = 0;
  std::array<float, 3> domain_min{0, 0, 0};
  std::array<float, 3> domain_max{1, 1, 1};
  std::optional<CubeLutShaper> shaper;
};

// Whether the table can be sampled: at least 2 points per axis, size^3
// samples, and a shaper (if any) of at least 2 entries.
bool cube_lut_usable(const CubeLut& lut);

// Shaper then trilinear lattice lookup of an sRGB-encoded colour.
Rgb sample_cube_lut(const CubeLut& lut, Rgb encoded);

// The CPU form of the cube LUT pass, in place over whole RGBA pixels: each
// pixel is scaled by its headroom max(r, g, b, 1), encoded to sRGB, looked up,
// decoded, scaled back and blended with the input by `strength` (clamped to
// 0..1). Returns false, changing nothing, for a LUT that cannot be sampled.
bool apply_cube_lut_cpu(std::span<float> pixels, const CubeLut& lut, float strength);

}  // namespace ambrisa::render

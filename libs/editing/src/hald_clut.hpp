#pragma once
// HaldCLUT images: a square picture whose side is level^3 pixels for a level
// from 2 to 12, holding a lattice of level^2 points per axis with red
// changing fastest, then green, then blue, in the image's reading order.
#include <expected>
#include <filesystem>

#include "ambrisa/editing/cube_lut.hpp"

namespace ambrisa::editing {

// Decodes a PNG or TIFF HaldCLUT into the .cube lattice (domain and input
// range 0..1, no shaper). Lattices above 64 points per axis (levels 9 to 12)
// are resampled to 64 points by trilinear interpolation. Samples are scaled
// by the format's full value (255, 65535; floating point as stored). Grey
// images give the grey value on every channel; bands after the third are
// ignored.
std::expected<ParsedCubeLut, CubeLutError> read_hald_clut(const std::filesystem::path& path);

}  // namespace ambrisa::editing

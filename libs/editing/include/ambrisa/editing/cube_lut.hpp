#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/editing/values.hpp"

// The .cube LUT text: an optional TITLE, the sizes (LUT_3D_SIZE 2..65 and an
// optional LUT_1D_SIZE 2..65536 shaper), DOMAIN_MIN/DOMAIN_MAX and the input
// ranges, then one line of three numbers per sample: the shaper's samples
// first when there is one, then the 3D lattice with red changing fastest.
// Lines starting with "#" are comments.
namespace ambrisa::editing {

struct CubeLutError {
  enum class Kind { invalid, read_failure };
  Kind kind = Kind::invalid;
  std::string detail;

  // "invalid .cube LUT: " or ".cube LUT read failed: " followed by the detail.
  std::string text() const;
};

struct ParsedCubeLut {
  std::optional<std::string> title;
  std::uint32_t size = 0;     // points per axis of the lattice
  std::vector<Float3> table;  // size^3 samples in file order (index r + size g + size^2 b)
  Float3 domain_min{0, 0, 0};
  Float3 domain_max{1, 1, 1};
  std::vector<Float3> shaper;  // LUT_1D_SIZE samples; empty without a shaper
  Float2 shaper_input_range{0, 1};
  Float2 input_range{0, 1};
};

std::expected<ParsedCubeLut, CubeLutError> parse_cube_lut(std::string_view text);

// A LUT file by its lower-cased extension: a ".cube" text of at most 16 MiB,
// parsed as above, or a ".png", ".tif" or ".tiff" HaldCLUT image of 1 byte to
// 128 MiB whose side is level^3 pixels (level 2 to 12), read as a lattice of
// level^2 points per axis, resampled to 64 points above that. Any other
// extension is refused. Open, read and image decoding errors are read
// failures; sizes and shapes outside the rules are invalid.
std::expected<ParsedCubeLut, CubeLutError> read_lut_file(const std::filesystem::path& path);

// The .cube text of a LUT: LUT_1D_SIZE (with a shaper), LUT_3D_SIZE, the
// domain lines, the input ranges that are not 0..1, then the shaper's rows
// and the lattice's rows. Sizes, domains and ranges are written in their
// shortest plain form, samples with exactly eight decimals, single spaces,
// a line feed after every line.
std::string write_cube_lut(const ParsedCubeLut& lut);

}  // namespace ambrisa::editing

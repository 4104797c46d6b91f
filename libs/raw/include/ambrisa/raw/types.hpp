#pragma once
// Small value types shared by the containers, the camera records and the images.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/raw/error.hpp"

namespace ambrisa::raw {

struct Rational {
  std::uint32_t n = 0;
  std::uint32_t d = 1;
  bool operator==(const Rational&) const = default;
};
struct SRational {
  std::int32_t n = 0;
  std::int32_t d = 1;
  bool operator==(const SRational&) const = default;
};

struct Point {
  std::size_t x = 0;
  std::size_t y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  bool operator==(const Rect&) const = default;
};

// A colour filter pattern: colour index per position, row by row
// (0 red, 1 green, 2 blue, 3 cyan, 4 magenta, 5 yellow).
struct CFA {
  std::string name;
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> pattern;

  bool is_valid() const { return width != 0 && height != 0; }
  std::uint8_t color_at(std::size_t row, std::size_t col) const {
    return pattern[(row % height) * width + (col % width)];
  }
  std::size_t unique_colors() const;
  bool operator==(const CFA&) const = default;
};

// Parses "RGGB"-style text (4, 16, 36 or 144 letters); the empty text gives no pattern.
RawResult<CFA> parse_cfa_pattern(std::string_view text);
// The pattern whose (0, 0) is position (x, y) of the given one.
CFA shift_cfa_pattern(const CFA& cfa, std::size_t x, std::size_t y);

}  // namespace ambrisa::raw

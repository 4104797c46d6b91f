/*
 * Turns the letters of a colour filter pattern into numbered colours, and moves the origin of such
 * a pattern. Parsing takes the grid's shape from the length of the text alone, and shifting
 * rebuilds both the numbers and the name, so the two stay in step.
 */
#include <algorithm>
#include <set>

#include "ambrisa/raw/types.hpp"

namespace ambrisa::raw {

std::size_t CFA::unique_colors() const {
  return std::set<std::uint8_t>(pattern.begin(), pattern.end()).size();
}

RawResult<CFA> parse_cfa_pattern(std::string_view text) {
  CFA cfa;
  cfa.name = std::string(text);
  switch (text.size()) {
    // Empty text is a success that yields a CFA without colours.
    case 0: return cfa;
    case 4: cfa.width = 2; cfa.height = 2; break;
    // Sixteen letters mean two columns by eight rows, not four by four.
    case 16: cfa.width = 2; cfa.height = 8; break;
    case 36: cfa.width = 6; cfa.height = 6; break;
    case 144: cfa.width = 12; cfa.height = 12; break;
    default: return std::unexpected(RawDecodeError::failed("Unknown CFA size for pattern \"" + std::string(text) + "\""));
  }
  for (char c : text) {
    switch (c) {
      case 'R': cfa.pattern.push_back(0); break;
      case 'G': cfa.pattern.push_back(1); break;
      case 'B': cfa.pattern.push_back(2); break;
      // C and E share number 3, so a shifted pattern spells both as C.
      case 'C': case 'E': cfa.pattern.push_back(3); break;
      case 'M': cfa.pattern.push_back(4); break;
      case 'Y': cfa.pattern.push_back(5); break;
      default: return std::unexpected(RawDecodeError::failed(std::string("Unknown CFA color \"") + c + "\""));
    }
  }
  return cfa;
}

CFA shift_cfa_pattern(const CFA& cfa, std::size_t x, std::size_t y) {
  if (!cfa.is_valid()) return cfa;
  CFA out = cfa;
  // The index of each letter is the number the parser gives it.
  static constexpr char kLetters[] = "RGBCMY";
  out.name.clear();
  for (std::size_t row = 0; row < cfa.height; ++row) {
    for (std::size_t col = 0; col < cfa.width; ++col) {
      // Reads from the source, not from the copy being overwritten, so no colour is picked up
      // after it has moved.
      std::uint8_t color = cfa.color_at(row + y, col + x);
      out.pattern[row * cfa.width + col] = color;
      out.name.push_back(color < 6 ? kLetters[color] : '?');
    }
  }
  return out;
}

}  // namespace ambrisa::raw

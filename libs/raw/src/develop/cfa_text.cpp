// The colour-letter text of a TIFF CFAPattern value, parsed as a pattern.
#include "ambrisa/raw/demosaic.hpp"

namespace ambrisa::raw {

RawResult<CFA> cfa_text_from_tiff(const TiffValue& value) {
  static constexpr char kLetters[] = "RGBCMY";
  std::string text;
  const std::size_t n = value.count();
  text.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t code = value.force_u32(i);
    text.push_back(code < 6 ? kLetters[code] : 'U');
  }
  return parse_cfa_pattern(text);
}

}  // namespace ambrisa::raw

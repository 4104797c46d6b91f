/*
 * Trims white space from both ends of UTF-8 text by decoding one code point at a time, forwards
 * from the start and then backwards from the end. Bytes that do not decode stop the trimming on
 * their side and stay in the result.
 */
#include "text_trim.hpp"

#include "ambrisa/platform/utf8.hpp"

#include <cstdint>
#include <optional>

namespace ambrisa::db::catalog {
namespace {

struct Decoded {
  char32_t code;
  std::size_t length;
};

// Decodes the code point that starts at `at`, if the bytes there are valid UTF-8.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  // The high bits of the lead byte give the length; 0 marks a byte that cannot start a code point.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return std::nullopt;
  // The mask drops the length bits: for two bytes 0x7F >> 2 is 0x1F, so C2 A0 gives 2, then (2 <<
  // 6) | 0x20 = U+00A0.
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  return Decoded{code, length};
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Needs end > 0, which the caller's loop ensures. It steps back over continuation bytes and
  // looks at four bytes at most.
  std::size_t at = end - 1;
  while (at > 0 && end - at < 4 && (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = decode_at(text, begin);
    if (!decoded || !ambrisa::platform::is_unicode_whitespace(decoded->code)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    auto decoded = decode_at(text, start);
    // The code point has to finish exactly at end. For a space followed by a stray 80 byte, the
    // space decodes with length 1 and ends too early, so both stay.
    if (!decoded || start + decoded->length != end || !ambrisa::platform::is_unicode_whitespace(decoded->code)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace ambrisa::db::catalog

/*
 * Checks and trims UTF-8 text through one strict decoder. Both public functions step by the length
 * that decode returns and take 0 as malformed: utf8_valid then fails, while trimming stops and
 * keeps those bytes.
 */
#include "startup/text_util.hpp"

#include "ambrisa/platform/utf8.hpp"

#include <cstdint>

namespace corbrin {
namespace {

// Decodes the code point starting at text[pos]; returns its length or 0 when invalid.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out) {
  // Reads text[pos] unchecked, so callers must pass pos < text.size().
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, out = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, out = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, out = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    out = (out << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. C0 80 decodes to 0,
  // below the two-byte minimum 0x80, so it is invalid.
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

bool utf8_valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c;
    const std::size_t length = decode(text, pos, c);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading.
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t c;
    const std::size_t length = decode(text, start, c);
    if (length == 0 || !ambrisa::platform::is_unicode_whitespace(c)) break;
    start += length;
  }
  // Trailing: step back over continuation bytes to the start of the last code point.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    char32_t c;
    const std::size_t length = decode(text, begin, c);
    // The code point must end exactly at `end`. For 20 80, begin steps back to the space, but 0 +
    // 1 is not 2, so the stray byte stays.
    if (length == 0 || begin + length != end || !ambrisa::platform::is_unicode_whitespace(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace corbrin

/*
 * Gives the tokenizer its character-level view of UTF-8 text, along with lenient readers for JSON
 * fields. Lead bytes determine sequence lengths, decoding builds on those lengths, and splitting
 * into characters builds on decoding. GLib supplies the Unicode classes for word characters, while
 * platform helpers handle trimming and encoding.
 */
#include "tokenizer_parts.hpp"

#include <glib.h>

#include <array>

namespace ambrisa::ml::tokenization {

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, and leads above F4 would exceed U+10FFFF, so both
  // fall through to 0, as do continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// pos must lie inside the text. An invalid lead or a cut-off sequence returns the lead byte's
// value and advances by one, so loops still end.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t length = utf8_sequence_length(lead);
  if (length <= 1 || pos + length > text.size()) {
    ++pos;
    return lead;
  }
  // Keeps the lead's payload bits: for "é" (C3 A9) the mask is 1F, giving 3, and the next byte
  // makes it E9.
  char32_t value = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  pos += length;
  return value;
}

bool is_word_character(char32_t c) {
  return c == '_' || g_unichar_isalnum(static_cast<gunichar>(c)) != 0 ||
         g_unichar_ismark(static_cast<gunichar>(c)) != 0;
}

std::vector<std::string_view> utf8_characters(std::string_view text) {
  std::vector<std::string_view> out;
  // The byte count is an upper bound on the number of characters. The views borrow from text,
  // which must outlive them.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    next_code_point(text, pos);
    out.push_back(text.substr(start, pos - start));
  }
  return out;
}

std::string strip_whitespace(std::string_view text, bool left, bool right) {
  if (left) text = platform::trim_unicode_whitespace_start(text);
  if (right) text = platform::trim_unicode_whitespace_end(text);
  return std::string(text);
}

const std::string& byte_level_character(unsigned char byte) {
  // Printable bytes stand for themselves; the others are moved, in byte
  // order, to the code points from 256 on, so every byte has a visible form.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> out;
    char32_t next = 256;
    for (unsigned b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      // Bytes 0 to 32 are all unprintable and take 256 to 288, so a space becomes U+0120.
      append_utf8(out[b], printable ? static_cast<char32_t>(b) : next++);
    }
    return out;
  }();
  return table[byte];
}

// A missing key, a wrong type or a non-object all give nullopt, which lets callers apply one
// default.
std::optional<std::string> string_field(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_field(const Json& object, const char* key, bool fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace ambrisa::ml::tokenization

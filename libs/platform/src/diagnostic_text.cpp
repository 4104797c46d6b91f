/*
 * Builds debug-style text: quoted strings with escapes, and values written as name(field) or name
 * { key: value }. Quoting walks the input one code point at a time and does not fail on invalid
 * bytes, which appear as \x escapes. The two composing functions insert their parts unchanged, so
 * a string field that needs escaping has to be quoted first.
 */
#include "ambrisa/platform/diagnostic_text.hpp"

#include <cstdio>

#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::platform {
namespace {

// Code points shown as an escape although they are valid: the combining
// marks (which would join the quote before them) and the invisible format
// characters.
bool shown_escaped(char32_t c) {
  // NUL, tab, line feed and carriage return have short escapes in the caller and do not get this
  // far.
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00ad, 0x00ad}, {0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a},
      {0x061c, 0x061c}, {0x064b, 0x065f}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200b, 0x200f},
      {0x2028, 0x202e}, {0x2060, 0x2064}, {0x2066, 0x206f}, {0x20d0, 0x20ff}, {0xfe00, 0xfe0f},
      {0xfe20, 0xfe2f}, {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0xe0000, 0xe0fff},
  };
  for (const auto& [low, high] : kRanges) {
    if (c >= low && c <= high) return true;
  }
  return false;
}

}  // namespace

std::string diagnostic_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    const auto point = decode_utf8(text, at);
    if (!point) {
      char byte[8];
      // The cast keeps a byte above 0x7f from being sign-extended: 0xff prints as \xff, not
      // \xffffffff.
      std::snprintf(byte, sizeof byte, "\\x%02x", static_cast<unsigned char>(text[at]));
      out += byte;
      // Decoding resumes at the very next byte, so a sequence cut short after E2 82 gives
      // \xe2\x82.
      ++at;
      continue;
    }
    const char32_t c = point->value;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (shown_escaped(c)) {
          char escape[16];
          std::snprintf(escape, sizeof escape, "\\u{%lx}", static_cast<unsigned long>(c));
          out += escape;
        } else {
          // Copies the original bytes, which spares encoding the code point again.
          out.append(text.substr(at, point->length));
        }
    }
    at += point->length;
  }
  out += '"';
  return out;
}

std::string diagnostic_unnamed(std::string_view name, std::string_view field) {
  std::string out(name);
  out += '(';
  out.append(field);
  out += ')';
  return out;
}

std::string diagnostic_named(std::string_view name,
                             std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out.append(key);
    out += ": ";
    out += value;
  }
  return out + " }";
}

}  // namespace ambrisa::platform

/*
 * Decodes, validates, repairs, trims and writes UTF-8. scan does the strict reading, with lead_of
 * limiting the first continuation byte; decode_utf8, is_valid_utf8 and utf8_lossy rest on it, and
 * the trimming and stripping functions step through text with decode_utf8. Positions and lengths
 * are in bytes, except where code points are counted.
 */
#include "ambrisa/platform/utf8.hpp"

#include <cstdint>

namespace ambrisa::platform {

namespace {

// The length a lead byte announces and the range its first continuation byte
// must fall in: the ranges keep out overlong forms, surrogates and values
// above U+10FFFF without decoding first.
struct Lead {
  std::size_t length = 0;  // 0: not a lead byte
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
};

Lead lead_of(std::uint8_t b) {
  if (b < 0x80) return {1};
  // 0xC0 and 0xC1 could only begin overlong forms of values below 0x80, so they fall through to
  // the empty Lead, as do continuation bytes and 0xF5 upwards.
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  // After 0xED, a byte from 0xA0 up would give the surrogates 0xD800 to 0xDFFF. This test must
  // stay ahead of the 0xE1 to 0xEF range, which also contains 0xED.
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

// How many bytes from `at` form the longest start of a valid sequence
// (at least 1), and whether that start is a whole sequence.
struct Scan {
  std::size_t taken = 1;
  bool complete = false;
  char32_t value = 0;
};

Scan scan(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b = byte(at);
  const Lead lead = lead_of(b);
  if (lead.length == 0) return {};
  if (lead.length == 1) return {1, true, b};
  // Drops the length marker from the lead byte. For 0xE2 0x82 0xAC the mask is 0x7F >> 3 = 0x0F,
  // which leaves 2; the two continuation bytes then make it 0x82 and 0x20AC.
  char32_t value = b & (0x7F >> lead.length);
  std::size_t taken = 1;
  for (; taken < lead.length; ++taken) {
    if (at + taken >= text.size()) return {taken, false, 0};
    const std::uint8_t next = byte(at + taken);
    const std::uint8_t low = taken == 1 ? lead.low : 0x80;
    const std::uint8_t high = taken == 1 ? lead.high : 0xBF;
    // The offending byte is not counted in taken, so a caller that goes on scans it afresh, as it
    // may begin a valid sequence.
    if (next < low || next > high) return {taken, false, 0};
    value = (value << 6) | (next & 0x3F);
  }
  return {taken, true, value};
}

}  // namespace

std::optional<Utf8CodePoint> decode_utf8(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const Scan s = scan(text, at);
  if (!s.complete) return std::nullopt;
  return Utf8CodePoint{s.value, s.taken};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Scan s = scan(text, i);
    if (!s.complete) return false;
    i += s.taken;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Scan s = scan(bytes, i);
    if (s.complete) {
      out.append(bytes.substr(i, s.taken));
    } else {
      // Writes U+FFFD once for each broken start, not for each byte: 0xE2 0x82 followed by "A"
      // becomes one replacement character and "A".
      out += "\xEF\xBF\xBD";
    }
    i += s.taken;
  }
  return out;
}

// The caller must pass a Unicode scalar value, since the ranges only choose the length. 0x20AC
// takes the three-byte branch and gives 0xE2, 0x82, 0xAC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto point = decode_utf8(text, begin);
    if (!point || !is_unicode_whitespace(point->value)) break;
    begin += point->length;
  }
  return text.substr(begin);
}

std::string_view trim_unicode_whitespace_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // The sequence that ends at `end` starts at most three bytes earlier.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const auto point = decode_utf8(text, start);
    // The length check catches stray continuation bytes: with a space followed by 0x80, start
    // backs up to the space, whose sequence ends one byte before end, so trimming stops.
    if (!point || start + point->length != end || !is_unicode_whitespace(point->value)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  return trim_unicode_whitespace_end(trim_unicode_whitespace_start(text));
}

std::size_t utf8_code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Counts the bytes that are not continuation bytes, which equals the number of code points
    // only in valid UTF-8; stray continuation bytes add nothing.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string strip_control_characters(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < text.size() && kept < max_chars;) {
    auto point = decode_utf8(text, at);
    if (!point) {
      // Malformed input is dropped byte by byte and does not use up max_chars.
      ++at;
      continue;
    }
    // Leaves out 0 to 31 and 127 to 159. The limit counts kept code points, so the result can be
    // longer than max_chars in bytes.
    if (point->value >= 32 && (point->value < 127 || point->value > 159)) {
      out.append(text.substr(at, point->length));
      ++kept;
    }
    at += point->length;
  }
  return out;
}

}  // namespace ambrisa::platform

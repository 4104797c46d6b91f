/*
 * Converts between UTF-8 bytes and code points and trims Unicode whitespace, so callers can work
 * on whole characters.
 */
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/runtime/postgres_tools.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "text.hpp"

namespace ambrisa::runtime {

std::u32string decode_code_points(std::string_view bytes) {
  const std::string text = platform::utf8_lossy(bytes);
  std::u32string out;
  // The byte count is an upper bound, since a code point takes at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto point = platform::decode_utf8(text, i);  // always found: the text is valid now
    out.push_back(point->value);
    i += point->length;
  }
  return out;
}

std::string encode_code_points(std::u32string_view points) {
  std::string out;
  out.reserve(points.size());
  for (char32_t c : points) platform::append_utf8(out, c);
  return out;
}

// Returns a view into the caller's storage, which must outlive it; input of whitespace alone gives
// an empty view.
std::u32string_view trim_code_points(std::u32string_view points) {
  while (!points.empty() && platform::is_unicode_whitespace(points.front())) points.remove_prefix(1);
  while (!points.empty() && platform::is_unicode_whitespace(points.back())) points.remove_suffix(1);
  return points;
}

}  // namespace ambrisa::runtime

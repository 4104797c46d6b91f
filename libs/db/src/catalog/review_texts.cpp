/*
 * Trims Unicode whitespace and returns an owned copy, or nullopt for undecodable UTF-8, more than
 * max_chars code points or, when asked, a C0, DEL or C1 control; an all-whitespace text gives an
 * empty string, not nullopt.
 */
#include "ambrisa/db/catalog/review_texts.hpp"

#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::db::catalog {

std::optional<std::string> trimmed_text_within(std::string_view text, std::size_t max_chars, bool refuse_controls) {
  const std::string_view trimmed = platform::trim_unicode_whitespace(text);
  std::size_t count = 0;
  for (std::size_t at = 0; at < trimmed.size();) {
    auto point = platform::decode_utf8(trimmed, at);
    if (!point) return std::nullopt;
    const char32_t c = point->value;
    if (refuse_controls && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) return std::nullopt;
    at += point->length;
    if (++count > max_chars) return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace ambrisa::db::catalog

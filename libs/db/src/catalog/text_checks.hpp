#pragma once

// Text checks that the observation writers share.

#include <cstddef>
#include <string_view>

#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::db::catalog::text_checks {

// Exactly 64 characters of 0-9 and a-f.
inline bool lowercase_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// 1 to 128 characters, not blank and equal to its trimmed form.
inline bool valid_parser_version(std::string_view version) {
  const auto trimmed = platform::trim_unicode_whitespace(version);
  return !trimmed.empty() && trimmed == version && platform::utf8_code_point_count(version) <= 128;
}

}  // namespace ambrisa::db::catalog::text_checks

#pragma once

#include <string>
#include <string_view>

namespace ambrisa::editing {

// The text with its ASCII letters in lower case; other bytes unchanged.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace ambrisa::editing

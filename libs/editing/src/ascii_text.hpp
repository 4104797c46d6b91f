#pragma once

#include <string>

namespace ambrisa::editing {

// The text with its ASCII letters A to Z lower-cased; every other byte as it is.
inline std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace ambrisa::editing

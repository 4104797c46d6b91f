#pragma once
// The image library's start-up and its error text, for the files that decode
// or encode images with it.
#include <string>

#include <vips/vips.h>

namespace ambrisa::editing {

inline bool vips_ready() {
  static const bool ready = VIPS_INIT("ambrisa") == 0;
  return ready;
}

// The library's pending error text (cleared), without trailing white space.
inline std::string vips_failure() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "unknown error" : text;
}

}  // namespace ambrisa::editing

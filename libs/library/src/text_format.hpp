/*
 * Provides a small formatter that fills "{}" placeholders with strings and integers, choosing the
 * conversion by overload.
 */
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace ambrisa::library::detail {

inline void append_arg(std::string& out, std::string_view value) { out.append(value); }
inline void append_arg(std::string& out, const std::string& value) { out.append(value); }
inline void append_arg(std::string& out, const char* value) { out.append(value); }
template <std::integral T>
void append_arg(std::string& out, T value) {
  out.append(std::to_string(value));
}

// Fills each "{}" of the pattern with the next argument, in order.
template <typename... Args>
std::string text_format(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  // Surplus arguments are dropped, because the pattern is emptied once no placeholder is left;
  // this also keeps its tail from being appended twice. With too few arguments, the remaining "{}"
  // stay in the text.
  auto next = [&](const auto& arg) {
    auto at = pattern.find("{}");
    out.append(pattern.substr(0, at));
    if (at == std::string_view::npos) {
      pattern = {};
      return;
    }
    append_arg(out, arg);
    pattern.remove_prefix(at + 2);
  };
  (next(args), ...);
  out.append(pattern);
  return out;
}

}  // namespace ambrisa::library::detail

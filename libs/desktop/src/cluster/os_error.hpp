#pragma once

#include <string>
#include <system_error>

namespace ambrisa::desktop {

// A system error as the cluster reports it: the message and its code.
inline std::string os_error_text(int code, const std::string& message = {}) {
  const std::string text = message.empty() ? std::system_category().message(code) : message;
  return code == 0 ? text : text + " (os error " + std::to_string(code) + ")";
}
inline std::string os_error_text(const std::error_code& error) { return os_error_text(error.value(), error.message()); }

}  // namespace ambrisa::desktop

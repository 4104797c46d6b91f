/*
 * Reads environment variables as owned strings, with stricter variants that treat a value as unset
 * when it is not valid UTF-8 or holds only whitespace.
 */
#include "ambrisa/platform/environment.hpp"

#include <cstdlib>

namespace ambrisa::platform {

std::optional<std::string> env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_unicode(std::string_view name) {
  auto value = env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> env_non_empty(std::string_view name) {
  auto value = env(name);
  if (!value || value->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return value;
}

}  // namespace ambrisa::platform

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::platform {

// The value of an environment variable, absent when it is unset.
std::optional<std::string> env(std::string_view name);

// Like env(), but a value that is not valid UTF-8 counts as unset.
std::optional<std::string> env_unicode(std::string_view name);

// Like env(), but an empty or all-blank value counts as unset.
std::optional<std::string> env_non_empty(std::string_view name);

}  // namespace ambrisa::platform

#pragma once

#include <string_view>

namespace corbrin {

bool utf8_valid(std::string_view text);

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace corbrin

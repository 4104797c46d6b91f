#pragma once

#include <string>
#include <string_view>

namespace ambrisa::db::catalog {

// The text with white space (every Unicode White_Space code point) removed
// from both ends. Invalid UTF-8 is kept as it is.
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace ambrisa::db::catalog

#pragma once

// Small UTF-8 helpers shared by the text handling of every library.
#include <string>

namespace ambrisa::platform {

// Appends the UTF-8 bytes of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property: the ASCII controls TAB to CR, space, NEL,
// no-break space, Ogham space mark, the spaces U+2000 to U+200A, the line and
// paragraph separators, narrow no-break space, medium mathematical space and
// ideographic space.
[[nodiscard]] bool is_unicode_whitespace(char32_t code_point);

}  // namespace ambrisa::platform

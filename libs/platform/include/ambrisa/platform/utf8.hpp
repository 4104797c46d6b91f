#pragma once

// The one UTF-8 rule of the tree and the text helpers built on it. Valid
// UTF-8 is the well-formed form: no overlong sequence, no surrogate
// (U+D800..U+DFFF), nothing above U+10FFFF and no sequence cut short. NUL
// (U+0000) is a code point like any other; a caller that cannot hold one
// (a C string, a PostgreSQL text value) refuses it itself.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ambrisa::platform {

// One decoded code point and how many bytes it took.
struct Utf8CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// The code point that starts at byte `at`, or nothing when the bytes there
// are not valid UTF-8 (or `at` is past the end).
[[nodiscard]] std::optional<Utf8CodePoint> decode_utf8(std::string_view text, std::size_t at);

// Whether every byte of `text` belongs to a valid UTF-8 sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `bytes` with every invalid part replaced by U+FFFD, one per maximal
// invalid subpart (the replacement Unicode recommends and browsers use).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property: the ASCII controls TAB to CR, space, NEL,
// no-break space, Ogham space mark, the spaces U+2000 to U+200A, the line and
// paragraph separators, narrow no-break space, medium mathematical space and
// ideographic space.
[[nodiscard]] bool is_unicode_whitespace(char32_t code_point);

// `text` without the White_Space code points at its start, its end, or both.
// Bytes that are not valid UTF-8 are not white space: trimming stops there.
[[nodiscard]] std::string_view trim_unicode_whitespace_start(std::string_view text);
[[nodiscard]] std::string_view trim_unicode_whitespace_end(std::string_view text);
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

// The number of code points of valid UTF-8 text (its lead bytes).
[[nodiscard]] std::size_t utf8_code_point_count(std::string_view text);

// A name from outside made fit to show and store: the control characters
// U+0000..U+001F and U+007F..U+009F dropped, at most `max_chars` code points
// kept (invalid bytes are dropped too).
[[nodiscard]] std::string strip_control_characters(std::string_view text, std::size_t max_chars);

}  // namespace ambrisa::platform

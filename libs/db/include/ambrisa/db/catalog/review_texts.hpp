#pragma once

// Free texts of the review records (colour labels, comment bodies, creator and
// rights overrides): trimmed of Unicode white space, counted in scalar values.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ambrisa::db::catalog {

// The trimmed text, or none when it holds more than `max_chars` scalar
// values, is not UTF-8, or (with `refuse_controls`) holds a control character
// (U+0000 to U+001F, U+007F to U+009F).
std::optional<std::string> trimmed_text_within(std::string_view text, std::size_t max_chars, bool refuse_controls);

}  // namespace ambrisa::db::catalog

#pragma once

// The pieces of an error's developer form: one line that names the error's
// case and shows its fields, as in Name, Name("text") or
// Name { first: 1, second: "text" }.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace ambrisa::platform {

// The text between double quotes: a double quote and a backslash preceded by a
// backslash; tab, carriage return, line feed and NUL as \t \r \n \0; other
// control characters, combining marks and invisible format characters as
// \u{hex}; a byte that is not valid UTF-8 as \x and two hexadecimal digits.
// Everything else, an apostrophe included, as it is.
std::string diagnostic_quoted(std::string_view text);

// A case with one unnamed field: Name(field).
std::string diagnostic_unnamed(std::string_view name, std::string_view field);

// A case with named fields, in the order given: Name { a: 1, b: "x" }.
std::string diagnostic_named(std::string_view name,
                             std::initializer_list<std::pair<std::string_view, std::string>> fields);

}  // namespace ambrisa::platform

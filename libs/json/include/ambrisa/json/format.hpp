#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ambrisa::json {

// The shortest decimal text that reads back as the same 64-bit value; whole
// numbers keep ".0" ("1.0"), large and small ones use an exponent ("1e21",
// "1.5e-7"). Only finite values; writers write non-finite ones as null.
std::string format_f64(double value);
// The same at 32-bit width: 0.1f is "0.1".
std::string format_f32(float value);
// The edit-record forms: the same shortest digits, plain from 1e-5 (64-bit)
// or 1e-6 (32-bit: 0.000001) up to 15 or 12 integer digits, and an exponent
// always signed beyond ("1e+13", "1.5e-7").
std::string format_edit_f64(double value);
std::string format_edit_f32(float value);

// Appends `value` as a JSON string: quotes, backslashes and control
// characters escaped, everything else as it is.
void append_string(std::string& out, std::string_view value);

// Compact JSON text of a value, object members in the value's (ascending
// byte) order, numbers in the forms above, non-finite numbers as null.
std::string to_text(const nlohmann::json& value);
void append_value(std::string& out, const nlohmann::json& value);
// SHA-256 of to_text(value) as 64 lower-case hexadecimal characters: the
// digest that identifies a recorded evidence or metadata value.
std::string canonical_sha256(const nlohmann::json& value);

// Compact JSON text laid out with two-space indentation, one member or
// element per line and ": " after each key; empty objects and arrays stay
// "{}" and "[]"; no line break after the last character. Strings are copied
// as they are.
std::string indent_text(std::string_view compact);

// A moment in UTC with nanosecond precision.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC with "Z" and 0, 3, 6 or 9 fraction digits, the fewest that
// hold the value: "2024-05-01T10:20:30Z", "2024-05-01T10:20:30.500Z".
std::string format_timestamp(Timestamp value);
// Reads RFC 3339 text with any offset ("Z", "z", "+02:00"), "T", "t" or a
// space between date and time, and any number of fraction digits (those past
// nine are dropped). The error text says what is wrong.
std::expected<Timestamp, std::string> parse_timestamp(std::string_view text);

}  // namespace ambrisa::json

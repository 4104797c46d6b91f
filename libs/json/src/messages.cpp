/*
 * Builds the wording of read errors: the position and path around a message, the description of an
 * unexpected value, and the lists of accepted names. The functions only return strings; throwing
 * is left to the sources and codecs that call them. unknown_variant and unknown_field share
 * one_of, so both list names in the same way.
 */
#include <cstdio>

#include "ambrisa/json/format.hpp"
#include "ambrisa/json/source.hpp"

namespace ambrisa::json {

std::string JsonError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonError::with_path() const {
  if (path.empty()) return text();
  return path + ": " + text();
}

// Keys are joined by dots and indexes put in brackets: key a, index 0, key b gives a[0].b. A
// segment holds only a view of its key, so the key's storage must last until pop_path.
std::string Source::render_path() const {
  std::string out;
  for (const auto& segment : path_) {
    if (segment.is_key) {
      if (!out.empty()) out.push_back('.');
      out.append(segment.key);
    } else {
      out.push_back('[');
      out.append(std::to_string(segment.index));
      out.push_back(']');
    }
  }
  return out;
}

std::string describe_unexpected(const Number& number) {
  switch (number.type) {
    case Number::Type::unsigned_integer:
      return "integer `" + std::to_string(number.u) + "`";
    case Number::Type::signed_integer:
      return "integer `" + std::to_string(number.i) + "`";
    case Number::Type::floating:
      return "floating point `" + format_f64(number.f) + "`";
  }
  return {};
}

// A string quoted and escaped the way debugging output shows it: quotes,
// backslashes and the usual control escapes, other control characters as \u{..}.
std::string describe_string(std::string_view value) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(value[i + 1]) <= 0x9f) {
          // C1 control characters (U+0080 to U+009F).
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned char>(value[i + 1]));
          out += buffer;
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Gives `a`, then `a` or `b`, and from three names on: one of `a`, `b`, `c`. An empty list would
// leave the phrase unfinished, so the callers below handle it first.
std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
  return "unknown variant `" + std::string(name) + "`, expected " + one_of(names);
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown field `" + std::string(name) + "`, there are no fields";
  return "unknown field `" + std::string(name) + "`, expected " + one_of(names);
}

}  // namespace ambrisa::json

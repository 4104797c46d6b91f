/*
 * Turns numbers, strings and whole JSON values into text. For a number, format_shortest finds the
 * shortest digits and a power of ten, then layout picks plain or exponent form by the limits of a
 * Layout. append_value walks a value recursively and passes its floats and strings to these
 * helpers. canonical_sha256 hashes the text that to_text builds, so a change of spelling here also
 * changes the digests. indent_text works apart from them, on text that is already compact.
 */
#include "ambrisa/json/format.hpp"

#include "ambrisa/platform/sha256.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace ambrisa::json {
namespace {

// Where plain decimal ends and how the exponent form is spelled.
struct Layout {
  int max_plain;         // most integer digits written plainly
  int min_plain;         // smallest decimal exponent written plainly
  bool exponent_sign;    // "1e+13" rather than "1e13"
};
// With these limits 1e15 is written 1000000000000000.0 but 1e16 stays 1e16, and 0.00001 is plain
// while 0.000001 becomes 1e-6.
constexpr Layout standard_f64{16, -5, false};
constexpr Layout standard_f32{13, -5, false};
constexpr Layout edit_f64{16, -5, true};
// The lower limit differs from the other three, so 0.000001 is still written plainly here.
constexpr Layout edit_f32{13, -6, true};

// Lays out shortest digits `digits` (no leading zeros) times 10^exponent:
// plain decimal while the value has at most `max_plain` integer digits and
// its first significant digit is not below 10^min_plain, exponent form otherwise.
std::string layout(bool negative, std::string_view digits, int exponent, Layout style) {
  const int max_plain = style.max_plain;
  std::string out;
  if (negative) out.push_back('-');
  const int length = static_cast<int>(digits.size());
  // Digits 1234 with exponent -2 give kk = 2, so the point goes after two digits: 12.34.
  const int kk = length + exponent;  // 10^(kk-1) <= v < 10^kk
  if (exponent >= 0 && kk <= max_plain) {
    out.append(digits);
    out.append(static_cast<std::size_t>(exponent), '0');
    // The added fraction keeps a whole float distinct from an integer: 15 with exponent 2 becomes
    // 1500.0.
    out.append(".0");
  } else if (kk > 0 && kk <= max_plain) {
    out.append(digits.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(kk)));
  } else if (kk > style.min_plain && kk <= 0) {
    out.append("0.");
    // For digits 5 and exponent -3, kk is -2, so two zeros follow the point: 0.005.
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    // Only the plus sign needs adding, since to_string already writes the minus of a negative
    // exponent.
    if (style.exponent_sign && kk - 1 >= 0) out.push_back('+');
    out.append(std::to_string(kk - 1));
  }
  return out;
}

// Kept generic so that a float is shortened as a float: 0.1f gives 0.1, not the longer digits of
// its value widened to double.
template <class F>
std::string format_shortest(F value, Layout style) {
  // -0.0 compares equal to 0, so the sign has to come from signbit.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // Scientific form gives the shortest digits: d[.ddd]e[+-]xx.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Dropping the point turns the digits into an integer, so the exponent falls by the number of
  // fraction digits: 1.5e+03 becomes 15 with exponent 2.
  exponent -= static_cast<int>(digits.size()) - 1;
  return layout(negative, digits, exponent, style);
}

}  // namespace

std::string format_f64(double value) { return format_shortest(value, standard_f64); }
std::string format_f32(float value) { return format_shortest(value, standard_f32); }
std::string format_edit_f64(double value) { return format_shortest(value, edit_f64); }
std::string format_edit_f32(float value) { return format_shortest(value, edit_f32); }

// Copies stretches that need no escape in one go; run marks the first byte not yet copied. Bytes
// from 0x80 up pass through unchanged, so UTF-8 is neither checked nor escaped.
void append_string(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would otherwise be negative and fall under the 0x20
    // test.
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  out.append(value.substr(run));
  out.push_back('"');
}

void append_value(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      break;
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case T::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case T::number_float: {
      const double d = value.get<double>();
      // JSON has no spelling for infinity or NaN, and format_shortest relies on digits followed by
      // an 'e'.
      out += std::isfinite(d) ? format_f64(d) : "null";
      break;
    }
    case T::string:
      append_string(out, value.get_ref<const std::string&>());
      break;
    case T::binary:
      out += "null";
      break;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, element);
      }
      out.push_back(']');
      break;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      // nlohmann::json keeps members sorted by key by default, so the text does not depend on
      // insertion order.
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_value(out, member);
      }
      out.push_back('}');
      break;
    }
  }
}

// Expects compact JSON with balanced brackets: white space outside strings would be copied as it
// stands, and depth must not drop below zero because new_line casts it to an unsigned count.
std::string indent_text(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  const auto new_line = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        out.push_back(c);
        const char close = c == '{' ? '}' : ']';
        // An empty container stays on one line as {} or [], and skipping its closing bracket
        // leaves depth untouched.
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out.push_back(close);
          ++i;
        } else {
          ++depth;
          new_line();
        }
        break;
      }
      case '}':
      case ']':
        // Lowered before the line break so that the closing bracket lines up with the line that
        // opened it.
        --depth;
        new_line();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string to_text(const nlohmann::json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

// Integers and floats are spelled differently, so 1 and 1.0 give different digests.
std::string canonical_sha256(const nlohmann::json& value) { return platform::sha256_hex(to_text(value)); }

}  // namespace ambrisa::json

/*
 * Reads JSON text on demand: a caller asks peek() what comes next, calls the matching take or
 * begin method, and pos_ moves forward through text_ as tokens are consumed. Arrays and objects
 * run as begin, repeated next calls, then end; frames_ remembers the open containers and whether a
 * comma is due, while depth_ counts nesting. Failures leave by throwing ReadFailure, of syntax
 * kind for malformed text and data kind for well-formed text that does not fit the wanted type.
 * Strings are handed out as views, either of text_ or of scratch_, and the next string or key may
 * overwrite the latter.
 */
#include "text_source.hpp"

#include "ambrisa/platform/utf8.hpp"

#include <charconv>
#include <cmath>

namespace ambrisa::json::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a byte that is not a hex digit, which parse_string turns into an
// "invalid escape" error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The power of ten of a number's first significant digit plus one: positive
// for values of at least 1, zero or negative for smaller ones.
long long decimal_magnitude(std::string_view number) {
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const auto exp_at = number.find_first_of("eE");
  long long exponent = 0;
  if (exp_at != std::string_view::npos) {
    std::string_view e = number.substr(exp_at + 1);
    bool minus = false;
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
      minus = e.front() == '-';
      e.remove_prefix(1);
    }
    for (char c : e) {
      exponent = exponent * 10 + (c - '0');
      // Stopping here also keeps the running product from overflowing on an exponent with a great
      // many digits.
      if (exponent > 100000) break;  // far beyond any double either way
    }
    if (minus) exponent = -exponent;
    number = number.substr(0, exp_at);
  }
  const auto point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  const std::size_t first = whole.find_first_not_of('0');
  // `1e400` has one whole digit from its first nonzero one, so the result is 1 + 400 = 401;
  // `1e-400` gives 1 - 400 = -399.
  if (first != std::string_view::npos) return static_cast<long long>(whole.size() - first) + exponent;
  if (point == std::string_view::npos) return exponent;
  const std::string_view fraction = number.substr(point + 1);
  const std::size_t nonzero = fraction.find_first_not_of('0');
  if (nonzero == std::string_view::npos) return exponent;
  // Zeros after the point lower the result: `0.001e5` has two before the 1, so 5 - 2 = 3, matching
  // the three digits of 100.
  return exponent - static_cast<long long>(nonzero);
}

}  // namespace

// `index` is an exclusive end: the loop counts the bytes before it, so the column is the number of
// bytes consumed on that line and is 0 right after a newline. Columns count bytes, not characters.
// `index` must not exceed the size of text_. Rescanning from the start costs time only on failure
// and spares the reading methods from tracking lines.
void TextSource::syntax_at(std::size_t index, const char* message) {
  JsonError error;
  error.kind = ErrorKind::syntax;
  error.message = message;
  error.path = render_path();
  error.line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++error.line;
      error.column = 0;
    } else {
      ++error.column;
    }
  }
  throw ReadFailure{std::move(error)};
}

// Counts positions as syntax_at does, but takes an owned message, since data errors are built at
// run time from the value that was found.
void TextSource::data_at(std::size_t index, std::string message) {
  JsonError error;
  error.kind = ErrorKind::data;
  error.message = std::move(message);
  error.path = render_path();
  error.line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++error.line;
      error.column = 0;
    } else {
      ++error.column;
    }
  }
  throw ReadFailure{std::move(error)};
}

void TextSource::fail_impl(std::string message) { data_at(pos_, std::move(message)); }

void TextSource::fail_settled_impl(std::string message) {
  // Steps over the closing bracket of the innermost container so that the error is placed after
  // it: with pos_ on the `]` of `[1,2]`, the column becomes 5 instead of 4. The frame and depth_
  // stay as they are because the next call throws.
  if (skip_whitespace() && !frames_.empty() && text_[pos_] == frames_.back().closer) ++pos_;
  data_at(pos_, std::move(message));
}

// On true, pos_ rests on a byte that exists and is not white space, so callers may index
// text_[pos_] without another bounds check.
bool TextSource::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
    ++pos_;
  }
  return false;
}

// Decides from the first byte alone and leaves it unconsumed, having moved pos_ past white space.
// The take and begin methods start at text_[pos_] without skipping or checking it themselves, so
// they depend on this call (or an equivalent skip) coming first. A malformed word such as `trux`
// is still reported as a boolean here and fails in literal().
Kind TextSource::peek() {
  if (!skip_whitespace()) syntax_peek("EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    case '-': return Kind::number;
    default:
      if (is_digit(text_[pos_])) return Kind::number;
      syntax_peek("expected value");
  }
}

// `rest` is the word without its first letter, which peek() has already matched. A wrong byte is
// consumed before it is compared, so `trux` fails at column 4, on the x, while `tru` fails at
// column 3, the end of the text.
void TextSource::literal(std::string_view rest) {
  ++pos_;
  for (char expected : rest) {
    if (pos_ >= text_.size()) syntax("EOF while parsing a value");
    const char c = text_[pos_++];
    if (c != expected) syntax("expected ident");
  }
}

void TextSource::take_null() { literal("ull"); }

bool TextSource::take_bool() {
  if (text_[pos_] == 't') {
    literal("rue");
    return true;
  }
  literal("alse");
  return false;
}

// Scans by hand to enforce the JSON grammar and to build integers exactly; the slower
// floating-point conversion runs only for a fraction, an exponent, `-0` or an integer outside the
// 64-bit ranges.
Number TextSource::take_number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size()) syntax("EOF while parsing a value");
  const char first = text_[pos_++];
  if (!is_digit(first)) syntax("invalid number");
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone, so `01` is refused instead of being read as 1.
    if (pos_ < text_.size() && is_digit(text_[pos_])) syntax_peek("invalid number");
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Asks whether significand * 10 + digit would pass UINT64_MAX without computing it. For
      // 18446744073709551616 the last step compares 1844674407370955161 with (UINT64_MAX - 6) / 10
      // = 1844674407370955160 and flags overflow; with a final 5 the bound is 1844674407370955161
      // and the number fits. The scan goes on after an overflow so that pos_ still ends behind the
      // last digit.
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  }
  bool floating = overflow;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    floating = true;
    ++pos_;
    if (pos_ >= text_.size()) syntax_peek("EOF while parsing a value");
    if (!is_digit(text_[pos_])) syntax_peek("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    floating = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) syntax("EOF while parsing a value");
    // The byte is consumed even when it is wrong, so syntax(), which reports pos_ itself, points
    // at it.
    if (!is_digit(text_[pos_++])) syntax("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  Number number;
  if (!floating) {
    if (!negative) {
      number.type = Number::Type::unsigned_integer;
      number.u = significand;
      return number;
    }
    // INT64_MAX + 1 is the magnitude of the smallest signed value, so -9223372036854775808 still
    // counts as an integer. Zero is kept out because an integer could not hold the sign of `-0`.
    if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1 && significand != 0) {
      number.type = Number::Type::signed_integer;
      // Negating in unsigned arithmetic avoids signed overflow at that smallest value: 5 wraps to
      // 2^64 - 5, which converts to -5.
      number.i = static_cast<std::int64_t>(0 - significand);
      return number;
    }
    // -0 and integers below the signed range are read as floating point.
  }
  number.type = Number::Type::floating;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + pos_;
  auto [ptr, ec] = std::from_chars(begin, end, number.f);
  // from_chars reports the same error for values too large and too small and leaves number.f
  // unset, so the digits themselves must tell which case this is.
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is refused.
    if (decimal_magnitude(std::string_view(begin, static_cast<std::size_t>(end - begin))) > 0) {
      syntax("number out of range");
    }
    number.f = negative ? -0.0 : 0.0;
  } else if (!std::isfinite(number.f)) {
    syntax("number out of range");
  }
  return number;
}

// Leaves the decoded string in view_ and pos_ behind the closing quote; pos_ must start on the
// opening one. Until an escape appears nothing is copied and the result is a slice of text_. From
// the first escape on, plain stretches and decoded characters are gathered in scratch_.
void TextSource::parse_string() {
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  bool copied = false;
  scratch_.clear();
  // Start of the plain bytes not yet copied to scratch_; it matters only once an escape has been
  // seen.
  std::size_t run = start;
  while (true) {
    if (pos_ >= text_.size()) syntax("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      std::string_view result;
      if (copied) {
        scratch_.append(text_.substr(run, pos_ - run));
        result = scratch_;
      } else {
        result = text_.substr(start, pos_ - start);
      }
      ++pos_;
      // Checked on the decoded bytes and after the closing quote is consumed, so the error is
      // placed behind the string, not at the bad byte.
      if (!platform::is_valid_utf8(result)) syntax("invalid unicode code point");
      view_ = result;
      return;
    }
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
    // taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      ++pos_;
      syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    copied = true;
    // Saves the plain bytes before the backslash, which itself is left out.
    scratch_.append(text_.substr(run, pos_ - run));
    ++pos_;
    if (pos_ >= text_.size()) syntax("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> std::uint32_t {
          if (pos_ + 4 > text_.size()) {
            // Moves to the end first, so a cut-off escape is reported where the text stops.
            pos_ = text_.size();
            syntax("EOF while parsing a string");
          }
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            const int d = hex_digit(text_[pos_ + static_cast<std::size_t>(k)]);
            if (d < 0) {
              pos_ += 4;
              syntax("invalid escape");
            }
            v = v * 16 + static_cast<std::uint32_t>(d);
          }
          pos_ += 4;
          return v;
        };
        std::uint32_t cp = hex4();
        if (cp >= 0xdc00 && cp <= 0xdfff) syntax("lone leading surrogate in hex escape");
        if (cp >= 0xd800 && cp <= 0xdbff) {
          if (pos_ >= text_.size()) syntax("EOF while parsing a string");
          if (text_[pos_] != '\\') {
            ++pos_;
            syntax("unexpected end of hex escape");
          }
          ++pos_;
          if (pos_ >= text_.size()) syntax("EOF while parsing a string");
          if (text_[pos_] != 'u') {
            ++pos_;
            syntax("unexpected end of hex escape");
          }
          ++pos_;
          const std::uint32_t low = hex4();
          if (low < 0xdc00 || low > 0xdfff) syntax("lone leading surrogate in hex escape");
          // Each half carries ten bits. For d83d and de00: 0x3d << 10 is 0xf400, joined with 0x200
          // gives 0xf600, and adding 0x10000 yields U+1F600.
          cp = (((cp - 0xd800) << 10) | (low - 0xdc00)) + 0x10000;
        }
        platform::append_utf8(scratch_, static_cast<char32_t>(cp));
        break;
      }
      default:
        syntax("invalid escape");
    }
    // The next plain stretch begins behind the escape; without this its raw spelling would be
    // copied as well.
    run = pos_;
  }
}

// The view may point into scratch_, so copy it before reading another string or key.
std::string_view TextSource::take_string() {
  parse_string();
  return view_;
}

void TextSource::enter_nesting() {
  // Fails with pos_ still on the opening bracket, before a frame is pushed, so the column names
  // the bracket that goes too deep.
  if (++depth_ > max_depth) syntax_peek("recursion limit exceeded");
}

void TextSource::begin_array() {
  enter_nesting();
  ++pos_;
  frames_.push_back({']'});
}

// On true the caller must read or skip one value before calling again. On false the `]` is left in
// place for end_array() to consume.
bool TextSource::next_element() {
  auto& frame = frames_.back();
  if (!skip_whitespace()) syntax_peek("EOF while parsing a list");
  char c = text_[pos_];
  if (c == ']') return false;
  // No comma is due before the first element. In `[,1]` this returns true and the comma is then
  // refused by peek() as "expected value".
  if (frame.first) {
    frame.first = false;
    return true;
  }
  if (c != ',') syntax_peek("expected `,` or `]`");
  ++pos_;
  if (!skip_whitespace()) syntax_peek("EOF while parsing a value");
  // Caught here because a true result would promise an element that does not exist.
  if (text_[pos_] == ']') syntax_peek("trailing comma");
  return true;
}

// Also serves readers that stop after a fixed number of elements without asking next_element() for
// the end. For `[1,2,3,4]` read as three, pos_ is on the last comma; it is stepped over and the 4
// is reported as trailing, at column 8.
void TextSource::end_array() {
  if (!skip_whitespace()) syntax_peek("EOF while parsing a list");
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    frames_.pop_back();
    leave_nesting();
    return;
  }
  if (c == ',') {
    ++pos_;
    if (skip_whitespace() && text_[pos_] == ']') syntax_peek("trailing comma");
  }
  syntax_peek("trailing characters");
}

void TextSource::begin_object() {
  enter_nesting();
  ++pos_;
  frames_.push_back({'}'});
}

// Returns with pos_ right behind the key, so enter_value() has to consume the colon before the
// value is read. Like next_element(), it leaves the closing brace for the end call.
std::optional<std::string_view> TextSource::next_key() {
  auto& frame = frames_.back();
  if (!skip_whitespace()) syntax_peek("EOF while parsing an object");
  const char c = text_[pos_];
  if (c == '}') return std::nullopt;
  if (frame.first) {
    frame.first = false;
  } else {
    if (c != ',') syntax_peek("expected `,` or `}`");
    ++pos_;
    if (!skip_whitespace()) syntax_peek("EOF while parsing a value");
  }
  const char k = text_[pos_];
  // Reachable only after a comma, since a brace in first place has already returned nullopt.
  if (k == '}') syntax_peek("trailing comma");
  if (k != '"') syntax_peek("key must be a string");
  parse_string();
  return view_;
}

void TextSource::check_colon() {
  if (!skip_whitespace()) syntax_peek("EOF while parsing an object");
  if (text_[pos_] != ':') syntax_peek("expected `:`");
  ++pos_;
}

void TextSource::enter_value() { check_colon(); }

void TextSource::end_object() {
  if (!skip_whitespace()) syntax_peek("EOF while parsing an object");
  const char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    frames_.pop_back();
    leave_nesting();
    return;
  }
  // Unlike end_array(), the comma is not stepped over, so the error points at the comma.
  if (c == ',') syntax_peek("trailing comma");
  syntax_peek("trailing characters");
}

// Skipping still parses in full: bad escapes, invalid UTF-8, numbers out of range and excessive
// nesting fail just as in a value that is kept. The nesting limit also bounds this recursion.
void TextSource::skip_value() {
  switch (peek()) {
    case Kind::null: take_null(); return;
    case Kind::boolean: take_bool(); return;
    case Kind::number: take_number(); return;
    case Kind::string: parse_string(); return;
    case Kind::array:
      begin_array();
      while (next_element()) skip_value();
      end_array();
      return;
    case Kind::object:
      begin_object();
      while (next_key()) {
        enter_value();
        skip_value();
      }
      end_object();
      return;
  }
}

template <class J>
J TextSource::take_tree() {
  switch (peek()) {
    case Kind::null: take_null(); return nullptr;
    case Kind::boolean: return take_bool();
    case Kind::number: {
      const Number n = take_number();
      switch (n.type) {
        case Number::Type::unsigned_integer: return n.u;
        case Number::Type::signed_integer: return n.i;
        case Number::Type::floating: return n.f;
      }
      return nullptr;
    }
    case Kind::string: return std::string(take_string());
    case Kind::array: {
      J out = J::array();
      begin_array();
      while (next_element()) out.push_back(take_tree<J>());
      end_array();
      return out;
    }
    case Kind::object: {
      J out = J::object();
      begin_object();
      while (auto key = next_key()) {
        // The copy must come before the value is read, because a string or key inside it can
        // overwrite scratch_, where the view may point.
        std::string name(*key);
        enter_value();
        J member = take_tree<J>();
        if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
          // Keeps every member in the order given, a repeated name included.
          auto& members = *out.template get_ptr<typename J::object_t*>();
          static_cast<typename J::object_t::Container&>(members).emplace_back(std::move(name), std::move(member));
        } else {
          // A name given twice keeps its last value.
          out[name] = std::move(member);
        }
      }
      end_object();
      return out;
    }
  }
  return nullptr;
}

nlohmann::json TextSource::take_raw() { return take_tree<nlohmann::json>(); }
nlohmann::ordered_json TextSource::take_ordered() { return take_tree<nlohmann::ordered_json>(); }

// Reads a plain string or a map with one key whose value is null, and returns the name's position
// in `names`. With `empty_map_is_unit`, `{}` is accepted in place of null. The map form pushes no
// frame, so depth_ has to be raised and lowered here by hand.
std::size_t TextSource::take_variant(std::span<const std::string_view> names, bool empty_map_is_unit) {
  auto lookup = [&](std::string_view name) -> std::size_t {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    fail(unknown_variant(name, names));
  };
  if (!skip_whitespace()) syntax_peek("EOF while parsing a value");
  const char c = text_[pos_];
  if (c == '"') return lookup(take_string());
  if (c != '{') syntax_peek("expected value");
  enter_nesting();
  ++pos_;
  if (peek() != Kind::string) invalid_type("variant identifier");
  const std::size_t index = lookup(take_string());
  check_colon();
  if (empty_map_is_unit && peek() == Kind::object) {
    const std::size_t at = pos_;
    ++pos_;
    if (!skip_whitespace() || text_[pos_] != '}') {
      // Goes back to the opening brace so that invalid_type() sees a map and reports the place
      // where it starts.
      pos_ = at;
      invalid_type("unit");
    }
    ++pos_;
  } else {
    if (peek() != Kind::null) invalid_type("unit");
    take_null();
  }
  if (!skip_whitespace()) syntax("EOF while parsing an object");
  // A second member lands here: in `{"red":null,"green":null}` the comma stands where the brace is
  // due, giving column 11.
  if (text_[pos_] != '}') syntax("expected value");
  ++pos_;
  leave_nesting();
  return index;
}

// Scalars are consumed before failing, so the column lies behind them, while arrays and objects
// are left unread: `[1]` fails at column 0. A malformed scalar raises its own syntax error first,
// which then replaces the type error.
void TextSource::invalid_type_impl(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Kind::null: take_null(); found = "null"; break;
    case Kind::boolean: found = take_bool() ? "boolean `true`" : "boolean `false`"; break;
    case Kind::number: found = describe_unexpected(take_number()); break;
    case Kind::string: found = describe_string(take_string()); break;
    case Kind::array: found = "sequence"; break;
    case Kind::object: found = "map"; break;
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

void TextSource::finish() {
  if (skip_whitespace()) syntax_peek("trailing characters");
}

}  // namespace ambrisa::json::detail

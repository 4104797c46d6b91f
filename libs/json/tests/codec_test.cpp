/*
 * Checks the JSON codecs, nesting limit and formatters through tables of input and expected text.
 * Helper templates fold a read, its possible error and the write-back into one string, so success
 * and failure rows share a table. The text table also fixes error positions, while the
 * stored-value table covers messages alone. Expected strings are compared whole, so a change of
 * wording, column or number format shows up as a failing row.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ambrisa/json/json.hpp"

namespace ambrisa::json {

// Three values make the unknown-variant message use its "expected one of" list. The second one has
// a spelling unlike its enumerator, so a mix-up of the two names would show.
enum class Shade { red, dark_blue, green };
inline const auto& describe_enum(Tag<Shade>) {
  // A static constant, because the function returns a reference to it.
  static constexpr auto d = enumeration<Shade>({{Shade::red, "red"}, {Shade::dark_blue, "darkBlue"}, {Shade::green, "green"}});
  return d;
}

// Exactly two values, to cover the shorter "expected `left` or `right`" wording.
enum class Side { left, right };
inline const auto& describe_enum(Tag<Side>) {
  static constexpr auto d = enumeration<Side>({{Side::left, "left"}, {Side::right, "right"}});
  return d;
}

namespace {

// The value read back as compact text, or the error as a request body shows it
// ("400 " for syntax, "422 " for data, then path, message and position).
template <class T>
std::string text_outcome(std::string_view text) {
  // A successful row is a round trip, so the expected text is what the writer produces and may
  // differ from the input: `5600` comes back as `5600.0` and `[ 1 , 2 ]` as `[1,2]`.
  auto r = read_text<T>(text);
  if (!r) return r.error().kind == ErrorKind::syntax ? "400 " + r.error().text() : "422 " + r.error().with_path();
  return write_text(*r);
}

template <class T>
std::string shortest_outcome(std::string_view text) {
  // Dereferences the result unchecked, so rows using this helper must hold input that reads
  // successfully. The shortest mode writes a 32-bit 0.9 as `0.9`, where the default writes
  // 0.8999999761581421.
  return write_text(*read_text<T>(text), F32Text::shortest);
}

// The same for a stored value: in-memory form on success, message only on failure.
template <class T>
std::string value_outcome(std::string_view text) {
  // The library parses the input first and throws on malformed text, so rows must be valid JSON.
  // What is under test is the reading of the resulting tree, which is why no syntax position can
  // appear.
  auto r = read_value<T>(nlohmann::json::parse(text));
  if (!r) return r.error().text();
  return to_text(write_value(*r));
}

using Outcome = std::string (*)(std::string_view);

// Holds a plain function pointer, so that rows for different C++ types can stand in one array.
struct Case {
  Outcome run;
  std::string input;
  std::string expected;
};

// Columns in the errors show how much was consumed. A scalar of the wrong type is read before it
// is refused, so `256` fails at column 3, whereas `[1]` is refused unread at column 0. Timestamps
// fail behind the closing quote, whichever field is wrong, because the whole string is taken
// before it is interpreted. Integers beyond 64 bits turn into floating point, so
// 18446744073709551616 is an invalid type for u64, while 256 is an invalid value for u8.
TEST(CodecText, ScalarsReadAndWriteBack) {
  // Fixed-length arrays fail in two ways: `[1,2]` for three elements is a data error found behind
  // the bracket, but `[1,2,3,4]` is a syntax error at the extra element. A repeated map key keeps
  // its last value, so `"b"` ends as 3, and the map is written in key order. A 32-bit float that
  // is too large is not refused but written as null, whereas a 64-bit one such as `1e400` is a
  // syntax error; values too small become zero and keep their sign.
  const Case cases[] = {
      // Integers of each width and sign.
      {text_outcome<std::uint8_t>, "255", "255"},
      {text_outcome<std::uint8_t>, "256", "422 invalid value: integer `256`, expected u8 at line 1 column 3"},
      {text_outcome<std::uint8_t>, "-0", "422 invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
      {text_outcome<std::uint8_t>, "1.5", "422 invalid type: floating point `1.5`, expected u8 at line 1 column 3"},
      {text_outcome<std::int8_t>, "-128", "-128"},
      {text_outcome<std::int8_t>, "-129", "422 invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {text_outcome<std::int16_t>, "40000", "422 invalid value: integer `40000`, expected i16 at line 1 column 5"},
      {text_outcome<std::uint32_t>, "4294967296", "422 invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {text_outcome<std::int32_t>, "\"a\\\"b\\n\"", "422 invalid type: string \"a\\\"b\\n\", expected i32 at line 1 column 8"},
      {text_outcome<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
      {text_outcome<std::int64_t>, "9223372036854775808",
       "422 invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {text_outcome<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
      {text_outcome<std::uint64_t>, "18446744073709551616",
       "422 invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {text_outcome<std::int64_t>, "-9223372036854775809",
       "422 invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
      {text_outcome<std::uint16_t>, "[1]", "422 invalid type: sequence, expected u16 at line 1 column 0"},
      {text_outcome<std::uint16_t>, " {}", "422 invalid type: map, expected u16 at line 1 column 1"},
      // 32-bit floats: any number, rounded to the nearest 32-bit value,
      // written as the exact widened value.
      {text_outcome<float>, "0.9", "0.8999999761581421"},
      {text_outcome<float>, "0.1", "0.10000000149011612"},
      {text_outcome<float>, "1", "1.0"},
      {text_outcome<float>, "16777217", "16777216.0"},
      {text_outcome<float>, "3.4028235e38", "3.4028234663852886e38"},
      {text_outcome<float>, "1e39", "null"},
      {text_outcome<float>, "-1e39", "null"},
      {text_outcome<float>, "1e-50", "0.0"},
      {text_outcome<float>, "null", "422 invalid type: null, expected f32 at line 1 column 4"},
      // 64-bit floats and their shortest forms.
      {text_outcome<double>, "0.1", "0.1"},
      {text_outcome<double>, "-1.5", "-1.5"},
      {text_outcome<double>, "5600", "5600.0"},
      {text_outcome<double>, "1e15", "1000000000000000.0"},
      {text_outcome<double>, "1e16", "1e16"},
      {text_outcome<double>, "123456789012345678901", "1.2345678901234568e20"},
      {text_outcome<double>, "0.0001", "0.0001"},
      {text_outcome<double>, "0.00001", "0.00001"},
      {text_outcome<double>, "0.000001", "1e-6"},
      {text_outcome<double>, "-0.0000015", "-1.5e-6"},
      {text_outcome<double>, "-0", "-0.0"},
      {text_outcome<double>, "1e-400", "0.0"},
      {text_outcome<double>, "-0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                             "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                             "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                             "00000000000000000000000000000000000000000000000000000000000000000000000000000001", "-0.0"},
      {text_outcome<double>, "5e-324", "5e-324"},
      {text_outcome<double>, "1e-320", "1e-320"},
      {text_outcome<double>, "1.7976931348623157e308", "1.7976931348623157e308"},
      {text_outcome<double>, "1797693134862315700000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                             "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                             "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                             "00000000000000000000000000000000000000000000000000000000000000000000000000",
       "400 number out of range at line 1 column 368"},
      {text_outcome<double>, "1e400", "400 number out of range at line 1 column 5"},
      {text_outcome<double>, "1.", "400 EOF while parsing a value at line 1 column 2"},
      {text_outcome<double>, "1.e5", "400 invalid number at line 1 column 3"},
      {text_outcome<double>, "-x", "400 invalid number at line 1 column 2"},
      {text_outcome<double>, "1e", "400 EOF while parsing a value at line 1 column 2"},
      {text_outcome<double>, "+1", "400 expected value at line 1 column 1"},
      // Booleans and strings.
      {text_outcome<bool>, "false", "false"},
      {text_outcome<bool>, "tru", "400 EOF while parsing a value at line 1 column 3"},
      {text_outcome<bool>, "trux", "400 expected ident at line 1 column 4"},
      {text_outcome<bool>, "1", "422 invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {text_outcome<std::string>, "\"a\\u00e9\\ud83d\\ude00\\/\"", "\"a\xc3\xa9\xf0\x9f\x98\x80/\""},
      {text_outcome<std::string>, "\"\\u0001\\t\\\\\\\"\"", "\"\\u0001\\t\\\\\\\"\""},
      {text_outcome<std::string>, "\"\\ud800\"", "400 unexpected end of hex escape at line 1 column 8"},
      {text_outcome<std::string>, "\"\\ud800\\u0041\"", "400 lone leading surrogate in hex escape at line 1 column 13"},
      {text_outcome<std::string>, "\"\\udc00\"", "400 lone leading surrogate in hex escape at line 1 column 7"},
      {text_outcome<std::string>, "\"\\u12x4\"", "400 invalid escape at line 1 column 7"},
      {text_outcome<std::string>, "\"\\x\"", "400 invalid escape at line 1 column 3"},
      {text_outcome<std::string>, "\"a\nb\"", "400 control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {text_outcome<std::string>, "\"abc", "400 EOF while parsing a string at line 1 column 4"},
      {text_outcome<std::string>, "\"\xff\"", "400 invalid unicode code point at line 1 column 3"},
      {text_outcome<std::string>, "12", "422 invalid type: integer `12`, expected a string at line 1 column 2"},
      // UUIDs.
      {text_outcome<platform::Uuid>, "\"67E5504410B1426F9247BB680E5FE0C8\"", "\"67e55044-10b1-426f-9247-bb680e5fe0c8\""},
      {text_outcome<platform::Uuid>, "null", "422 invalid type: null, expected a formatted UUID string at line 1 column 4"},
      // Timestamps: any offset in, UTC with the fewest of 0, 3, 6 or 9 fraction digits out.
      {text_outcome<Timestamp>, "\"2024-05-01T10:20:30Z\"", "\"2024-05-01T10:20:30Z\""},
      {text_outcome<Timestamp>, "\"2024-05-01t10:20:30.5z\"", "\"2024-05-01T10:20:30.500Z\""},
      {text_outcome<Timestamp>, "\"2024-05-01T10:20:30.123456+02:00\"", "\"2024-05-01T08:20:30.123456Z\""},
      {text_outcome<Timestamp>, "\"2024-05-01 10:20:30.000001Z\"", "\"2024-05-01T10:20:30.000001Z\""},
      {text_outcome<Timestamp>, "\"1969-12-31T23:59:59.1234567891-00:30\"", "\"1970-01-01T00:29:59.123456789Z\""},
      {text_outcome<Timestamp>, "\"2024-02-30T00:00:00Z\"", "422 input is out of range at line 1 column 22"},
      {text_outcome<Timestamp>, "\"2024-05-01\"", "422 premature end of input at line 1 column 12"},
      {text_outcome<Timestamp>, "\"2024-05-01T10:20:30Zx\"", "422 trailing input at line 1 column 23"},
      {text_outcome<Timestamp>, "\"2024/05/01T10:20:30Z\"", "422 input contains invalid characters at line 1 column 22"},
      {text_outcome<Timestamp>, "0",
       "422 invalid type: integer `0`, expected a formatted date and time string or a unix timestamp at line 1 column 1"},
      // Enumerations: a spelling, or a one-key map whose value is null.
      {text_outcome<Shade>, "\"darkBlue\"", "\"darkBlue\""},
      {text_outcome<Shade>, "{ \"green\" : null }", "\"green\""},
      {text_outcome<Shade>, "\"Red\"", "422 unknown variant `Red`, expected one of `red`, `darkBlue`, `green` at line 1 column 5"},
      {text_outcome<Side>, "\"up\"", "422 unknown variant `up`, expected `left` or `right` at line 1 column 4"},
      {text_outcome<Shade>, "{\"red\":1}", "422 invalid type: integer `1`, expected unit at line 1 column 8"},
      {text_outcome<Shade>, "{\"red\":null,\"green\":null}", "400 expected value at line 1 column 11"},
      {text_outcome<Shade>, "{}", "400 expected value at line 1 column 2"},
      {text_outcome<Shade>, "5", "400 expected value at line 1 column 1"},
      // Lists, fixed-length arrays, optional values and raw values.
      {text_outcome<std::vector<std::uint8_t>>, "[ 1 , 2 ]", "[1,2]"},
      {text_outcome<std::vector<std::uint8_t>>, "[1,300]", "422 [1]: invalid value: integer `300`, expected u8 at line 1 column 6"},
      {text_outcome<std::vector<std::uint8_t>>, "[1,2,]", "400 trailing comma at line 1 column 6"},
      {text_outcome<std::vector<std::uint8_t>>, "[1 2]", "400 expected `,` or `]` at line 1 column 4"},
      {text_outcome<std::vector<std::uint8_t>>, "[1,", "400 EOF while parsing a value at line 1 column 3"},
      {text_outcome<std::vector<std::uint8_t>>, "[1", "400 EOF while parsing a list at line 1 column 2"},
      {text_outcome<std::vector<std::uint8_t>>, "{}", "422 invalid type: map, expected a sequence at line 1 column 0"},
      {text_outcome<std::array<float, 3>>, "[1,2,3.5]", "[1.0,2.0,3.5]"},
      {shortest_outcome<std::array<float, 3>>, "[0.9,0.1,5600]", "[0.9,0.1,5600.0]"},
      {shortest_outcome<float>, "3.4028235e38", "3.4028235e38"},
      {text_outcome<std::array<float, 3>>, "[1,2]", "422 invalid length 2, expected an array of length 3 at line 1 column 5"},
      {text_outcome<std::array<float, 3>>, "[1,2,3,4]", "400 trailing characters at line 1 column 8"},
      {text_outcome<std::map<std::string, std::uint8_t>>, "{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
      {text_outcome<std::map<std::string, std::uint8_t>>, "{\"a\":-1}",
       "422 a: invalid value: integer `-1`, expected u8 at line 1 column 7"},
      {text_outcome<std::map<std::string, std::uint8_t>>, "[]", "422 invalid type: sequence, expected a map at line 1 column 0"},
      {text_outcome<std::optional<std::uint8_t>>, "null", "null"},
      {text_outcome<std::optional<std::uint8_t>>, "7", "7"},
      {text_outcome<nlohmann::json>, "{\"b\":1,\"a\":[true,null,1.5,-2,\"\\u0000\"],\"c\":{}}",
       "{\"a\":[true,null,1.5,-2,\"\\u0000\"],\"b\":1,\"c\":{}}"},
  };
  // Uses EXPECT, so one bad row does not hide the others; the streamed input tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(c.run(c.input), c.expected) << c.input;
}

// Several messages differ from those for text. A list that is too long reports its length instead
// of trailing characters, an empty map given for an enumeration is called a map without a single
// key, and a number there is answered with "expected string or map". Nested errors show no path:
// the bad second element of `["a",{}]` is reported by message alone.
TEST(CodecValue, ScalarsFromStoredValues) {
  // `2.0` is refused for an integer type although its value is whole, since the stored number is
  // floating point. The last row shows that a UUID with a `urn:uuid:` prefix is accepted and
  // written back without it.
  const Case cases[] = {
      {value_outcome<std::uint16_t>, "70000", "invalid value: integer `70000`, expected u16"},
      {value_outcome<std::int8_t>, "-200", "invalid value: integer `-200`, expected i8"},
      {value_outcome<std::uint16_t>, "2.0", "invalid type: floating point `2.0`, expected u16"},
      // The in-memory form widens a 32-bit float exactly.
      {value_outcome<float>, "0.9", "0.8999999761581421"},
      {value_outcome<float>, "1e39", "null"},
      {value_outcome<std::string>, "null", "invalid type: null, expected a string"},
      {value_outcome<std::vector<std::string>>, "[\"a\",{}]", "invalid type: map, expected a string"},
      {value_outcome<std::array<std::uint8_t, 2>>, "[1,2,3]", "invalid length 3, expected fewer elements in array"},
      {value_outcome<std::array<std::uint8_t, 2>>, "[1]", "invalid length 1, expected an array of length 2"},
      {value_outcome<Shade>, "{\"green\":null}", "\"green\""},
      {value_outcome<Shade>, "\"blue\"", "unknown variant `blue`, expected one of `red`, `darkBlue`, `green`"},
      {value_outcome<Shade>, "{}", "invalid value: map, expected map with a single key"},
      {value_outcome<Shade>, "{\"red\":null,\"green\":null}", "invalid value: map, expected map with a single key"},
      {value_outcome<Shade>, "{\"red\":false}", "invalid type: boolean `false`, expected unit"},
      {value_outcome<Shade>, "3", "invalid type: integer `3`, expected string or map"},
      {value_outcome<Timestamp>, "\"2024-05-01T10:20:30.120Z\"", "\"2024-05-01T10:20:30.120Z\""},
      {value_outcome<platform::Uuid>, "\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\"",
       "\"67e55044-10b1-426f-9247-bb680e5fe0c8\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.input), c.expected) << c.input;
}

TEST(Depth, NestingDeeperThan128LevelsFails) {
  // Builds nothing but brackets, so the depth equals the argument: nested(2) is `[[]]`.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive, so 128 levels must still pass; together with 129 below, this pins the
  // exact boundary.
  EXPECT_TRUE(parse(nested(128)));
  auto deep = parse(nested(129));
  // ASSERT stops the test here if parsing succeeded, because error() may be used only when there
  // is no value.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::syntax);
  // Column 129 is the first bracket beyond the limit, which shows that reading stops there and not
  // at the end of the text.
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
  // Objects count the same, and so do skipped members.
  std::string objects;
  // Each round opens one object inside the previous one's member, 129 in total, one more than is
  // allowed.
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  // Compares the bare message, without the position that text() appends.
  EXPECT_EQ(parse(objects).error().message, "recursion limit exceeded");
}

// Fixes where plain notation gives way to an exponent, and that a whole number keeps its `.0`,
// which marks it as floating point when read again.
TEST(Format, FloatTexts) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal is already rounded to
  // 2^53, so the text ends in 992. On the small side, -2.5e-5 stays plain while 1.5e-7 takes an
  // exponent.
  const std::pair<double, std::string> f64[] = {
      {0.8999999761581421, "0.8999999761581421"}, {1.0, "1.0"}, {1e21, "1e21"}, {1.5e-7, "1.5e-7"},
      {123456789.0, "123456789.0"}, {9007199254740993.0, "9007199254740992.0"}, {1e100, "1e100"},
      {5e-324, "5e-324"}, {-2.5e-5, "-0.000025"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [v, text] : f64) EXPECT_EQ(format_f64(v), text);
  // The 32-bit form switches to an exponent earlier for large values: 1e12 is written out in full
  // and 1e13 is not, while the 64-bit rows of the codec test write out even 1e15.
  const std::pair<float, std::string> f32[] = {
      {0.9f, "0.9"}, {0.1f, "0.1"}, {5600.0f, "5600.0"}, {1e13f, "1e13"}, {1e12f, "1000000000000.0"},
      {1.0e-5f, "0.00001"}, {1.0e-6f, "1e-6"}, {16777216.0f, "16777216.0"},
  };
  for (const auto& [v, text] : f32) EXPECT_EQ(format_f32(v), text);
}

// The input of indent_text() is text, not a tree, so it must tell structure from string contents.
// The rows place braces, commas, colons and escaped quotes inside strings, where no line break or
// space may be added, and check that empty arrays and objects stay on one line.
TEST(Format, IndentedText) {
  // Hides the outer Case within this test, as these rows need no function to run.
  struct Case {
    const char* compact;
    const char* indented;
  };
  const Case cases[] = {
      {R"({"a":1,"b":null})", "{\n  \"a\": 1,\n  \"b\": null\n}"},
      {R"({"a":[],"b":{},"c":[1,{"d":"x,y:{z}"}]})",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x,y:{z}\"\n    }\n  ]\n}"},
      {R"({"q":"say \"{\" ,"})", "{\n  \"q\": \"say \\\"{\\\" ,\"\n}"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(indent_text(c.compact), c.indented) << c.compact;
}

TEST(Format, CompactValueText) {
  // The outer list becomes an object because each entry is a pair that starts with a string; the
  // five-element list under "A" becomes an array. It mixes unsigned, signed, fractional and
  // not-a-number values.
  nlohmann::json v = {{"z", nullptr}, {"\xc3\xa9", 1}, {"A", {1u, -1, 0.5, std::nan(""), "t\x1f\x7f"}}};
  // Members come out sorted by the bytes of their names, so "A" (0x41) precedes "z" (0x7a) and the
  // two-byte name starting with 0xc3 is last. NaN has no JSON form and is written as null. The
  // control character 0x1f is escaped, while 0x7f and non-ASCII bytes pass through unchanged.
  EXPECT_EQ(to_text(v), "{\"A\":[1,-1,0.5,null,\"t\\u001f\x7f\"],\"z\":null,\"\xc3\xa9\":1}");
}

}  // namespace
}  // namespace ambrisa::json

/*
 * Checks how described records are read from JSON text and from parsed values, and how they are
 * written back. Each sample struct has a `describe` overload, picked by its `Tag`, which ties JSON
 * keys to members and sets the rules for absent, null, unknown and extra input. The record tables
 * run through `outcome`, which reads text and turns either the rewritten record or the error into
 * one string to compare. Later tests cover parsed values, member order and number forms on
 * writing, and timestamps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/json/json.hpp"

namespace ambrisa::json::testing {

struct Face {
  float left = 0;
  std::optional<float> score;
};
// `score` may be absent from an object, as `{"left":1}` gives a null score, yet the array form
// needs both elements: `[1]` fails with invalid length 1. The static local is built on the first
// call, so the returned reference stays valid.
inline const auto& describe(Tag<Face>) {
  static const auto d = record<Face>("FaceBox", lenient, field("left", &Face::left), field("score", &Face::score));
  return d;
}

struct Analysis {
  std::vector<Face> face_instances;
};
inline const auto& describe(Tag<Analysis>) {
  static const auto d = record<Analysis>("Analysis", lenient, field("faceInstances", &Analysis::face_instances));
  return d;
}

// Both members are required, and `strict` refuses keys that are not described, where the `lenient`
// records nested inside it skip them.
struct Envelope {
  Analysis result;
  std::string kind;
};
inline const auto& describe(Tag<Envelope>) {
  static const auto d =
      record<Envelope>("Envelope", strict, field("result", &Envelope::result), field("kind", &Envelope::kind));
  return d;
}

// Every member has a default: shorter arrays are read too.
struct Sorting {
  std::string field_name;
  std::string direction;
  std::optional<std::uint32_t> seed;
};
// A default covers absence only. `["name"]` fills the other two members, while an explicit
// `"field":null` is still a type error because the member is a plain string.
inline const auto& describe(Tag<Sorting>) {
  static const auto d = record<Sorting>("GallerySort", lenient,
                                        field("field", &Sorting::field_name, defaults_to(std::string("capturedAt"))),
                                        field("direction", &Sorting::direction, defaults_to(std::string("desc"))),
                                        field("seed", &Sorting::seed, defaults_to(std::optional<std::uint32_t>{})));
  return d;
}

// Optional members may end the array form early.
struct Stroke {
  std::uint8_t size = 0;
  std::optional<bool> eraser;
};
// The second option lets the array stop before an optional member, so `[4]` reads with a null
// `eraser`. `size` is not optional, so `[]` still fails.
inline const auto& describe(Tag<Stroke>) {
  static const auto d = record<Stroke>("Stroke", RecordOptions{Unknown::skip, true}, field("size", &Stroke::size),
                                       field("eraser", &Stroke::eraser));
  return d;
}

// Member order on writing: declared order in text, ascending byte order in values.
struct Reading {
  float zeta = 0;
  std::optional<std::string> alpha;
  double mid = 0;
  Timestamp at{};
  std::string Upper;
};
// The fields are deliberately out of byte order, and `Upper` comes last here but first in a
// written value, since `U` sorts before lowercase letters. Reordering them would weaken the order
// test.
inline const auto& describe(Tag<Reading>) {
  static const auto d = record<Reading>("Reading", lenient, field("zeta", &Reading::zeta), field("alpha", &Reading::alpha),
                                        field("mid", &Reading::mid), field("at", &Reading::at),
                                        field("Upper", &Reading::Upper));
  return d;
}

namespace {

// Syntax errors become "400" with message and position, and all others become "422" with the
// member path in front. Success has no prefix, just the record written back as text.
template <class T>
std::string outcome(std::string_view text) {
  auto r = read_text<T>(text);
  if (!r) return r.error().kind == ErrorKind::syntax ? "400 " + r.error().text() : "422 " + r.error().with_path();
  return write_text(*r);
}

using Outcome = std::string (*)(std::string_view);
// A plain function pointer lets `outcome` for different record types share one table.
struct Case {
  Outcome run;
  std::string input;
  std::string expected;
};

// Paths use keys for objects and indexes for arrays: `[0][0][0][1]` is the envelope's `result`,
// its `faceInstances`, the first face, then `score`. Columns count from 1 and point at the last
// character read, so the bad `"x"` is reported at its closing quote, column 61.
TEST(Records, NestedRecordsListsDefaultsAndLeniency) {
  const Case cases[] = {
      {outcome<Envelope>, "{\"kind\":\"k\",\"result\":{\"faceInstances\":[{\"left\":1,\"extra\":[{\"deep\":[1,2]}]}]}}",
       "{\"result\":{\"faceInstances\":[{\"left\":1.0,\"score\":null}]},\"kind\":\"k\"}"},
      {outcome<Envelope>, "{\"result\":{\"faceInstances\":[{\"left\":1},{\"left\":2},{\"left\":\"x\"}]}}",
       "422 result.faceInstances[2].left: invalid type: string \"x\", expected f32 at line 1 column 61"},
      {outcome<Envelope>, "{\"result\":{\"faceInstances\":[{}]}}",
       "422 result.faceInstances[0]: missing field `left` at line 1 column 30"},
      {outcome<Envelope>, "{\"result\":{\"faceInstances\":[[1]]}}",
       "422 result.faceInstances[0]: invalid length 1, expected struct FaceBox with 2 elements at line 1 column 31"},
      {outcome<Envelope>, "{\"result\":{\"faceInstances\":[[1,0.5]],\"faceInstances\":[]}}",
       "422 result: duplicate field `faceInstances` at line 1 column 52"},
      {outcome<Envelope>, "{\"result\":5}", "422 result: invalid type: integer `5`, expected struct Analysis at line 1 column 11"},
      {outcome<Envelope>, "{\"result\":{\"faceInstances\":[]}}", "422 missing field `kind` at line 1 column 31"},
      {outcome<Envelope>, "{\"result\":{\"faceInstances\":[]},\"kind\":\"k\",\"x\":1}",
       "422 unknown field `x`, expected `result` or `kind` at line 1 column 45"},
      {outcome<Envelope>, "[[[]],\"k\"]", "{\"result\":{\"faceInstances\":[]},\"kind\":\"k\"}"},
      {outcome<Envelope>, "[[[[1,\"s\"]]],\"k\"]",
       "422 [0][0][0][1]: invalid type: string \"s\", expected f32 at line 1 column 9"},
      {outcome<Sorting>, "{}", "{\"field\":\"capturedAt\",\"direction\":\"desc\",\"seed\":null}"},
      {outcome<Sorting>, "[]", "{\"field\":\"capturedAt\",\"direction\":\"desc\",\"seed\":null}"},
      {outcome<Sorting>, "[\"name\"]", "{\"field\":\"name\",\"direction\":\"desc\",\"seed\":null}"},
      {outcome<Sorting>, "{\"seed\":null,\"direction\":\"asc\"}", "{\"field\":\"capturedAt\",\"direction\":\"asc\",\"seed\":null}"},
      {outcome<Sorting>, "{\"field\":null}", "422 field: invalid type: null, expected a string at line 1 column 13"},
      {outcome<Sorting>, "[\"a\",\"b\",3,4]", "400 trailing characters at line 1 column 12"},
      {outcome<Stroke>, "[4]", "{\"size\":4,\"eraser\":null}"},
      {outcome<Stroke>, "[]", "422 invalid length 0, expected struct Stroke with 2 elements at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.input), c.expected) << c.input;
}

// Errors from parsed values carry neither position nor path here, even through `with_path()`. An
// extra array element is an invalid length on this road, whereas the text road reports trailing
// characters as a syntax error.
TEST(Records, StoredValuesFailWithTheSameWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"result\":{\"faceInstances\":[{\"left\":\"x\"}]}}", "invalid type: string \"x\", expected f32"},
      {"{\"result\":{\"faceInstances\":[{}]}}", "missing field `left`"},
      {"{\"result\":{\"faceInstances\":[]},\"kind\":\"k\",\"x\":1}", "unknown field `x`, expected `result` or `kind`"},
      {"[[[]],\"k\",3]", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& [input, expected] : cases) {
    auto r = read_value<Envelope>(nlohmann::json::parse(input));
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().with_path(), expected) << input;
  }
}

TEST(Records, WritersKeepDeclaredOrderInTextAndByteOrderInValues) {
  Reading r;
  // 0.9 has no exact float form, so by default the widened double 0.8999999761581421 is written;
  // `F32Text::shortest` gives 0.9.
  r.zeta = 0.9f;
  r.mid = std::nan("");
  r.at = Timestamp{std::chrono::milliseconds{1714558830120}};
  r.Upper = "U";
  EXPECT_EQ(write_text(r), "{\"zeta\":0.8999999761581421,\"alpha\":null,\"mid\":null,\"at\":\"2024-05-01T10:20:30.120Z\",\"Upper\":\"U\"}");
  EXPECT_EQ(to_text(write_value(r)),
            "{\"Upper\":\"U\",\"alpha\":null,\"at\":\"2024-05-01T10:20:30.120Z\",\"mid\":null,\"zeta\":0.8999999761581421}");
  EXPECT_EQ(write_text(r, F32Text::shortest),
            "{\"zeta\":0.9,\"alpha\":null,\"mid\":null,\"at\":\"2024-05-01T10:20:30.120Z\",\"Upper\":\"U\"}");
  r.alpha = "a";
  // Infinity is written as null, like the NaN above, because JSON has no number for either.
  r.zeta = INFINITY;
  r.mid = 2;
  r.at = Timestamp{std::chrono::nanoseconds{1714558830000000007}};
  EXPECT_EQ(write_text(r), "{\"zeta\":null,\"alpha\":\"a\",\"mid\":2.0,\"at\":\"2024-05-01T10:20:30.000000007Z\",\"Upper\":\"U\"}");
}

TEST(Format, TimestampsUseTheFewestFractionDigits) {
  using namespace std::chrono;
  // Fractions grow in groups of three digits: none, 3, 6 or 9. Ten microseconds therefore gives
  // `.000010`, keeping its last zero, and one millisecond before the epoch falls in the last
  // second of 1969.
  const std::pair<Timestamp, std::string> cases[] = {
      {Timestamp{seconds{0}}, "1970-01-01T00:00:00Z"},
      {Timestamp{milliseconds{-1}}, "1969-12-31T23:59:59.999Z"},
      {Timestamp{microseconds{1714558830000010}}, "2024-05-01T10:20:30.000010Z"},
      {Timestamp{nanoseconds{1714558830100000001}}, "2024-05-01T10:20:30.100000001Z"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(format_timestamp(t), text);
  // Microsecond moments (as the catalog keeps them) round-trip through text.
  auto micro = read_text<sys_time<microseconds>>("\"2024-05-01T10:20:30.1234569Z\"");
  ASSERT_TRUE(micro);
  // The seventh digit is cut off, not rounded: `.1234569` becomes `.123456`, where rounding would
  // give `.123457`.
  EXPECT_EQ(write_text(*micro), "\"2024-05-01T10:20:30.123456Z\"");
}

}  // namespace
}  // namespace ambrisa::json::testing

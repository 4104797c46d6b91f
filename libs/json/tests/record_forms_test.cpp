#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ambrisa/json/json.hpp"

// Second keys, per-field array ends, object-only and variant records, empty
// maps as units, integer tags, adjacently tagged unions, pairs, the buffered
// road and the nesting limit on parsed values.
namespace ambrisa::json::forms_testing {

enum class Mode { replace, add };
inline const auto& describe_enum(Tag<Mode>) {
  static constexpr auto d = enumeration<Mode>({{Mode::replace, "replace"}, {Mode::add, "add"}}, empty_map_is_unit);
  return d;
}

// `depthBlob` also reads as `depth_blob`; `label` may end the array, `path`
// holds its place, `note` follows the record's rule (ends the array).
struct Blur {
  std::optional<std::string> label;
  std::string depth_blob;
  std::optional<std::string> path;
  float radius = 0;
  std::optional<std::string> note;
  Mode mode = Mode::replace;
};
inline const auto& describe(Tag<Blur>) {
  static const auto d = record<Blur>(
      "Shape::Blur", RecordOptions{Unknown::skip, true, true}, field("label", &Blur::label).ends_array(),
      field("depthBlob", &Blur::depth_blob).also("depth_blob"), field("path", &Blur::path).holds_place(),
      field("radius", &Blur::radius), field("note", &Blur::note),
      field("mode", &Blur::mode, defaults_to(Mode::replace)));
  return d;
}

struct Points {
  std::vector<float> labels;
};
inline const auto& describe(Tag<Points>) {
  static const auto d =
      record<Points>("Prompt::Points", RecordOptions{Unknown::skip, false, true, true}, field("labels", &Points::labels));
  return d;
}

using Prompt = std::variant<std::array<float, 2>, Points>;
inline const auto& describe_tagged(Tag<Prompt>) {
  static const auto d = adjacent<Prompt>("Prompt", "kind", "value", {"point", "points"});
  return d;
}

using Shape = std::variant<Blur, Points>;
inline const auto& describe_tagged(Tag<Shape>) {
  static const auto d = tagged<Shape>("Shape", "kind", {"blur", "points"}, TagValues::names_or_index);
  return d;
}

struct Holder {
  std::optional<Prompt> prompt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};
inline const auto& describe(Tag<Holder>) {
  static const auto d = record<Holder>("Holder", lenient, field("prompt", &Holder::prompt), field("size", &Holder::size));
  return d;
}

namespace {

// The text road's answer ("ok <compact text>" or the message with its
// position), the parsed-value road's and the buffered road's.
template <class T>
std::string on_text(std::string_view text) {
  auto r = read_text<T>(text);
  return r ? "ok " + write_text(*r) : r.error().text();
}
template <class T>
std::string on_value(std::string_view text) {
  auto r = read_value<T>(*parse(text));
  return r ? "ok " + write_text(*r) : r.error().text();
}
template <class T>
std::string on_buffered(std::string_view text) {
  auto r = read_buffered<T>(*read_text<nlohmann::ordered_json>(text));
  return r ? "ok " + write_text(*r) : r.error().text();
}

struct Case {
  std::function<std::string(std::string_view)> road;
  std::string input;
  std::string expected;
};

TEST(RecordForms, SecondKeysAndArrayEnds) {
  const Case cases[] = {
      {on_buffered<Shape>, R"({"kind":"blur","depth_blob":"b","radius":2})",
       R"(ok {"kind":"blur","label":null,"depthBlob":"b","path":null,"radius":2.0,"note":null,"mode":"replace"})"},
      // A field under both keys is a duplicate named by its first key, whichever came first.
      {on_buffered<Shape>, R"({"kind":"blur","depth_blob":"b","depthBlob":"c","radius":2})",
       "duplicate field `depthBlob`"},
      {on_text<Blur>, R"({"depthBlob":"b","depth_blob":"c","radius":2})",
       "duplicate field `depthBlob` at line 1 column 29"},
      // `label` may end the array: an empty array misses `depthBlob` at 1.
      {on_buffered<Shape>, R"(["blur"])", "invalid length 1, expected struct variant Shape::Blur with 6 elements"},
      // `path` holds its place: the array may not end before it.
      {on_buffered<Shape>, R"(["blur",null,"b"])",
       "invalid length 2, expected struct variant Shape::Blur with 6 elements"},
      // `note` follows the record (may end), `mode` has a default.
      {on_buffered<Shape>, R"(["blur",null,"b",null,1])",
       R"(ok {"kind":"blur","label":null,"depthBlob":"b","path":null,"radius":1.0,"note":null,"mode":"replace"})"},
      {on_buffered<Shape>, R"(["blur",null,"b",null,1,null,{"add":{}}])",
       R"(ok {"kind":"blur","label":null,"depthBlob":"b","path":null,"radius":1.0,"note":null,"mode":"add"})"},
      {on_buffered<Shape>, R"(["blur",null,"b",null,1,null,"add",7])", "invalid length 7, expected 6 elements in sequence"},
      // Integer tags.
      {on_buffered<Shape>, R"([0,null,"b",null,1])",
       R"(ok {"kind":"blur","label":null,"depthBlob":"b","path":null,"radius":1.0,"note":null,"mode":"replace"})"},
      {on_buffered<Shape>, R"({"labels":[],"kind":1})", R"(ok {"kind":"points","labels":[]})"},
      {on_buffered<Shape>, R"({"kind":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {on_buffered<Shape>, R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {on_buffered<Shape>, R"({"kind":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      // Object-only records refuse their array form.
      {on_buffered<Shape>, R"(["points",[[]]])", "invalid type: sequence, expected struct variant Prompt::Points"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.road(c.input), c.expected) << c.input;
}

TEST(RecordForms, EmptyMapsAsUnits) {
  const Case cases[] = {
      {on_value<Mode>, R"({"add":{}})", R"(ok "add")"},
      {on_value<Mode>, R"({"add":null})", R"(ok "add")"},
      {on_text<Mode>, R"({"add":{}})", R"(ok "add")"},
      {on_text<Mode>, R"({"add": { } })", R"(ok "add")"},
      {on_value<Mode>, R"({"add":{"x":1}})", "invalid type: map, expected unit"},
      {on_text<Mode>, R"({"add":{"x":1}})", "invalid type: map, expected unit at line 1 column 7"},
      {on_value<Mode>, R"({"add":1})", "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.road(c.input), c.expected) << c.input;
}

TEST(RecordForms, AdjacentlyTaggedUnions) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"prompt":{"kind":"point","value":[1,2]}})", R"(ok {"prompt":{"kind":"point","value":[1.0,2.0]},"size":null})"},
      // Content before the tag is set aside, other keys are skipped.
      {R"({"prompt":{"value":{"labels":[1]},"x":[],"kind":"points"}})",
       R"(ok {"prompt":{"kind":"points","value":{"labels":[1.0]}},"size":null})"},
      {R"({"prompt":{"kind":{"point":{}},"value":[1,2]}})",
       R"(ok {"prompt":{"kind":"point","value":[1.0,2.0]},"size":null})"},
      {R"({"prompt":[1,{"labels":[]}]})", R"(ok {"prompt":{"kind":"points","value":{"labels":[]}},"size":null})"},
      {R"({"prompt":{}})", "missing field `kind`"},
      {R"({"prompt":{"kind":"point"}})", "missing field `value`"},
      {R"({"prompt":{"kind":"point","value":[1,2],"kind":"point"}})", "duplicate field `kind`"},
      {R"({"prompt":{"value":[1,2],"kind":"point","value":[1,2]}})", "duplicate field `value`"},
      {R"({"prompt":{"kind":"Point","value":[1,2]}})", "unknown variant `Point`, expected `point` or `points`"},
      {R"({"prompt":{"value":[1,2,3],"kind":"point"}})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"prompt":[]})", "invalid length 0, expected adjacently tagged enum Prompt"},
      {R"({"prompt":["point"]})", "invalid length 1, expected adjacently tagged enum Prompt"},
      {R"({"prompt":[2,[1,2]]})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"prompt":["point",[1,2],3]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"prompt":"point"})", "invalid type: string \"point\", expected adjacently tagged enum Prompt"},
      {R"({"size":[1,2]})", R"(ok {"prompt":null,"size":[1,2]})"},
      {R"({"size":[1]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"size":{}})", "invalid type: map, expected a tuple of size 2"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(on_buffered<Holder>(input), expected) << input;
  // The value road reads the same values.
  EXPECT_EQ(on_value<Holder>(R"({"prompt":{"value":[1,2],"kind":"point"}})"),
            R"(ok {"prompt":{"kind":"point","value":[1.0,2.0]},"size":null})");
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RecordForms, ParsedValuesKeepTheNestingLimit) {
  // A tree deeper than the text road accepts, built without parsing.
  auto deep = [](std::size_t depth) {
    nlohmann::json v = nlohmann::json::array();
    for (std::size_t i = 1; i < depth; ++i) v = nlohmann::json::array({std::move(v)});
    return v;
  };
  EXPECT_TRUE(read_value<nlohmann::json>(deep(128)));
  for (auto value : {deep(129), deep(5000)}) {
    auto raw = read_value<nlohmann::json>(value);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message, "recursion limit exceeded");
    EXPECT_EQ(raw.error().kind, ErrorKind::syntax);
  }
  // Through a tagged union, whose members are set aside and read again, the
  // limit counts from the document's root on every road.
  const std::string shape_at = R"({"kind":"blur","depthBlob":"b","radius":1,"x":)" + nested_arrays(127) + "}";
  const std::string shape_beyond = R"({"kind":"blur","depthBlob":"b","radius":1,"x":)" + nested_arrays(128) + "}";
  EXPECT_EQ(on_text<Shape>(shape_at).substr(0, 2), "ok");
  EXPECT_EQ(on_value<Shape>(shape_at).substr(0, 2), "ok");
  EXPECT_EQ(on_text<Shape>(shape_beyond).substr(0, 24), "recursion limit exceeded");
  auto parsed = nlohmann::json::parse(shape_beyond);
  auto value = read_value<Shape>(parsed);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "recursion limit exceeded");
  auto buffered = read_buffered<Shape>(nlohmann::ordered_json::parse(shape_beyond));
  ASSERT_FALSE(buffered);
  EXPECT_EQ(buffered.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace ambrisa::json::forms_testing

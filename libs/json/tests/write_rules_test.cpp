/*
 * Checks which members a record's writer leaves out, that reading restores them, and how numbers
 * are written. The description of Sample pairs omission rules with defaults; one test writes,
 * reads and writes again, the other watches the counter of numbers JSON cannot hold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/json/json.hpp"

namespace ambrisa::json::testing {

// A record whose writer leaves out an empty list, a value equal to its
// default and an absent optional, while a second optional is written as null.
struct Sample {
  std::vector<int> extra;
  float mix = 1;
  std::optional<std::string> note;
  std::optional<std::string> label;
  double scale = 0;
};
bool empty_list(const std::vector<int>& v) { return v.empty(); }
bool unit_mix(const float& v) { return v == 1.0f; }
inline const auto& describe(Tag<Sample>) {
  // A key may be left out only if reading fills in the same value: 1.0f stands both here and in
  // unit_mix and must change in both. scale has a default but no omission rule, so 0.0 is still
  // written.
  static const auto d = record<Sample>(
      "Sample", lenient, field("extra", &Sample::extra, defaults_to(std::vector<int>{})).omit_if(empty_list),
      field("mix", &Sample::mix, defaults_to(1.0f)).omit_if(unit_mix), field("note", &Sample::note).omit_none(),
      field("label", &Sample::label), field("scale", &Sample::scale, defaults_to(0.0)));
  return d;
}

TEST(WriteRules, LeftOutKeysReadBackToTheSameRecord) {
  struct Case {
    Sample sample;
    std::string text;
  };
  const Case cases[] = {
      {Sample{}, R"({"label":null,"scale":0.0})"},
      {Sample{{1, 2}, 0.5f, "n", "l", 1e16}, R"({"extra":[1,2],"mix":0.5,"note":"n","label":"l","scale":1e+16})"},
      {Sample{{}, 1.0f, std::nullopt, std::nullopt, 0.000001}, R"({"label":null,"scale":1e-6})"},
  };
  for (const auto& c : cases) {
    const std::string text = write_text(c.sample, F32Text::edit);
    EXPECT_EQ(text, c.text);
    const auto back = read_text<Sample>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(write_text(*back, F32Text::edit), text);
    // The value tree leaves out the same keys.
    EXPECT_EQ(write_value(c.sample).size(), nlohmann::json::parse(text).size());
  }
}

TEST(WriteRules, NonFiniteNumbersAreCounted) {
  // The counter carries on from earlier writes, so only the difference is checked.
  const std::size_t before = detail::non_finite_written;
  Sample s;
  // NaN equals nothing, so unit_mix is false and mix is written as null instead of being left out.
  s.mix = std::numeric_limits<float>::quiet_NaN();
  s.scale = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(write_text(s, F32Text::edit), R"({"mix":null,"label":null,"scale":null})");
  EXPECT_EQ(detail::non_finite_written, before + 2);
}

}  // namespace ambrisa::json::testing

/*
 * Feeds JSON texts to the registry reader, the parser that validates, and the writers, and
 * compares their answers with fixed strings. Small helpers build the texts, and a table sends each
 * one first to the plain read and then to the validating parse, so that a malformed text can be
 * told from one that breaks a rule. A second test takes one registry through parse, write, parse
 * and write again, and the two written texts must match. It also pins the compact replies and
 * shows that the file writer refuses an invalid registry held in memory.
 */
#include <gtest/gtest.h>

#include <string>

#include "ambrisa/editing/profile_registry.hpp"

namespace ambrisa::editing {
namespace {

// Parse and write both answer with this text when a rule is broken. It is compared in full, so a
// change of wording fails the tests.
const std::string invalid = "profile registry contains invalid or duplicate profiles";

// The extra text is spliced in after the last member, so it must begin with a comma. It must not
// repeat a member given here, because a duplicate name is a reader error. The defaults form a
// valid profile, which leaves the extra as the cause of a refusal.
std::string camera(std::string_view id, std::string_view extra = "") {
  return R"({"profileId":")" + std::string(id) + R"(","matrix":[[1,0,0],[0,1,0],[0,0,1]],"exposureBias":0)" +
         std::string(extra) + "}";
}
std::string lens(std::string_view id, std::string_view extra = "") {
  return R"({"profileId":")" + std::string(id) + R"(","distortion":0,"chromaticAberration":0,"vignette":0)" +
         std::string(extra) + "}";
}
// Takes object texts already joined by commas. An empty string gives an empty array.
std::string registry(const std::string& cameras, const std::string& lenses, std::string_view extra = "") {
  return R"({"schemaVersion":1,"cameraProfiles":[)" + cameras + R"(],"lensProfiles":[)" + lenses + "]" +
         std::string(extra) + "}";
}
// "ok", the validation refusal, or "read: " and the reader's words.
std::string outcome(const std::string& text) {
  // The plain read does not apply the profile rules, so a failure here concerns the form of the
  // text. A schema version of 2 passes this step and is refused by the parse below.
  if (!read_profile_registry(text)) return "read: " + read_profile_registry(text).error().message;
  const auto parsed = parse_profile_registry(text);
  return parsed ? "ok" : parsed.error().message;
}

TEST(ProfileRegistry, ReadingAndValidationRules) {
  // 256 characters is the longest source accepted: the table takes this string as it is and
  // refuses it with one more 's', at 257.
  const std::string s256(256, 's');
  struct Case {
    std::string text;
    std::string answer;  // "read" for any reader error
  };
  // Many rows sit on either side of an edge. Ids that differ in case are distinct, and a camera
  // and a lens may share one. The alternate matrices with determinants 0.02 and 0.05 are refused
  // and accepted. Scaling by 0.04 gives 0.04 cubed, or 0.000064, which is refused even at strength
  // 0, while strength 0 with the identity matrix passes. A registry may also be an array of its
  // members in order, where a fifth element is a reader error.
  const Case cases[] = {
      {"{}", "ok"},
      {"[]", "ok"},
      {" [1, null, [], []] ", "ok"},
      {R"({"schemaVersion":2})", invalid},
      {R"({"schemaVersion":1.0})", "read"},
      {R"({"schemaVersion":-1})", "read"},
      {R"({"schemaVersion":65536})", "read"},
      {R"({"schemaVersion":1,"schemaVersion":1})", "read"},
      {R"({"source":")" + s256 + R"("})", "ok"},
      {R"({"source":")" + s256 + R"(s"})", invalid},
      {R"({"source":"   "})", invalid},
      {R"({"source":"\u3000"})", invalid},
      {R"({"source":null})", "ok"},
      {R"({"extra":[1,{"a":[2]}],"more":{"x":{}}})", "ok"},
      {"{} x", "read"},
      {"[1,null,[],[],5]", "read"},
      {"7", "read"},
      {registry(camera("c") + "," + camera("c"), ""), invalid},
      {registry(camera("c") + "," + camera("C"), ""), "ok"},
      {registry(camera("same"), lens("same")), "ok"},
      {registry("", lens("l") + "," + lens("l")), invalid},
      {registry(camera("ok") + "," + camera("bad", R"(,"strength":1.5)"), ""), invalid},
      {registry(camera(" "), ""), invalid},
      {registry(camera(std::string(161, 'c')), ""), invalid},
      {registry(camera("c", R"(,"alternateMatrix":[[1,0,0],[0,1,0],[0,0,0.02]])"), ""), invalid},
      {registry(camera("c", R"(,"alternateMatrix":[[1,0,0],[0,1,0],[0,0,0.05]])"), ""), "ok"},
      {registry(R"({"profileId":"c","matrix":[[0.04,0,0],[0,0.04,0],[0,0,0.04]],"exposureBias":0,"strength":0,"alternateMatrix":[[0.04,0,0],[0,0.04,0],[0,0,0.04]]})", ""), invalid},
      {registry(R"({"profileId":"c","matrix":[[8.5,0,0],[0,1,0],[0,0,1]],"exposureBias":0})", ""), invalid},
      {registry(camera("c", R"(,"strength":0)"), ""), "ok"},
      {registry("", lens("l", R"(,"focalLengthMm":0.05)")), invalid},
      {registry("", lens("l", R"(,"focalLengthMm":2000)")), "ok"},
      {registry("", lens("l", R"(,"vignetteMidpoint":1.5)")), invalid},
      {registry("", lens("l", R"(,"coefficients":{"radial":[0,0,0],"tangential":[0.6,0],"center":[0,0]})")), invalid},
      {registry("", lens("l", R"(,"coefficients":{"radial":[1,-1,0],"tangential":[0.5,0],"center":[1,0]})")), "ok"},
      {registry("", R"({"profileId":"l","distortion":100.5,"chromaticAberration":0,"vignette":0})"), invalid},
      {registry("", R"({"profileId":"l","distortion":-100,"chromaticAberration":100,"vignette":0})"), "ok"},
      {registry("", lens("l", R"(,"lensfun":{"distortion":{"model":"poly3","focal":24,"coefficients":[0.01]},"cropFactor":1.5})")), "ok"},
      {registry("", lens("l", R"(,"lensfun":{"distortion":{"model":"poly5","focal":24,"coefficients":[0.01]}})")), invalid},
      {registry("", lens("l", R"(,"lensfun":{"cropFactor":25})")), invalid},
      {registry("", lens("l", R"(,"lensfun":{"provenance":{"sourceFileName":"a/b.xml","sourceSha256":"0000000000000000000000000000000000000000000000000000000000000000","databaseFormatVersion":"2"}})")), invalid},
  };
  for (const auto& c : cases) {
    const auto answer = outcome(c.text);
    if (c.answer == "read") {
      // For reader errors the prefix alone is compared, so their wording is left open in this
      // table.
      EXPECT_TRUE(answer.starts_with("read: ")) << c.text << " -> " << answer;
    } else {
      EXPECT_EQ(answer, c.answer) << c.text;
    }
  }
  const auto empty = parse_profile_registry("[]");
  // An empty array supplies no members, so this is the default schema version, and the source
  // stays unset.
  EXPECT_EQ(empty->schema_version, 1);
  EXPECT_FALSE(empty->source);
}

TEST(ProfileRegistry, WrittenFileReadsBackUnchanged) {
  // Members that are set and members left out are mixed on purpose, so that the written text shows
  // both real values and nulls. The quotes in the source exercise escaping.
  const std::string text = registry(
      camera("Canon EOS R5", R"(,"make":"Canon","strength":0.5,"alternateMatrix":[[1,0,0],[0,1,0],[0,0,0.05]],"primaryTemperatureKelvin":6504)"),
      lens("RF 24-70", R"(,"focalLengthMm":35,"coefficients":{"radial":[0.01,0,0],"tangential":[0,0],"center":[0,0]},"lensfun":{"tca":{"model":"linear","focal":35,"coefficients":[1.0001,0.9999]},"cropFactor":1.0})"),
      R"(,"source":"Studio \"A\"")");
  const auto read = parse_profile_registry(text);
  ASSERT_TRUE(read) << read.error().text();
  const auto written = write_profile_registry(*read);
  ASSERT_TRUE(written);
  // Pins the member order, the two-space indent, the escaped quotes and the null written for the
  // missing model.
  EXPECT_TRUE(written->starts_with("{\n  \"schemaVersion\": 1,\n  \"source\": \"Studio \\\"A\\\"\",\n  \"cameraProfiles\": [\n    {\n      \"profileId\": \"Canon EOS R5\",\n      \"make\": \"Canon\",\n      \"model\": null,\n"))
      << *written;
  EXPECT_NE(written->find("\"alternateTemperatureKelvin\": null\n"), std::string::npos) << *written;
  // The input has 6504 without a fraction. The field is written as a floating-point number, hence
  // 6504.0.
  EXPECT_NE(written->find("\"primaryTemperatureKelvin\": 6504.0,"), std::string::npos) << *written;
  // A Lensfun correction writes its four parts always and its provenance only when present.
  EXPECT_NE(written->find("\"vignetting\": null,\n        \"cropFactor\": 1.0\n      }"), std::string::npos) << *written;
  EXPECT_EQ(written->find("provenance"), std::string::npos);
  const auto again = parse_profile_registry(*written);
  ASSERT_TRUE(again) << again.error().text();
  // Comparing the two written texts stands in for comparing the registries field by field.
  EXPECT_EQ(*write_profile_registry(*again), *written);

  // The command replies are compact, camera profiles before lens profiles.
  EXPECT_EQ(write_profile_registry_reply(ZevirProfileRegistry{65535, std::nullopt, {}, {}}),
            R"({"schemaVersion":65535,"source":null,"cameraProfiles":[],"lensProfiles":[]})");
  // The plain read keeps no trace of the member order in the input, so the reply has its own fixed
  // order.
  const auto reversed = read_profile_registry(R"({"lensProfiles":[],"cameraProfiles":[],"schemaVersion":1})");
  EXPECT_EQ(write_profile_registry_reply(*reversed), R"({"schemaVersion":1,"source":null,"cameraProfiles":[],"lensProfiles":[]})");
  EXPECT_EQ(write_resolved_profile_ids({}), R"({"cameraProfileId":null,"lensProfileId":null})");
  EXPECT_EQ(write_resolved_profile_ids({"c", std::nullopt}), R"({"cameraProfileId":"c","lensProfileId":null})");

  // Repeating the first lens gives two lens profiles with one id. The writer applies the same
  // validation as the parse, so such a registry does not reach a file.
  auto broken = *read;
  broken.lens_profiles.push_back(broken.lens_profiles.front());
  EXPECT_EQ(write_profile_registry(broken).error().message, invalid);
}

}  // namespace
}  // namespace ambrisa::editing

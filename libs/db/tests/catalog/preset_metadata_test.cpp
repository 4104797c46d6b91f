// What edit preset metadata the catalog stores: a table of objects that pass
// and fail, with the limits at their edges.
#include "ambrisa/db/catalog/preset_metadata.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ambrisa::db::catalog {
namespace {

using nlohmann::json;

TEST(PresetMetadata, RulesAtTheirEdges) {
  const std::string c120(120, 'c');
  // The tags are all the same, so the passing case of 64 also shows that duplicates are accepted.
  // Erasing one of the 65 gives the array exactly at the limit.
  json many_tags = json::array();
  for (int i = 0; i < 65; ++i) many_tags.push_back("t");
  json enough_tags = many_tags;
  enough_tags.erase(enough_tags.begin());
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"empty object", "{}", true},
      {"not an object", "[]", false},
      {"not JSON", "{", false},
      {"unknown member", R"({"colour":"x"})", false},
      {"look without camera", R"({"styleKind":"look"})", true},
      {"camera without model", R"({"styleKind":"camera","cameraMake":"Z"})", false},
      {"camera with both", R"({"styleKind":"camera","cameraMake":"Z","cameraModel":"Y"})", true},
      {"style kind unknown", R"({"styleKind":"Look"})", false},
      {"strength 2", R"({"styleStrength":2})", true},
      {"strength 0", R"({"styleStrength":0})", true},
      {"strength 2.0001", R"({"styleStrength":2.0001})", false},
      {"strength negative", R"({"styleStrength":-0.5})", false},
      {"strength as text", R"({"styleStrength":"1"})", false},
      {"favorite as number", R"({"favorite":1})", false},
      {"favorite boolean", R"({"favorite":false})", true},
      {"category", R"({"category":"recommended","source":"installed-pack"})", true},
      {"category unknown", R"({"category":"User"})", false},
      {"source unknown", R"({"source":"cloud"})", false},
      {"tag of 120", json{{"tags", {c120}}}.dump(), true},
      {"tag of 121", json{{"tags", {c120 + "c"}}}.dump(), false},
      {"blank tag", R"({"tags":["   "]})", false},
      {"64 tags", json{{"tags", enough_tags}}.dump(), true},
      {"65 tags", json{{"tags", many_tags}}.dump(), false},
      {"no tags", R"({"tags":[]})", true},
      {"name of 120 characters", json{{"collectionName", c120}}.dump(), true},
      {"name brought to 122 by spaces", json{{"collectionName", " " + c120 + " "}}.dump(), false},
      {"name of 120 two-byte characters", json{{"collectionName", [] { std::string s; for (int i = 0; i < 120; ++i) s += "\xc3\xa9"; return s; }()}}.dump(), true},
      {"blank name", R"({"collectionName":" \u3000 "})", false},
      {"name as number", R"({"collectionId":5})", false},
      {"address in capitals", R"({"assetSourceUrl":"HTTPS://example.com/x"})", true},
      {"address with a space", R"({"assetSourceUrl":"https://example.com/a b"})", false},
      {"address with a tab", R"({"assetSourceUrl":"https://example.com/a\tb"})", false},
      {"address of another scheme", R"({"assetSourceUrl":"ftp://example.com"})", false},
      {"thumbnail blob of 129", json{{"thumbnailBlob", std::string(129, 'a')}}.dump(), false},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(validate_preset_metadata(c.text), c.valid) << c.name;
}

// The size counts the compact form: white space between members is free.
TEST(PresetMetadata, SizeCountsTheCompactForm) {
  // The text is 70,002 bytes long, but its compact form is the two bytes {}.
  EXPECT_TRUE(validate_preset_metadata("{" + std::string(70000, ' ') + "}"));
  // Control characters in tags are allowed and written as six-byte escapes:
  // the largest metadata the rules allow stays well below the limit.
  json tags = json::array();
  // The escapes come to 64 * 120 * 6 = 46,080 bytes, plus quotes and commas. Tags at both of their
  // limits must therefore fit within the size limit, even in their longest written form.
  for (int i = 0; i < 64; ++i) tags.push_back(std::string(120, '\x01'));
  EXPECT_TRUE(validate_preset_metadata(json{{"tags", tags}}.dump()));
  EXPECT_FALSE(validate_preset_metadata(json{{"notes", std::string(70000, 'x')}}.dump()));
}

}  // namespace
}  // namespace ambrisa::db::catalog

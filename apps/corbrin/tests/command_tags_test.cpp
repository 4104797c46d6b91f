// Tags over a real catalog: path normalization, upserts that keep one id per
// path, all-or-nothing attachment and removal of one tag's links only.
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "ambrisa/db/catalog/tags.hpp"

namespace corbrin {
namespace {

using namespace ambrisa::db::catalog;

using ambrisa::platform::Uuid;

class CommandTags : public testing::CommandTest {
 protected:
  // Reads the links from the tables and not through a command, so it checks what was stored.
  // Sorted by path, so the result can be compared as a list.
  std::vector<std::string> tag_paths(const std::string& asset) {
    std::vector<std::string> out;
    for (const auto& row : sql("SELECT tag.path FROM asset_tags member JOIN tags tag ON tag.tag_id = member.tag_id "
                               "WHERE member.asset_id = $1 ORDER BY tag.path",
                               {*Uuid::parse(asset)})) {
      out.push_back(row.get<std::string>("path").value_or(""));
    }
    return out;
  }
  // A missing value becomes -1 and so cannot pass for a real count.
  std::int64_t tag_count() { return sql("SELECT count(*) AS n FROM tags")[0].get<std::int64_t>("n").value_or(-1); }
  // For requests expected to fail: gives back the response unchecked and hides what was written to
  // stderr.
  testing::ClientResponse quiet(const std::string& operation, const nlohmann::json& input) {
    ::testing::internal::CaptureStderr();
    testing::ClientResponse response = post(operation, input.dump());
    ::testing::internal::GetCapturedStderr();
    return response;
  }
};

TEST(TagPaths, Normalization) {
  // Each segment is trimmed on its own, and the ideographic space U+3000 counts as blank too.
  EXPECT_EQ(normalize_tag_path("  Travel / Japan \u3000"), "Travel/Japan");
  // Every one of these has a segment that is empty once trimmed, in the middle, at an end or as
  // the whole path. Both functions refuse them.
  for (const char* bad : {"Travel//Japan", "/Travel", "Travel/", "", "   ", "a/ /b"}) {
    EXPECT_FALSE(normalize_tag_path(bad)) << bad;
    EXPECT_FALSE(normalize_keyword_path(bad)) << bad;
  }
  EXPECT_EQ(normalize_tag_path("a<b"), "a<b");
  // Keyword paths are stricter than tag paths, which accept "a<b" above. They refuse <, > and | as
  // well as control characters, including DEL and the two-byte U+0085.
  for (const char* bad : {"a<b", "a>b", "a|b", "a\tb", "a\u0085b", "a\x7f"}) EXPECT_FALSE(normalize_keyword_path(bad)) << bad;
  EXPECT_TRUE(normalize_keyword_path(std::string(2048, 'x')));
  // Trimming would bring this back to 2048 characters, but it is refused: the length is measured
  // before the blanks are removed.
  EXPECT_FALSE(normalize_keyword_path(std::string(2048, 'x') + " "));
  // 1024 + 512 + 1 characters is well under the limit, and a long run of blanks inside a segment
  // is no reason to refuse it.
  EXPECT_TRUE(normalize_keyword_path(std::string(1024, 'x') + std::string(1024 / 2, ' ') + "\u00e9"));
}

TEST_F(CommandTags, CreateTagAnswersOneIdPerPath) {
  const std::string first = call("create_tag", {{"path", " Travel / Japan "}}).get<std::string>();
  // Both spellings normalize to the same path, so the second call finds the existing tag and
  // returns its id.
  EXPECT_EQ(call("create_tag", {{"path", "Travel/Japan"}}).get<std::string>(), first);
  EXPECT_EQ(sql("SELECT path FROM tags")[0].get<std::string>("path").value_or(""), "Travel/Japan");
  // A path that breaks the rules gives 500, while a request without a path gives 400.
  EXPECT_EQ(quiet("create_tag", {{"path", "Travel//Japan"}}).status, 500);
  EXPECT_EQ(quiet("create_tag", nlohmann::json::object()).status, 400);
  EXPECT_EQ(tag_count(), 1);
}

TEST_F(CommandTags, AssetTagPathsAttachAllOrNothing) {
  const Uuid source = make_source(scratch_);
  const std::string asset = make_asset(source).to_string();
  // The answer counts new links. "  A " and "A" are the same path once trimmed, so three entries
  // make two links.
  EXPECT_EQ(call("add_asset_tag_paths", {{"assetId", asset}, {"paths", {"B", "  A ", "A"}}}), 2);
  EXPECT_EQ(call("add_asset_tag_paths", {{"assetId", asset}, {"paths", {"A", "B"}}}), 0);
  // An empty list is valid and changes nothing.
  EXPECT_EQ(call("add_asset_tag_paths", {{"assetId", asset}, {"paths", nlohmann::json::array()}}), 0);
  EXPECT_EQ(tag_paths(asset), (std::vector<std::string>{"A", "B"}));
  // A bad path, too many paths or an unknown asset leave nothing behind.
  EXPECT_EQ(quiet("add_asset_tag_paths", {{"assetId", asset}, {"paths", {"C", "D|E"}}}).status, 500);
  // All 1001 entries are the same path, so the limit applies to the list as sent, before
  // duplicates are merged.
  EXPECT_EQ(quiet("add_asset_tag_paths", {{"assetId", asset}, {"paths", std::vector<std::string>(1001, "C")}}).status, 500);
  EXPECT_EQ(quiet("add_asset_tag_paths", {{"assetId", Uuid::random_v4().to_string()}, {"paths", {"C"}}}).status, 500);
  // Each refused call named the valid path "C". The count is still 2, so the tag itself was not
  // left behind either, not only the link.
  EXPECT_EQ(tag_count(), 2);
  struct Case {
    nlohmann::json input;
    std::string message;
  };
  // A missing list, a list of the wrong type and a list with one wrong element. All three are
  // faults in the request and give 400, unlike the refused values above.
  for (const Case& c : std::vector<Case>{{{{"assetId", asset}}, "paths must be an array of strings"},
                                         {{{"assetId", asset}, {"paths", "A"}}, "paths must be an array of strings"},
                                         {{{"assetId", asset}, {"paths", {"A", 1}}}, "paths must contain only strings"}}) {
    const auto response = quiet("add_asset_tag_paths", c.input);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(nlohmann::json::parse(response.body)["error"]["message"], c.message) << c.input.dump();
  }
}

TEST_F(CommandTags, MembersAddAndRemoveOnlyThatTag) {
  const Uuid source = make_source(scratch_);
  const std::string a = make_asset(source).to_string(), b = make_asset(source).to_string();
  const std::string travel = call("create_tag", {{"path", "Travel"}}).get<std::string>();
  // a is listed twice but linked once, so two links are new.
  EXPECT_EQ(call("add_assets_to_tag", {{"tagId", travel}, {"assetIds", {a, b, a}}}), 2);
  EXPECT_EQ(call("add_assets_to_tag", {{"tagId", travel}, {"assetIds", {a}}}), 0);
  // "Travel/Japan" is a tag of its own. Having "Travel" already does not count as having it.
  EXPECT_EQ(call("add_asset_tag_paths", {{"assetId", a}, {"paths", {"Travel/Japan"}}}), 1);
  EXPECT_EQ(quiet("add_assets_to_tag", {{"tagId", Uuid::random_v4().to_string()}, {"assetIds", {a}}}).status, 500);
  // One asset the space does not hold refuses the whole call.
  const std::string other = Uuid::random_v4().to_string();
  // b is a valid asset, but the unknown one beside it fails the call.
  EXPECT_EQ(quiet("add_assets_to_tag", {{"tagId", travel}, {"assetIds", {b, other}}}).status, 500);
  // Removal is more lenient than adding: the unknown asset is passed over, and only the one link
  // that existed is counted.
  EXPECT_EQ(call("remove_assets_from_tag", {{"tagId", travel}, {"assetIds", {a, other}}}), 1);
  // An unknown tag gives 0 here, where adding to one is an error.
  EXPECT_EQ(call("remove_assets_from_tag", {{"tagId", Uuid::random_v4().to_string()}, {"assetIds", {b}}}), 0);
  // Removing "Travel" from a leaves the tag below it in place, and b keeps its own link.
  EXPECT_EQ(tag_paths(a), (std::vector<std::string>{"Travel/Japan"}));
  EXPECT_EQ(tag_paths(b), (std::vector<std::string>{"Travel"}));
}

}  // namespace
}  // namespace corbrin

// One asset's detail, its comments and its rights override against a real
// catalog: trimming and limits in scalar values, and ids of another space
// behaving as missing.
#include <gtest/gtest.h>

#include "browse_catalog.hpp"

namespace ambrisa::commands {
namespace {

using platform::Uuid;
using testing::AssetSpec;
using testing::BrowseCatalog;

// Repeats a unit, not a byte. The euro sign takes three bytes in UTF-8, so 10000 of them make
// 30000 bytes, and a limit counted in bytes would reject that text.
std::string repeated(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// A trashed asset is still found, while an asset of another space, or one without its metadata
// row, reads as null and not as an error.
TEST(AssetDetail, OneAssetOfTheSpaceOrNull) {
  BrowseCatalog catalog;
  const Uuid trashed = catalog.make_asset({.trashed = true, .rating = 4});
  const Uuid foreign = catalog.foreign_asset();
  std::string upper = trashed.to_string();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Asks with the upper-case id and expects the lower-case one back, which shows that the id is
  // parsed and not compared as text.
  const nlohmann::json found = catalog.call("library_asset", {{"assetId", upper}});
  ASSERT_TRUE(found.is_object()) << found;
  EXPECT_EQ(found["identity"]["asset_id"], trashed.to_string());
  EXPECT_EQ(found["isTrashed"], true);
  EXPECT_EQ(found["rating"], 4);
  // These keys must be present and null: found is const, and operator[] on a const JSON object
  // requires the key to exist.
  EXPECT_EQ(found["sourcePath"], nullptr);
  EXPECT_EQ(found["gridThumbnailReady"], nullptr);
  EXPECT_EQ(found["gallerySortAt"], nullptr);
  EXPECT_EQ(catalog.call("library_asset", {{"assetId", foreign.to_string()}}), nullptr);
  // Removes just the metadata row, and the lookup then answers null.
  catalog.sql("DELETE FROM asset_metadata WHERE asset_id = $1", {trashed});
  EXPECT_EQ(catalog.call("library_asset", {{"assetId", trashed.to_string()}}), nullptr);
  // The same bad id gives different messages: the call without a program reports the parser's own
  // text, the server names the argument.
  EXPECT_EQ(catalog.call("library_asset", {{"assetId", "x"}}), "error: invalid character: found `x` at 0");
  EXPECT_EQ(catalog.call("library_asset", {{"assetId", "x"}}, Program::server), "error: assetId must be a UUID");
}

// Walks one asset's thread through adding, listing, updating and tie order. The later steps rely
// on the comments stored by the table, so the order of the blocks matters.
TEST(AssetComments, ThreadOfOneAssetInTheSpace) {
  BrowseCatalog catalog;
  const Uuid asset = catalog.make_asset({.archived = true});
  const Uuid foreign = catalog.foreign_asset();
  const std::string id = asset.to_string();
  const std::string invalid = "error: comment must contain between 1 and 10000 non-whitespace characters";
  struct Case {
    nlohmann::json input;
    std::string expected;  // the stored body or the message
  };
  // The rows run in order against one asset. Outer whitespace, including the wide space U+3000, is
  // trimmed before the length is checked: 10000 letters between two spaces pass, 10001 letters
  // fail. Inner line breaks and tabs are kept.
  const std::vector<Case> cases = {
      {{{"assetId", id}, {"body", "  word  "}}, "word"},
      {{{"assetId", id}, {"body", " \t\n\u3000 "}}, invalid},
      {{{"assetId", id}, {"body", repeated("\u20ac", 10000)}}, repeated("\u20ac", 10000)},
      {{{"assetId", id}, {"body", " " + repeated("a", 10000) + " "}}, repeated("a", 10000)},
      {{{"assetId", id}, {"body", repeated("a", 10001)}}, invalid},
      {{{"assetId", id}, {"body", "two\n\tlines"}}, "two\n\tlines"},
      {{{"assetId", foreign.to_string()}, {"body", "hi"}}, "error: asset does not exist in the requested library"},
      // The identifier is parsed before the body is checked.
      {{{"assetId", "nope"}, {"body", ""}}, "error: invalid character: found `n` at 0"},
  };
  for (const Case& c : cases) {
    const nlohmann::json reply = catalog.call("add_asset_comment", c.input);
    // A success replies with the comment object and a failure with a message string, so one
    // expected text covers both.
    EXPECT_EQ(reply.is_object() ? reply["body"].get<std::string>() : reply.get<std::string>(), c.expected)
        << c.input.dump().substr(0, 80);
  }
  // Four rows were accepted: "word", the euro signs, the padded letters and the two lines. The
  // rejected ones must have left nothing behind.
  EXPECT_EQ(catalog.value("SELECT count(*) FROM asset_comments"), "4");
  const nlohmann::json listed = catalog.call("asset_comments", {{"assetId", id}});
  ASSERT_EQ(listed.size(), 4U);
  EXPECT_EQ(listed[0]["body"], "word");
  // Listing a foreign asset gives an empty array, whereas adding to one is an error.
  EXPECT_EQ(catalog.call("asset_comments", {{"assetId", foreign.to_string()}}), nlohmann::json::array());

  // Taken before the update, so that the creation time can be compared with the one in the reply.
  const nlohmann::json first = listed[0];
  const nlohmann::json updated =
      catalog.call("update_asset_comment", {{"commentId", first["commentId"]}, {"body", " changed "}});
  EXPECT_EQ(updated["body"], "changed");
  EXPECT_EQ(updated["createdAt"], first["createdAt"]);
  EXPECT_EQ(updated["assetId"], id);
  // An unknown comment id gives null. A blank body on a known comment is refused with the same
  // message as when adding.
  EXPECT_EQ(catalog.call("update_asset_comment", {{"commentId", Uuid::random_v4().to_string()}, {"body", "x"}}), nullptr);
  EXPECT_EQ(catalog.call("update_asset_comment", {{"commentId", first["commentId"]}, {"body", " "}}), invalid);
  EXPECT_EQ(catalog.call("add_asset_comment", {{"assetId", id}, {"body", " "}}, Program::server), invalid);

  // Ties on the creation time are listed by comment id.
  catalog.sql("UPDATE asset_comments SET created_at = '2024-01-01T00:00:00Z'");
  // With the times made equal, each id must be strictly greater than its neighbour before it.
  const nlohmann::json tied = catalog.call("asset_comments", {{"assetId", id}});
  for (std::size_t i = 1; i < tied.size(); ++i) {
    EXPECT_LT(tied[i - 1]["commentId"].get<std::string>(), tied[i]["commentId"].get<std::string>());
  }
}

// Checks that each call replaces the whole override, that blank or absent values clear it, and
// that text is trimmed before its limits and characters are checked.
TEST(AssetRights, SetReplaceAndClear) {
  BrowseCatalog catalog;
  const Uuid asset = catalog.make_asset();
  const Uuid foreign = catalog.foreign_asset();
  const std::string id = asset.to_string();
  const std::string invalid = "error: asset creator and rights overrides contain invalid text or exceed their limits";
  struct Case {
    nlohmann::json input;
    std::string expected;  // "creator|rights", "null" or the message
  };
  // The rows share one asset and build on each other: after "Ada Lovelace|null", sending just
  // rights gives "null|CC BY", so the creator was not kept. Control characters inside the text are
  // refused, a tab included. U+0085 and a newline at the ends are trimmed as whitespace, but
  // U+0001 is not whitespace, stays and is refused. The accented letter takes two bytes, so 300 of
  // them show that the limit counts characters.
  const std::vector<Case> cases = {
      {{{"assetId", id}, {"creator", "  Ada Lovelace "}}, "Ada Lovelace|null"},
      {{{"assetId", id}, {"rights", "CC BY"}}, "null|CC BY"},
      {{{"assetId", id}, {"creator", repeated("\u00e9", 300)}}, repeated("\u00e9", 300) + "|null"},
      {{{"assetId", id}, {"creator", repeated("e", 301)}}, invalid},
      {{{"assetId", id}, {"rights", repeated("r", 2000)}}, "null|" + repeated("r", 2000)},
      {{{"assetId", id}, {"rights", repeated("r", 2001)}}, invalid},
      {{{"assetId", id}, {"creator", "a\tb"}, {"rights", "fine"}}, invalid},
      {{{"assetId", id}, {"creator", "a\u0080b"}}, invalid},
      {{{"assetId", id}, {"creator", "\u0001ab"}}, invalid},
      {{{"assetId", id}, {"creator", "\u0085ab\n"}}, "ab|null"},
      {{{"assetId", foreign.to_string()}, {"creator", "x"}}, "error: asset does not exist in the requested library"},
      {{{"assetId", foreign.to_string()}}, "error: asset does not exist in the requested library"},
      // Validation comes before the asset is looked up.
      {{{"assetId", Uuid::random_v4().to_string()}, {"creator", "a\nb"}}, invalid},
      {{{"assetId", id}, {"creator", "  "}, {"rights", nullptr}}, "null"},
      {{{"assetId", id}}, "null"},
  };
  for (const Case& c : cases) {
    const nlohmann::json reply = catalog.call("set_asset_rights_override", c.input);
    // Folds the three reply kinds into one text: a string is the error message, null means no
    // override is left, and an object becomes "creator|rights" below.
    std::string shown = reply.is_string() ? reply.get<std::string>() : "null";
    if (reply.is_object()) {
      shown = (reply["creator"].is_null() ? "null" : reply["creator"].get<std::string>()) + "|" +
              (reply["rights"].is_null() ? "null" : reply["rights"].get<std::string>());
    }
    // The input is cut to 80 bytes so that the long rows do not flood the output.
    EXPECT_EQ(shown, c.expected) << c.input.dump().substr(0, 80);
  }
  // The last two rows cleared the override, so reading it gives null.
  EXPECT_EQ(catalog.call("asset_rights_override", {{"assetId", id}}), nullptr);
  catalog.call("set_asset_rights_override", {{"assetId", id}, {"creator", "Ada"}});
  // Written through the default program and read back through the server, so both must see the
  // same stored override.
  const nlohmann::json read = catalog.call("asset_rights_override", {{"assetId", id}}, Program::server);
  EXPECT_EQ(read["creator"], "Ada");
  EXPECT_TRUE(read["updatedAt"].get<std::string>().ends_with("Z"));
  // Reading a foreign asset's override gives null, although setting one is an error.
  EXPECT_EQ(catalog.call("asset_rights_override", {{"assetId", foreign.to_string()}}), nullptr);
}

}  // namespace
}  // namespace ambrisa::commands

// Smart albums over a real catalog: definition checks in their order, the
// tag check, stored rules the gallery reads back, update and delete answers.
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "ambrisa/db/catalog/smart_albums.hpp"

namespace corbrin {
namespace {

using namespace ambrisa::db::catalog;

using ambrisa::platform::Uuid;

class CommandSmartAlbum : public testing::CommandTest {
 protected:
  // Builds a complete, valid request and lets a test replace single fields. Replacement works on
  // whole top-level keys: a new "predicates" value takes the place of the old list, and a null
  // value stays in the request as null instead of removing the key.
  static nlohmann::json definition(nlohmann::json changes) {
    // The braces round the predicates matter. A list made up of string-keyed pairs becomes an
    // object, and the extra pair of braces turns that into an array of one object.
    nlohmann::json input = {{"title", "Best"},
                            {"matchMode", "all"},
                            {"sortOrder", "timeline_desc"},
                            {"predicates", {{{"kind", "rating_at_least"}, {"value", 3}}}}};
    // definition({}) passes a null value, because empty braces make a null json. update() throws
    // on anything but an object, so null has to be skipped.
    if (changes.is_object()) input.update(changes);
    return input;
  }
  // Returns the raw response for requests expected to fail, and keeps what the server logs to
  // stderr out of the test output.
  testing::ClientResponse quiet(const std::string& operation, const nlohmann::json& input) {
    ::testing::internal::CaptureStderr();
    testing::ClientResponse response = post(operation, input.dump());
    ::testing::internal::GetCapturedStderr();
    return response;
  }
  // A missing value becomes -1, which no expected count can equal.
  std::int64_t rows() { return sql("SELECT count(*) AS n FROM smart_albums")[0].get<std::int64_t>("n").value_or(-1); }
};

// Calls the validator directly, without a server or database. Several cases break more than one
// rule at once, so the code that comes back shows which check runs first.
TEST(SmartAlbumDefinition, ChecksInOrder) {
  using ambrisa::db::DbErrorCode;
  using namespace ambrisa::db::catalog;
  const std::vector<SmartAlbumPredicate> one{predicate::Favorite{true}};
  struct Case {
    SmartAlbumDefinition d;
    std::optional<DbErrorCode> error;
  };
  // An absent bound leaves that end of the range open.
  const auto iso = [](std::optional<std::uint32_t> lo, std::optional<std::uint32_t> hi) {
    return std::vector<SmartAlbumPredicate>{predicate::IsoRange{lo, hi}};
  };
  // The order shown is title, match mode, predicates, sort. The title limit is 200 characters and
  // not bytes: one two-byte letter with 199 others makes 201 bytes and passes. Words must match
  // exactly, so "ALL" and "any " fail. Up to 12 predicates are allowed. An ISO range needs at
  // least one bound, may have equal ends, and refuses 2147483648, one above the largest signed
  // 32-bit value.
  const std::vector<Case> cases = {
      {{"", "x", {}, "x"}, DbErrorCode::InvalidSmartAlbumTitle},
      {{std::string(200, 'a'), "all", one, "timeline_asc"}, std::nullopt},
      {{std::string(201, 'a'), "all", one, "timeline_asc"}, DbErrorCode::InvalidSmartAlbumTitle},
      {{"\u00e9" + std::string(199, 'a'), "all", one, "timeline_asc"}, std::nullopt},
      {{"t", "ALL", {}, "x"}, DbErrorCode::InvalidSmartAlbumMatchMode},
      {{"t", "any ", one, "x"}, DbErrorCode::InvalidSmartAlbumMatchMode},
      {{"t", "any", {}, "x"}, DbErrorCode::InvalidSmartAlbumPredicates},
      {{"t", "any", std::vector<SmartAlbumPredicate>(13, predicate::Favorite{true}), "rating_desc"},
       DbErrorCode::InvalidSmartAlbumPredicates},
      {{"t", "any", std::vector<SmartAlbumPredicate>(12, predicate::Favorite{true}), "rating_desc"}, std::nullopt},
      {{"t", "any", one, "rating_asc"}, DbErrorCode::InvalidSmartAlbumSort},
      {{"t", "all", {predicate::RatingAtLeast{6}}, "rating_desc"}, DbErrorCode::InvalidRating},
      {{"t", "all", {predicate::PickState{"maybe"}}, "rating_desc"}, DbErrorCode::InvalidPickState},
      {{"t", "all", {predicate::ColorLabel{"red\n"}}, "rating_desc"}, DbErrorCode::InvalidColorLabel},
      {{"t", "all", {predicate::MediaKind{"audio"}}, "rating_desc"}, DbErrorCode::InvalidMediaKind},
      {{"t", "all", {predicate::CameraMake{"  "}}, "rating_desc"}, DbErrorCode::InvalidSmartAlbumPredicates},
      {{"t", "all", iso(std::nullopt, std::nullopt), "rating_desc"}, DbErrorCode::InvalidSmartAlbumPredicates},
      {{"t", "all", iso(200, 100), "rating_desc"}, DbErrorCode::InvalidSmartAlbumPredicates},
      {{"t", "all", iso(100, 100), "rating_desc"}, std::nullopt},
      {{"t", "all", iso(std::nullopt, 2147483648U), "rating_desc"}, DbErrorCode::InvalidSmartAlbumPredicates},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto result = validate_smart_album_definition(cases[i].d);
    if (cases[i].error) {
      // Stops here if the definition was accepted, since the next line reads the error.
      ASSERT_FALSE(result) << i;
      EXPECT_EQ(result.error().code(), *cases[i].error) << i;
    } else {
      // The text after << is evaluated only when the check fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(result) << i << " " << result.error().message();
    }
  }
}

TEST_F(CommandSmartAlbum, CreateUpdateDeleteEndToEnd) {
  const std::string id = call("create_smart_album", definition({{"title", "  Best  "}})).get<std::string>();
  ASSERT_TRUE(Uuid::parse(id));
  // Read straight from the table, to show that the title is stored trimmed and not only compared
  // that way.
  EXPECT_EQ(sql("SELECT title FROM smart_albums WHERE smart_album_id = $1", {*Uuid::parse(id)})[0]
                .get<std::string>("title")
                .value_or(""),
            "Best");
  // The stored rules are what the gallery reads back.
  const Uuid source = make_source(scratch_);
  const Uuid rated = make_asset(source);
  // Has no rating, so the rule "at least 3" must leave it out. Only the asset set to 4 below may
  // be on the page.
  make_asset(source);
  sql("UPDATE assets SET rating = 4 WHERE asset_id = $1", {rated});
  const auto page = call("gallery_page", {{"request", {{"smartAlbumId", id}}}});
  ASSERT_EQ(page.size(), 1U);
  EXPECT_EQ(page[0]["identity"]["asset_id"], rated.to_string());

  // Letter case alone does not make a second title.
  EXPECT_EQ(quiet("create_smart_album", definition({{"title", "BEST"}})).status, 500);
  // A null list has the wrong type and gives 400, while a request without the key gives 500
  // further down.
  EXPECT_EQ(quiet("create_smart_album", definition({{"predicates", nullptr}})).status, 400);
  // rfind with position 0 looks only at the start, so a result of 0 means the message begins with
  // this text. What follows it depends on the predicate.
  EXPECT_EQ(nlohmann::json::parse(quiet("create_smart_album", definition({{"predicates", {{{"kind", "x"}}}}})).body)
                ["error"]["message"]
                    .get<std::string>()
                    .rfind("predicates are invalid: ", 0),
            0U);
  nlohmann::json no_rules = definition({});
  no_rules.erase("predicates");
  EXPECT_EQ(quiet("create_smart_album", no_rules).status, 500);
  // Well formed, but the id belongs to no tag here, so it passes the reading of the input and is
  // refused by the tag check.
  const nlohmann::json foreign_tag = {{"kind", "tag"}, {"tagId", Uuid::random_v4().to_string()}};
  EXPECT_EQ(quiet("create_smart_album", definition({{"title", "Tagged"}, {"predicates", {foreign_tag}}})).status, 500);
  const std::string tag = call("create_tag", {{"path", "Trips"}}).get<std::string>();
  const nlohmann::json own_tag = {{"kind", "tag"}, {"tagId", tag}};
  // The title "Tagged" is still free because the refused attempt above stored nothing. Naming the
  // same tag twice is accepted.
  call("create_smart_album", definition({{"title", "Tagged"}, {"predicates", {own_tag, own_tag}}}));
  // Only "Best" and "Tagged" exist, so none of the refused requests left a row.
  EXPECT_EQ(rows(), 2);

  // An update sends the whole definition again, not only the changed title. It answers true when
  // the album exists and false when it does not.
  EXPECT_EQ(call("update_smart_album", definition({{"smartAlbumId", id}, {"title", "Better"}})), true);
  EXPECT_EQ(call("update_smart_album", definition({{"smartAlbumId", Uuid::random_v4().to_string()}})), false);
  // The album id is unknown as well, but the answer is 500 and not false: the definition is
  // checked before the album is looked up.
  EXPECT_EQ(quiet("update_smart_album", definition({{"smartAlbumId", Uuid::random_v4().to_string()}, {"matchMode", "x"}})).status,
            500);
  // The rule on letter case holds for updates too: "tagged" clashes with the other album's
  // "Tagged".
  EXPECT_EQ(quiet("update_smart_album", definition({{"smartAlbumId", id}, {"title", "tagged"}})).status, 500);
  EXPECT_EQ(call("delete_smart_album", {{"smartAlbumId", id}}), true);
  // Deleting again is not an error, it only reports that nothing was there.
  EXPECT_EQ(call("delete_smart_album", {{"smartAlbumId", id}}), false);
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace corbrin

// The gallery page over a real catalog: the request reader's refusals, the
// catalog's refusals, keyset paging in every sort order, and the filters.
#include <gtest/gtest.h>

#include <algorithm>

#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

// Seeds assets through the fixture and reads gallery pages back as lists of asset ids. The ids
// keep the order of the cards, so comparing two lists checks the sort order as well as the
// selection.
class CommandGallery : public testing::CommandTest {
 protected:
  // n assets, one hour apart, the newest last; file names 0.jpg ... in creation order.
  std::vector<std::string> seed(int n) {
    const Uuid source = make_source(scratch_);
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      testing::SeedAsset spec;
      // Starting at hour 10 keeps two digits without padding; n may be at most 14, since 10 + 13 =
      // 23 is the last valid hour. seed(5) therefore covers 10:00 to 14:00, ids[0] being the
      // oldest.
      spec.timeline_at = "2024-05-01 " + std::to_string(10 + i) + ":00:00+00";
      ids.push_back(make_asset(source, spec).to_string());
    }
    return ids;
  }
  static std::vector<std::string> ids_of(const nlohmann::json& cards) {
    std::vector<std::string> out;
    for (const auto& card : cards) out.push_back(card["identity"]["asset_id"].get<std::string>());
    return out;
  }
  // Every page of the request walked with `limit` cards a page.
  std::vector<std::string> walk(nlohmann::json request, int limit) {
    request["limit"] = limit;
    std::vector<std::string> all;
    // The bound ends the walk even if the cursor stops advancing; the repeated ids then fail the
    // caller's comparison.
    for (int guard = 0; guard < 100; ++guard) {
      const nlohmann::json page = call("gallery_page", {{"request", request}});
      EXPECT_LE(page.size(), static_cast<std::size_t>(limit));
      // Only an empty page ends the walk, not a short one. Six assets at two a page take four
      // calls, the last of them empty.
      if (page.empty()) break;
      for (const auto& id : ids_of(page)) all.push_back(id);
      // The cursor is the id of the last card seen; filters and sort stay in the request, so each
      // page continues the same listing.
      request["after"] = all.back();
    }
    return all;
  }
  // Takes stderr away for the length of the post, so what is logged about an expected refusal
  // stays out of the test output. It returns the response unchecked because the callers expect
  // different statuses.
  testing::ClientResponse quiet(const nlohmann::json& body) {
    ::testing::internal::CaptureStderr();
    testing::ClientResponse response = post("gallery_page", body.dump());
    ::testing::internal::GetCapturedStderr();
    return response;
  }
};

TEST_F(CommandGallery, RefusesRequestsThatDoNotFit) {
  struct Case {
    nlohmann::json body;
    long status;
    std::string code;
  };
  // The 400 rows hold values the reader cannot take: wrong types, malformed ids and times, an
  // unknown rule, a sort array of four. The 500 rows read well but are turned down by the catalog.
  // Limits show the split: -1 and 65536 fail in the reader, while 0 and 501 get through it and
  // fail later.
  const std::vector<Case> cases = {
      {{{"request", nullptr}}, 400, "invalid_request"},
      {{{"request", {{"limit", -1}}}}, 400, "invalid_request"},
      {{{"request", {{"limit", 65536}}}}, 400, "invalid_request"},
      {{{"request", {{"limit", 1.5}}}}, 400, "invalid_request"},
      {{{"request", {{"albumId", "not-a-uuid"}}}}, 400, "invalid_request"},
      {{{"request", {{"startAt", "yesterday"}}}}, 400, "invalid_request"},
      {{{"request", {{"sort", {"name", "asc", "s", "x"}}}}}, 400, "invalid_request"},
      {{{"request", {{"sort", {{"field", nullptr}}}}}}, 400, "invalid_request"},
      {{{"request", {{"predicates", {{{"kind", "no_such_rule"}}}}}}}, 400, "invalid_request"},
      {{{"request", {{"limit", 0}}}}, 500, "catalog_error"},
      {{{"request", {{"limit", 501}}}}, 500, "catalog_error"},
      {{{"request", {{"collection", "everything"}}}}, 500, "catalog_error"},
      {{{"request", {{"matchMode", "some"}}}}, 500, "catalog_error"},
      {{{"request", {{"sort", {{"field", "colour"}}}}}}, 500, "catalog_error"},
      {{{"request", {{"sort", {{"direction", "up"}}}}}}, 500, "catalog_error"},
      {{{"request", {{"smartAlbumId", Uuid::random_v4().to_string()}}}}, 500, "catalog_error"},
  };
  for (const Case& c : cases) {
    const testing::ClientResponse response = quiet(c.body);
    EXPECT_EQ(response.status, c.status) << c.body.dump();
    const auto reply = nlohmann::json::parse(response.body, nullptr, false);
    EXPECT_EQ(reply["error"]["code"], c.code) << c.body.dump() << " " << response.body;
    // Catalog refusals share one fixed message, so the client learns the code but not which value
    // was refused.
    if (c.status == 500) {
      EXPECT_EQ(reply["error"]["message"], "catalog operation failed");
    }
  }
  // The reader's own words reach the client without a prefix.
  const auto null_reply = nlohmann::json::parse(quiet({{"request", nullptr}}).body);
  const std::string null_message = null_reply["error"]["message"].get<std::string>();
  EXPECT_NE(null_message.find("null"), std::string::npos) << null_message;
}

TEST_F(CommandGallery, DefaultPageMatchesTimelinePaging) {
  const auto ids = seed(7);
  // Leaving out the request and sending an empty one must mean the same page.
  EXPECT_EQ(call("gallery_page", nlohmann::json::object()), call("gallery_page", {{"request", nlohmann::json::object()}}));
  const auto expected = ids_of(call("timeline_page", nlohmann::json::object()));
  // Without this count, two empty listings would agree with each other and the comparisons below
  // would prove nothing.
  EXPECT_EQ(expected.size(), 7U);
  EXPECT_EQ(ids_of(call("gallery_page", nlohmann::json::object())), expected);
  // Seven assets at three a page give pages of 3, 3 and 1, then an empty one.
  EXPECT_EQ(walk(nlohmann::json::object(), 3), expected);
  // A cursor naming no known asset gives an empty page, neither an error nor a restart from the
  // first page.
  EXPECT_EQ(call("gallery_page", {{"request", {{"after", Uuid::random_v4().to_string()}}}}), nlohmann::json::array());
}

TEST_F(CommandGallery, EverySortWalksEveryAssetOnce) {
  const auto ids = seed(6);
  // Two ties on rating and one asset without a duration, so ties and missing values page correctly.
  sql("UPDATE assets SET rating = 3 WHERE asset_id = $1 OR asset_id = $2", {*Uuid::parse(ids[1]), *Uuid::parse(ids[4])});
  // The other five assets share the value 100, so the duration order has ties as well as one
  // missing value.
  sql("UPDATE asset_metadata SET duration_millis = 100 WHERE asset_id <> $1",
      {*Uuid::parse(ids[2])});
  // The manual order needs an album (FiltersNarrowThePage walks one).
  EXPECT_EQ(post("gallery_page", R"({"request":{"sort":{"field":"manual"}}})").status, 500);
  for (const std::string field : {"name", "size", "random", "rating", "created", "captured", "modified", "duration",
                                  "dimensions"}) {
    for (const std::string direction : {"asc", "desc"}) {
      // The same seed goes with the whole page and with each page of the walk; the random order
      // can only be compared if it repeats for a given seed.
      const nlohmann::json request = {{"sort", {{"field", field}, {"direction", direction}, {"seed", "s1"}}}};
      const auto whole = ids_of(call("gallery_page", {{"request", request}}));
      // Six assets fit in one page without a limit, which makes that page the reference for the
      // walk. Two a page puts page breaks among tied rows, where a cursor comparing only the sort
      // field would skip or repeat assets.
      EXPECT_EQ(walk(request, 2), whole) << field << " " << direction;
      // Sorted copies compare the contents regardless of order: a lost asset or a duplicate shows
      // up here even when the whole page and the walk agree with each other.
      auto sorted = whole;
      std::sort(sorted.begin(), sorted.end());
      auto all = ids;
      std::sort(all.begin(), all.end());
      EXPECT_EQ(sorted, all) << field << " " << direction;
      // Checked for both directions: turning the order round must not bring the asset without a
      // duration to the front.
      if (field == "duration") {
        EXPECT_EQ(whole.back(), ids[2]) << "missing values come last " << direction;
      }
    }
  }
  // Oldest first by capture; by name ascending the files' own order.
  EXPECT_EQ(ids_of(call("gallery_page", {{"request", {{"sort", {"captured", "asc"}}}}})), ids);
  // No direction is given, and the rated assets still come first, so rating defaults to highest
  // first. Both have rating 3, and the tie goes to the greater id, hence max before min. The
  // unrated four follow and are not compared.
  auto rating = ids_of(call("gallery_page", {{"request", {{"sort", {{"field", "rating"}}}}}}));
  EXPECT_EQ(std::vector<std::string>(rating.begin(), rating.begin() + 2),
            (std::vector<std::string>{std::max(ids[1], ids[4]), std::min(ids[1], ids[4])}));
}

TEST_F(CommandGallery, FiltersNarrowThePage) {
  const auto ids = seed(5);
  // Album in its manual order.
  const std::string album = call("create_album", {{"title", "Trip"}}).get<std::string>();
  // The assets are added out of age order on purpose: 3, 0, 2 matches neither oldest first nor
  // newest first, so only the album's own order can produce it.
  call("add_assets_to_album", {{"albumId", album}, {"assetIds", {ids[3], ids[0], ids[2]}}});
  EXPECT_EQ(ids_of(call("gallery_page", {{"request", {{"albumId", album}, {"sort", {"manual", "asc"}}}}})),
            (std::vector<std::string>{ids[3], ids[0], ids[2]}));
  // A tag counts its descendants, not its namesake prefixes.
  const Uuid places = Uuid::random_v4(), paris = Uuid::random_v4(), placeshow = Uuid::random_v4();
  sql("INSERT INTO tags (tag_id, space_id, path) VALUES ($1, $4, 'Places'), ($2, $4, 'Places/Paris'), ($3, $4, "
      "'Placesshow')",
      {places, paris, placeshow, space()});
  // ids[0] carries the parent tag, ids[1] the child and ids[2] the namesake. Filtering by the
  // parent must return the first two, newest first, so ids[1] precedes ids[0].
  sql("INSERT INTO asset_tags (asset_id, tag_id) VALUES ($1, $2), ($3, $4), ($5, $6)",
      {*Uuid::parse(ids[0]), places, *Uuid::parse(ids[1]), paris, *Uuid::parse(ids[2]), placeshow});
  EXPECT_EQ(ids_of(call("gallery_page", {{"request", {{"tagId", places.to_string()}}}})),
            (std::vector<std::string>{ids[1], ids[0]}));
  // A folder is the exact parent folder of a file of the source; without the source nothing matches.
  const std::string source = sql("SELECT library_id::text AS id FROM managed_libraries")[0].get<std::string>("id").value();
  EXPECT_EQ(call("gallery_page", {{"request", {{"folderPrefix", "photos"}, {"sourceId", source}}}}).size(), 5U);
  EXPECT_EQ(call("gallery_page", {{"request", {{"folderPrefix", "photos"}}}}).size(), 0U);
  EXPECT_EQ(call("gallery_page", {{"request", {{"folderPrefix", "photo"}, {"sourceId", source}}}}).size(), 0U);
  // Ad-hoc rules, combined by the match mode, and a smart album's stored rules.
  sql("UPDATE assets SET is_favorite = true WHERE asset_id = $1", {*Uuid::parse(ids[4])});
  sql("UPDATE assets SET rating = 4 WHERE asset_id = $1", {*Uuid::parse(ids[1])});
  // ids[4] is a favorite without a rating and ids[1] has rating 4 without being a favorite. Each
  // meets one rule, so "any" returns both, and the default mode, which asks for all rules, returns
  // none.
  const nlohmann::json favorite = {{"kind", "favorite"}, {"value", true}};
  const nlohmann::json rated = {{"kind", "rating_at_least"}, {"value", 3}};
  EXPECT_EQ(ids_of(call("gallery_page", {{"request", {{"predicates", {favorite, rated}}, {"matchMode", "any"}}}})),
            (std::vector<std::string>{ids[4], ids[1]}));
  EXPECT_EQ(call("gallery_page", {{"request", {{"predicates", {favorite, rated}}}}}), nlohmann::json::array());
  const Uuid smart = Uuid::random_v4();
  // The rules are stored as JSON in the same shape a request uses. Rating 4 meets the stored
  // minimum of 3, so ids[1] alone is in this album.
  sql("INSERT INTO smart_albums (smart_album_id, space_id, title, match_mode, predicates, sort_order) VALUES ($1, $2, "
      "'Rated', 'all', $3::jsonb, 'timeline_desc')",
      {smart, space(), nlohmann::json::array({rated}).dump()});
  EXPECT_EQ(ids_of(call("gallery_page", {{"request", {{"smartAlbumId", smart.to_string()}}}})),
            (std::vector<std::string>{ids[1]}));
  // Time window: start included, end excluded.
  EXPECT_EQ(ids_of(call("gallery_page", {{"request", {{"startAt", "2024-05-01T11:00:00Z"}, {"endAt", "2024-05-01T13:00:00+00:00"}}}})),
            (std::vector<std::string>{ids[2], ids[1]}));
  // Another space's album gives nothing.
  EXPECT_EQ(call("gallery_page", {{"request", {{"albumId", Uuid::random_v4().to_string()}}}}), nlohmann::json::array());
}

// Gives five of six assets a face and varies one thing at a time: the membership's state, the
// face's profile or the person. ids[5] has no face at all.
TEST_F(CommandGallery, PersonFilterCountsTheBuiltInFaceProfile) {
  const auto ids = seed(6);
  // Only faces found under this fixed profile id count for the filter; the random one is the
  // counterexample.
  const Uuid builtin = *Uuid::parse("8e63731c-25b2-42cd-9fb9-c623fa540191"), other_profile = Uuid::random_v4();
  // Both profiles have the same capability, so the filter cannot tell them apart by that. The
  // profile's own id serves as its version, which keeps the two rows distinct.
  for (const Uuid& profile : {builtin, other_profile}) {
    sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES ($1, "
        "$2, 'face_detection', $3, '{}')",
        {profile, space(), profile.to_string()});
  }
  const Uuid person = Uuid::random_v4(), someone_else = Uuid::random_v4();
  for (const Uuid& id : {person, someone_else}) {
    sql("INSERT INTO people (person_id, space_id, display_name, authority_revision) VALUES ($1, $2, 'P', 1)",
        {id, space()});
  }
  // One face per asset and profile; the membership decides whom it shows.
  const auto member = [&](int asset, const Uuid& profile, const Uuid& who, const std::string& state) {
    const Uuid asset_id = *Uuid::parse(ids[asset]);
    sql("INSERT INTO asset_face_instances (asset_id, space_id, model_profile_id, source_blob_hash, face_index, "
        "bounds_left, bounds_top, bounds_right, bounds_bottom, landmark_count) SELECT asset_id, space_id, $2, "
        "original_blob_hash, 0, 0.1, 0.1, 0.5, 0.5, 5 FROM assets WHERE asset_id = $1",
        {asset_id, profile});
    sql("INSERT INTO person_memberships (person_id, space_id, asset_id, face_profile_id, face_index, state, source) "
        "VALUES ($1, $2, $3, $4, 0, $5, 'manual')",
        {who, space(), asset_id, profile, state});
  };
  member(0, builtin, person, "confirmed");
  member(1, builtin, person, "suggested");
  member(2, builtin, person, "removed");
  member(3, other_profile, person, "confirmed");
  member(4, builtin, someone_else, "confirmed");
  // Confirmed and suggested memberships count. The removed one, the one under the other profile
  // and the other person's do not, which leaves ids[1] and ids[0], newest first.
  const std::vector<std::string> shown = {ids[1], ids[0]};
  EXPECT_EQ(ids_of(call("gallery_page", {{"request", {{"personId", person.to_string()}}}})), shown);
  // One card a page makes the cursor cross from one match to the next with the person filter still
  // applied.
  EXPECT_EQ(walk({{"personId", person.to_string()}}, 1), shown);
  // The person filter narrows the other filters rather than widening them.
  sql("UPDATE assets SET is_favorite = true WHERE asset_id = $1", {*Uuid::parse(ids[0])});
  // Only ids[0] is both a favorite and shown with the person; if the filters were joined by "or",
  // ids[1] would come back too.
  const nlohmann::json favorite = {{"kind", "favorite"}, {"value", true}};
  EXPECT_EQ(ids_of(call(
                "gallery_page",
                {{"request", {{"personId", person.to_string()}, {"predicates", nlohmann::json::array({favorite})}}}})),
            (std::vector<std::string>{ids[0]}));
  // An unknown person gives an empty page, unlike an unknown smart album, which is refused.
  EXPECT_EQ(call("gallery_page", {{"request", {{"personId", Uuid::random_v4().to_string()}}}}),
            nlohmann::json::array());
}

}  // namespace
}  // namespace corbrin

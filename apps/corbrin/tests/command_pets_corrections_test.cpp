// A pet's detections and asset pages, and removing and merging pets, over a
// real catalog through the running server.
#include <gtest/gtest.h>

#include <algorithm>

#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

// Builds pets with detections in the catalog and checks how the pet commands list, page, remove
// and merge them. The usual path is make_asset, then detect() for the run and the detection, then
// member() to join it to a pet; pet_asset() does the three in one go. Results are read both from
// the command's JSON and from the tables through cover() and count(), since corrections and
// retired pets do not show in the lists. SetUp provides the source and the two profiles that the
// helpers fall back on.
class CommandPetCorrections : public testing::CommandTest {
 protected:
  // The base class comes first because the lines after it already use the space, the scratch
  // folder and the database.
  void SetUp() override {
    CommandTest::SetUp();
    source_ = make_source(scratch_ / "library");
    detector_ = profile(space(), "pet_detection");
    identity_ = profile(space(), "pet_identity");
  }

  // The id also serves as the version text, so two profiles of one capability stay distinct. The
  // space is a parameter because the merge refusals need a profile in a second space.
  Uuid profile(const Uuid& space_id, const std::string& capability) {
    const Uuid id = Uuid::random_v4();
    sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES ($1, "
        "$2, $3, $4, '{}')",
        {id, space_id, capability, id.to_string()});
    return id;
  }

  // One detection of the asset; with_embedding gives it an identity vector.
  void detect(const Uuid& asset, int index, float confidence, const std::optional<Uuid>& detector = std::nullopt,
              const std::string& species = "cat", bool with_embedding = false) {
    const Uuid profile_id = detector.value_or(detector_);
    // The analysis run is shared by the detections of one asset and detector. A second call for
    // the same pair therefore keeps the first run, and its detected_count stays 1 even when two
    // detections follow.
    sql("INSERT INTO asset_pet_analysis_runs (asset_id, space_id, detector_profile_id, identity_profile_id, "
        "source_blob_hash, detected_count) SELECT asset_id, space_id, $2, $3, original_blob_hash, 1 FROM assets WHERE "
        "asset_id = $1 ON CONFLICT DO NOTHING",
        {asset, profile_id, identity_});
    // Without an embedding both CASE expressions yield null, so the identity profile and the
    // vector are set or missing together. The vector has 512 equal parts of 0.0442, which gives it
    // a length very close to 1 (512 × 0.0442² ≈ 1.0003).
    sql("INSERT INTO asset_pet_detections (asset_id, space_id, detector_profile_id, detection_index, "
        "source_blob_hash, species, confidence, bounds_left, bounds_top, bounds_right, bounds_bottom, "
        "identity_profile_id, embedding) SELECT asset_id, space_id, $2, $3, original_blob_hash, $4, $5::real, 0.1, "
        "0.2, 0.8, 0.9, CASE WHEN $6 THEN $7::uuid END, CASE WHEN $6 THEN array_fill(0.0442, ARRAY[512])::vector END "
        "FROM assets WHERE asset_id = $1",
        {asset, profile_id, static_cast<std::int16_t>(index), species, static_cast<double>(confidence), with_embedding,
         identity_});
  }

  Uuid pet(const std::string& species = "cat", const std::optional<Uuid>& identity = std::nullopt) {
    const Uuid id = Uuid::random_v4();
    // The cluster key is filled with the pet's own id, so that the merge test can see it being
    // cleared on the loser.
    sql("INSERT INTO pets (pet_id, space_id, identity_profile_id, species, model_cluster_key) VALUES ($1, $2, $3, "
        "$4, $5)",
        {id, space(), identity.value_or(identity_), species, id.to_string()});
    return id;
  }

  // The detection joins the pet; the first member becomes the cover.
  void member(const Uuid& pet_id, const Uuid& asset, int index, float confidence, const std::string& state = "active",
              const std::optional<Uuid>& detector = std::nullopt) {
    // The identity profile is taken from the pet's row, which keeps the two in agreement; an
    // unknown pet would insert nothing. Callers create the detection with detect() beforehand.
    sql("INSERT INTO pet_detection_memberships (space_id, pet_id, asset_id, detector_profile_id, detection_index, "
        "identity_profile_id, confidence, state) SELECT $1, $2, $3, $4, $5, identity_profile_id, $6::real, $7 FROM "
        "pets WHERE pet_id = $2",
        {space(), pet_id, asset, detector.value_or(detector_), static_cast<std::int16_t>(index),
         static_cast<double>(confidence), state});
    // The null check keeps an existing cover: a later member does not replace it, even with a
    // higher confidence. Tests thus choose the starting cover by the order in which they add
    // assets.
    sql("UPDATE pets SET representative_asset_id = $2, representative_detector_profile_id = $3, "
        "representative_detection_index = $4 WHERE pet_id = $1 AND representative_asset_id IS NULL",
        {pet_id, asset, detector.value_or(detector_), static_cast<std::int16_t>(index)});
  }

  // A new asset with one detection that belongs to the pet.
  Uuid pet_asset(const Uuid& pet_id, float confidence = 0.5F) {
    // The same confidence goes into the detection and the membership, at index 0. A test that
    // wants a second detection in this asset adds index 1 itself.
    const Uuid asset = make_asset(source_);
    detect(asset, 0, confidence);
    member(pet_id, asset, 0, confidence);
    return asset;
  }

  std::string cover(const Uuid& pet_id) {
    // Gives "asset/index", with a dash for a null part, so a pet without a cover reads "-/-". An
    // unknown pet gives an empty string instead.
    auto row =
        sql("SELECT coalesce(representative_asset_id::text, '-') || '/' || "
            "coalesce(representative_detection_index::text, '-') AS cover FROM pets WHERE pet_id = $1",
            {pet_id});
    return row.empty() ? "" : row[0].get<std::string>("cover").value_or("");
  }

  std::int64_t count(std::string_view text, const ambrisa::db::Params& params) {
    // The query must name its result n. A missing row or a null gives -1, which cannot be mistaken
    // for a real count of 0.
    auto rows = sql(text, params);
    return rows.empty() ? -1 : rows[0].get<std::int64_t>("n").value_or(-1);
  }

  // Keeps the order of the page, since the tests compare order as well as content.
  std::vector<std::string> page_ids(const nlohmann::json& page) {
    std::vector<std::string> out;
    for (const auto& asset : page["assets"]) out.push_back(asset["identity"]["asset_id"].get<std::string>());
    return out;
  }

  Uuid source_, detector_, identity_;
};

TEST_F(CommandPetCorrections, DetectionsOfEveryProfileByIndex) {
  const Uuid asset = make_asset(source_);
  const Uuid second_detector = profile(space(), "pet_detection_v2");
  // Indexes 1, 0 and 2 are inserted in that order under two detectors, so neither insertion order
  // nor grouping by profile would produce the expected 0, 1, 2.
  detect(asset, 1, 0.8F, std::nullopt, "dog", true);
  detect(asset, 0, 0.5F, second_detector);
  detect(asset, 2, 0.25F, second_detector);
  const auto detections = call("pet_detections", {{"assetId", asset.to_string()}});
  ASSERT_EQ(detections.size(), 3U);
  std::vector<int> indexes;
  for (const auto& detection : detections) indexes.push_back(detection["detectionIndex"].get<int>());
  EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2}));
  // Members in name order; stored 32-bit floats widened to 64-bit numbers.
  EXPECT_EQ(detections[1].dump(),
            "{\"assetId\":\"" + asset.to_string() +
                "\",\"bottom\":0.8999999761581421,\"confidence\":0.800000011920929,\"detectionIndex\":1,"
                "\"identityReady\":true,\"left\":0.10000000149011612,\"right\":0.800000011920929,\"species\":\"dog\","
                "\"top\":0.20000000298023224}");
  // This detection was stored without an embedding, unlike the dog at index 1.
  EXPECT_EQ(detections[0]["identityReady"], false);
  // An asset that does not exist gives an empty list, not an error.
  EXPECT_EQ(call("pet_detections", {{"assetId", Uuid::random_v4().to_string()}}), nlohmann::json::array());
}

TEST_F(CommandPetCorrections, AssetPagesWalkEveryListedAssetByCursor) {
  const Uuid cat = pet();
  std::vector<std::string> listed;
  for (int i = 0; i < 4; ++i) listed.push_back(pet_asset(cat).to_string());
  // Detected twice in one asset: the asset is listed once.
  const Uuid twice = pet_asset(cat);
  detect(twice, 1, 0.4F);
  member(cat, twice, 1, 0.4F);
  listed.push_back(twice.to_string());
  // Pages are expected in order of asset id. The ids are random, so creation order would not
  // match, and canonical UUID text sorts the same way as the UUID values.
  std::sort(listed.begin(), listed.end());
  // Not listed: an asset in the trash, a removed membership, another pet's asset.
  const Uuid trashed = pet_asset(cat);
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {trashed});
  // Built by hand because pet_asset() would make the membership active.
  const Uuid removed = make_asset(source_);
  detect(removed, 0, 0.5F);
  member(cat, removed, 0, 0.5F, "removed");
  pet_asset(pet());

  std::vector<std::string> walked;
  std::vector<std::size_t> sizes;
  nlohmann::json request = {{"petId", cat.to_string()}, {"limit", 2}};
  // The guard ends the walk if a cursor never advances; five assets at two a page need just three
  // rounds.
  for (int guard = 0; guard < 10; ++guard) {
    const auto page = call("pet_assets", request);
    const auto ids = page_ids(page);
    walked.insert(walked.end(), ids.begin(), ids.end());
    sizes.push_back(ids.size());
    if (page["nextCursor"].is_null()) break;
    // The cursor is the last id of the page it came with, and the next page starts after that id.
    EXPECT_EQ(page["nextCursor"], ids.back());
    request["cursor"] = page["nextCursor"];
  }
  // The fifth asset stands alone on the last page, although it holds two detections.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(walked, listed);

  // Exactly limit assets: all of them and no cursor; the default limit holds them all.
  const auto exact = call("pet_assets", {{"petId", cat.to_string()}, {"limit", 5}});
  // A full page is not by itself a sign of more: with five assets and a limit of 5 the cursor must
  // be null.
  EXPECT_EQ(page_ids(exact), listed);
  EXPECT_TRUE(exact["nextCursor"].is_null());
  // A null limit is accepted and treated like a missing one.
  const auto whole = call("pet_assets", {{"petId", cat.to_string()}, {"limit", nullptr}});
  EXPECT_EQ(page_ids(whole), listed);
  EXPECT_EQ(whole["assets"][0]["identity"]["space_id"], space().to_string());
  // A cursor in another text form of a UUID reads the same.
  std::string braced = "{" + listed[1] + "}";
  // The cursor is the second id, so the answer starts at the third and holds three assets.
  EXPECT_EQ(page_ids(call("pet_assets", {{"petId", cat.to_string()}, {"cursor", braced}})),
            (std::vector<std::string>(listed.begin() + 2, listed.end())));
}

TEST_F(CommandPetCorrections, RemovalRecordsCorrectionsAndMovesTheCover) {
  const Uuid cat = pet();
  // Added first so that it becomes the cover; it also has the highest confidence.
  const Uuid best = pet_asset(cat, 0.9F);
  Uuid tied_a = pet_asset(cat, 0.7F), tied_b = pet_asset(cat, 0.7F);
  // Orders the tied pair by id, because the cover is expected to go to the lower asset id when
  // confidences are equal.
  if (tied_b.to_string() < tied_a.to_string()) std::swap(tied_a, tied_b);
  // tied_a shows the cat twice: both detections are removed together.
  detect(tied_a, 1, 0.7F);
  member(cat, tied_a, 1, 0.7F);
  ASSERT_EQ(cover(cat), best.to_string() + "/0");

  EXPECT_EQ(call("remove_pet_asset", {{"petId", cat.to_string()}, {"assetId", best.to_string()}}), true);
  // Three detections of 0.7 remain: two in tied_a and one in tied_b. The lower asset id wins, then
  // the lower index, which gives tied_a/0.
  EXPECT_EQ(cover(cat), tied_a.to_string() + "/0");
  // Removing the same asset again changes nothing and answers false. The total of 3 corrections
  // below would show it if a repeat were recorded.
  EXPECT_EQ(call("remove_pet_asset", {{"petId", cat.to_string()}, {"assetId", best.to_string()}}), false);
  // An asset the pet is not in answers false and leaves no correction.
  const Uuid stranger = make_asset(source_);
  detect(stranger, 0, 0.6F);
  EXPECT_EQ(call("remove_pet_asset", {{"petId", cat.to_string()}, {"assetId", stranger.to_string()}}), false);
  EXPECT_EQ(count("SELECT count(*) AS n FROM pet_detection_corrections WHERE asset_id = $1", {stranger}), 0);

  EXPECT_EQ(call("remove_pet_asset", {{"petId", cat.to_string()}, {"assetId", tied_a.to_string()}}), true);
  // One correction for best and two for tied_a, one per detection rather than per asset. The
  // target is null because the detections went to no other pet.
  EXPECT_EQ(count("SELECT count(*) AS n FROM pet_detection_corrections WHERE space_id = $1 AND action = 'removed' "
                  "AND target_pet_id IS NULL",
                  {space()}),
            3);
  // Removed memberships stay in the table with a changed state and a manual origin; they are not
  // deleted.
  EXPECT_EQ(count("SELECT count(*) AS n FROM pet_detection_memberships WHERE pet_id = $1 AND state = 'removed' AND "
                  "origin = 'manual'",
                  {cat}),
            3);
  EXPECT_EQ(cover(cat), tied_b.to_string() + "/0");
  // Only tied_b is still an active member's asset.
  EXPECT_EQ(call("pets", nlohmann::json::object())[0]["zevirCount"], 1);

  // The last asset: the pet ends inactive without a cover and is no longer listed.
  EXPECT_EQ(call("remove_pet_asset", {{"petId", cat.to_string()}, {"assetId", tied_b.to_string()}}), true);
  EXPECT_EQ(cover(cat), "-/-");
  // The row itself survives; the pet is just switched to inactive, which keeps it out of the list
  // even with hidden pets included.
  EXPECT_EQ(count("SELECT count(*) AS n FROM pets WHERE pet_id = $1 AND active = false", {cat}), 1);
  EXPECT_EQ(call("pets", {{"includeHidden", true}}), nlohmann::json::array());
}

TEST_F(CommandPetCorrections, MergeMovesEveryMembershipAndRetiresTheLoser) {
  const Uuid winner = pet(), loser = pet();
  // Its confidence of 0.3 is far below the loser's 0.99 and 0.95, so a cover chosen again by
  // confidence after the merge would be noticed.
  const Uuid kept = pet_asset(winner, 0.3F);
  call("update_pet", {{"petId", winner.to_string()}, {"displayName", "Miso"}});
  // The loser has a name of its own, to show that it does not replace the winner's.
  call("update_pet", {{"petId", loser.to_string()}, {"displayName", "Tofu"}});
  const Uuid moved_a = pet_asset(loser, 0.99F), moved_b = pet_asset(loser, 0.95F);
  // A detection the user had taken out of the loser stays out after the move.
  const Uuid taken_out = pet_asset(loser, 0.9F);
  // This has to happen before the merge: it leaves a removed membership on the loser for the merge
  // to carry over.
  ASSERT_EQ(call("remove_pet_asset", {{"petId", loser.to_string()}, {"assetId", taken_out.to_string()}}), true);

  EXPECT_EQ(call("merge_pets", {{"winnerPetId", winner.to_string()}, {"loserPetId", loser.to_string()}}), true);
  const auto listed = call("pets", {{"includeHidden", true}});
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0]["petId"], winner.to_string());
  EXPECT_EQ(listed[0]["displayName"], "Miso");
  // The kept asset plus the two moved ones; the one taken out is not counted.
  EXPECT_EQ(listed[0]["zevirCount"], 3);
  EXPECT_EQ(listed[0]["coverAssetId"], kept.to_string());
  std::vector<std::string> expected = {kept.to_string(), moved_a.to_string(), moved_b.to_string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(page_ids(call("pet_assets", {{"petId", winner.to_string()}})), expected);
  // The memberships are moved, not copied, so none remain with the loser, not even the removed
  // one.
  EXPECT_EQ(count("SELECT count(*) AS n FROM pet_detection_memberships WHERE pet_id = $1", {loser}), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM pet_detection_memberships WHERE pet_id = $1 AND asset_id = $2 AND "
                  "state = 'removed'",
                  {winner, taken_out}),
            1);
  // Still the single correction from the removal before the merge; carrying the membership over
  // adds no second one.
  EXPECT_EQ(count("SELECT count(*) AS n FROM pet_detection_corrections WHERE asset_id = $1 AND action = 'removed'",
                  {taken_out}),
            1);
  // The merge records one assignment to the winner for each of the two active detections it moved.
  EXPECT_EQ(count("SELECT count(*) AS n FROM pet_detection_corrections WHERE action = 'assigned' AND target_pet_id "
                  "= $1 AND asset_id IN ($2, $3)",
                  {winner, moved_a, moved_b}),
            2);
  // The loser's row stays and keeps its name, but it is inactive and has lost its cluster key.
  EXPECT_EQ(count("SELECT count(*) AS n FROM pets WHERE pet_id = $1 AND NOT active AND model_cluster_key IS NULL AND "
                  "display_name = 'Tofu'",
                  {loser}),
            1);
}

TEST_F(CommandPetCorrections, MergeRefusals) {
  // Each loser differs from cat in one way that must block the merge: here the species and the
  // identity profile, and further down an inactive pet, one in another space and an id that does
  // not exist.
  const Uuid cat = pet(), dog = pet("dog"), other_profile = pet("cat", profile(space(), "pet_identity_v2"));
  const Uuid retired = pet();
  sql("UPDATE pets SET active = false WHERE pet_id = $1", {retired});
  const Uuid elsewhere_space = Uuid::random_v4();
  sql("INSERT INTO spaces (space_id) VALUES ($1)", {elsewhere_space});
  const Uuid elsewhere = Uuid::random_v4();
  // Written out here because pet() places its pets in the fixture's own space.
  sql("INSERT INTO pets (pet_id, space_id, identity_profile_id, species) VALUES ($1, $2, $3, 'cat')",
      {elsewhere, elsewhere_space, profile(elsewhere_space, "pet_identity")});
  // Gives two of the losers a member, so that a merge wrongly carried out would have something to
  // move and record.
  pet_asset(dog);
  pet_asset(other_profile);
  for (const Uuid& loser : {dog, other_profile, retired, elsewhere, Uuid::random_v4()}) {
    EXPECT_EQ(call("merge_pets", {{"winnerPetId", cat.to_string()}, {"loserPetId", loser.to_string()}}), false)
        << loser.to_string();
  }
  // Counts over the whole table, so a correction in the second space would show as well.
  EXPECT_EQ(count("SELECT count(*) AS n FROM pet_detection_corrections", {}), 0);
  // cat, dog, other_profile and elsewhere are still active; retired was inactive before the calls.
  EXPECT_EQ(count("SELECT count(*) AS n FROM pets WHERE active", {}), 4);
  ::testing::internal::CaptureStderr();
  // Merging a pet with itself is an error, unlike the refusals above that answer false. The client
  // gets a general message, while the specific one is looked for in the log.
  const auto itself =
      post("merge_pets", nlohmann::json{{"winnerPetId", cat.to_string()}, {"loserPetId", cat.to_string()}}.dump());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(itself.status, 500);
  EXPECT_EQ(nlohmann::json::parse(itself.body)["error"]["message"], "catalog operation failed");
  EXPECT_NE(log.find("pet identity projection contains invalid, duplicate, cross-species, or missing members"),
            std::string::npos);
}

TEST_F(CommandPetCorrections, RequestMessages) {
  const std::string id = Uuid::random_v4().to_string();
  struct Case {
    std::string operation;
    nlohmann::json input;
    int status;
    std::string message;
  };
  // The rows also fix which check comes first: a missing petId is reported before a bad cursor,
  // and a malformed winner before a null loser. A limit of 70000 does not fit 16 bits and 2.0 is
  // not an integer, so both give 400. 0 and 501 do fit, pass that check and are refused later as a
  // page size, with 500.
  const Case cases[] = {
      {"pet_detections", nlohmann::json::array(), 400, "command input must be an object"},
      {"pet_detections", {{"assetId", nullptr}}, 400, "assetId is required"},
      {"pet_detections", {{"assetId", "cat"}}, 400, "assetId must be a UUID"},
      {"pet_assets", {{"cursor", 5}}, 400, "petId is required"},
      {"pet_assets", {{"petId", id}, {"cursor", 5}}, 400, "cursor must be a string"},
      {"pet_assets", {{"petId", id}, {"limit", 70000}}, 400, "limit must be an unsigned 16-bit integer"},
      {"pet_assets", {{"petId", id}, {"limit", 2.0}}, 400, "limit must be an unsigned 16-bit integer"},
      {"pet_assets", {{"petId", id}, {"limit", 0}}, 500, "timeline page size must be between 1 and 500"},
      {"pet_assets", {{"petId", id}, {"limit", 501}}, 500, "timeline page size must be between 1 and 500"},
      {"pet_assets", {{"petId", id}, {"cursor", ""}}, 500, "pet asset cursor is invalid"},
      {"remove_pet_asset", {{"assetId", "x"}}, 400, "petId is required"},
      {"remove_pet_asset", {{"petId", id}, {"assetId", 1}}, 400, "assetId must be a string"},
      {"merge_pets", {{"winnerPetId", id}}, 400, "loserPetId is required"},
      {"merge_pets", {{"winnerPetId", "x"}, {"loserPetId", nullptr}}, 400, "winnerPetId must be a UUID"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // The capture wraps a single request, so the log searched below holds the lines of this case
    // and not of an earlier one.
    const auto response = post(c.operation, c.input.dump());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.status, c.status) << c.operation << " " << c.input.dump();
    const auto error = nlohmann::json::parse(response.body, nullptr, false)["error"];
    // Messages about the shape of the request go back to the client word for word.
    if (c.status == 400) {
      EXPECT_EQ(error["code"], "invalid_request");
      EXPECT_EQ(error["message"], c.message) << c.operation << " " << c.input.dump();
    } else {
      // The catalog's own message stays in the server's log.
      EXPECT_EQ(error["code"], "catalog_error");
      EXPECT_EQ(error["message"], "catalog operation failed");
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace corbrin

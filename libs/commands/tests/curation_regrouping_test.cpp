// Regrouping related shots and re-analysing a group's members through the
// desktop's curation commands, against a real catalog: embeddings, signals
// and fingerprints written by the test, groups read back as the page gets them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "ambrisa/db/catalog/curation_regrouping.hpp"
#include "ambrisa/ml/curation_provider.hpp"
#include "curation/regrouping.hpp"
#include "browse_catalog.hpp"
#include "support/curation_standins.hpp"

namespace ambrisa::commands {
namespace {

using db::catalog::CurationGroupRecord;
using db::catalog::CurationMemberRecord;
using db::catalog::RegroupingCandidate;
using db::catalog::RegroupingPair;
using platform::Uuid;
using testing::BrowseCatalog;

// Regrouping asks a provider for nothing but its profiles, and queuing live
// analysis takes its name, version and profiles.
using ml::testing::ProfileOnlyProvider;

// Runs the desktop's curation commands on rows whose capture times, angles and scores are chosen
// so that the expected groups can be worked out by hand. The constructor stores two model profiles
// and installs a callback that hands out `provider`; shot() and fingerprint() then write the
// inputs, and groups() makes the listing call that regroups and returns member ids. Tests steer
// the outcome by replacing `provider` or the callback between calls, so the order of calls within
// a test matters. Other tests skip the commands and call the evaluation, checking and storing
// functions directly with records built in memory.
class CurationRegrouping : public ::testing::Test {
 protected:
  CurationRegrouping() {
    // The same two profile ids are given to the provider below and written into each embedding,
    // signal and fingerprint row, so keep the ids, capabilities and versions equal in both places.
    catalog.sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES "
                "($1, $2, 'visual_embedding', '1', '{}'::jsonb), ($3, $2, 'copy_fingerprint', '1', '{}'::jsonb)",
                {profile, catalog.space(), fingerprint_profile});
    // The fingerprint profile stands first, yet groups are expected to carry the visual embedding
    // profile's id, so picking a profile by position instead of by capability would fail the
    // tests.
    provider = std::make_shared<ProfileOnlyProvider>(std::vector<ml::ModelProfileDescriptor>{
        {fingerprint_profile, "copy_fingerprint", "1", nlohmann::json::object()},
        {profile, "visual_embedding", "1", nlohmann::json::object()}});
    // The lambda reads `provider` when it is called, not when it is installed, so a test can
    // assign another provider later and the next command sees it.
    catalog.local_curation = [this]() -> std::expected<std::shared_ptr<ml::CurationProvider>, std::string> {
      ++provider_asked;
      return provider;
    };
  }

  // A photo captured `second` seconds into the day by `camera`, with an
  // embedding at `angle` radians in a plane and an optional quality score.
  Uuid shot(int second, const std::string& camera, double angle, std::optional<double> quality = std::nullopt) {
    const Uuid id = catalog.make_asset();
    // NULLIF turns an empty camera name into NULL, which is how a test makes a shot without a
    // camera.
    catalog.sql("UPDATE asset_metadata SET captured_at = timestamptz '2024-05-01 10:00:00+00' + $2 * interval '1 "
                "second', camera_make = NULLIF($3, '') WHERE asset_id = $1",
                {id, static_cast<std::int32_t>(second), camera});
    // The vector has length one, so the cosine similarity of two shots is the cosine of the
    // difference between their angles: 0 against 0.1 gives about 0.995, and equal angles give 1.
    const std::string vector = "[" + std::to_string(std::cos(angle)) + "," + std::to_string(std::sin(angle)) + ",0]";
    // The source hash is copied from the asset row, so the embedding describes the asset's current
    // original.
    catalog.sql("INSERT INTO asset_visual_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, "
                "embedding) SELECT asset_id, space_id, $2, original_blob_hash, $3::vector FROM assets WHERE asset_id = $1",
                {id, profile, vector});
    // Without a score no signals row is written at all. With one, sharpness and exposure are fixed
    // at 0.5, so shots made here differ in overall quality alone.
    if (quality) {
      catalog.sql("INSERT INTO asset_quality_signals (asset_id, space_id, model_profile_id, source_blob_hash, "
                  "overall_score, sharpness_score, exposure_score) SELECT asset_id, space_id, $2, original_blob_hash, "
                  "$3, 0.5, 0.5 FROM assets WHERE asset_id = $1",
                  {id, profile, *quality});
    }
    return id;
  }

  // Equal seeds hash to the same bytes, so giving two assets the same seed makes them copies of
  // each other.
  void fingerprint(const Uuid& id, int seed) {
    catalog.sql("INSERT INTO asset_copy_fingerprints (asset_id, space_id, model_profile_id, source_blob_hash, "
                "fingerprint, quality) SELECT asset_id, space_id, $2, original_blob_hash, sha256($3::text::bytea), 90 "
                "FROM assets WHERE asset_id = $1",
                {id, fingerprint_profile, std::to_string(seed)});
  }

  // The member ids of each listed group, in member order.
  std::vector<std::vector<std::string>> groups(const std::string& strictness) {
    const nlohmann::json listed = catalog.call("curation_groups", {{"strictness", strictness}});
    std::vector<std::vector<std::string>> out;
    // A reply that is not an array, such as an error text, becomes one group holding that text, so
    // an expectation of no groups fails instead of passing on an error.
    if (!listed.is_array()) return {{listed.dump()}};
    for (const auto& entry : listed) {
      std::vector<std::string> members;
      for (const auto& m : entry["assessment"]["members"]) members.push_back(m["assetId"].get<std::string>());
      out.push_back(members);
    }
    return out;
  }

  BrowseCatalog catalog;
  Uuid profile = Uuid::random_v4();
  Uuid fingerprint_profile = Uuid::random_v4();
  std::shared_ptr<ml::CurationProvider> provider;
  // Counts calls of the callback installed by the constructor; a test that installs its own
  // callback no longer moves it.
  int provider_asked = 0;
};

// cos(0.7954) = 0.70: alike enough for broad and balanced, not for strict.
constexpr double kSimilar70 = 0.7954;

// All shots but b share the angle 0, so the shot without a camera and the one from the other
// camera match a perfectly and lie within 12 seconds of it. Only the camera rule can keep them out
// of the balanced group.
TEST_F(CurationRegrouping, StrictnessChoosesWindowAndSimilarity) {
  // The wide gap between 0.95 and 0.5 is what makes a a clear keeper; the burst table below shows
  // that 0.85 against 0.84 is not enough.
  const Uuid a = shot(0, "Canon", 0, 0.95), b = shot(10, "Canon", kSimilar70, 0.5);
  const Uuid far = shot(20, "Canon", 0);  // 20 s after a: only the broad window reaches it
  shot(12, "", 0);                         // no camera: never paired
  shot(11, "Nikon", 0);                    // another camera
  // Membership is compared in sorted form, apart from the order of the members, which the check on
  // the first member covers.
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto balanced = groups("balanced");
  ASSERT_EQ(balanced.size(), 1U) << nlohmann::json(balanced);
  // The shot at 20 s is only 10 s from b and also has similarity 0.70 to it, yet it stays out.
  // Being close to one member is not enough when the distance to another, here a, is too great.
  EXPECT_EQ(sorted(balanced[0]), sorted({a.to_string(), b.to_string()}));
  EXPECT_EQ(balanced[0][0], a.to_string());  // the clear keeper leads

  // No strictness is passed here, and the same two-member group as for balanced is expected.
  const nlohmann::json entry = catalog.call("curation_groups", nlohmann::json::object())[0];
  EXPECT_EQ(entry["assessment"]["kind"], "burst");
  EXPECT_EQ(entry["assessment"]["recommendation"], "keep_best");
  EXPECT_EQ(entry["assessment"]["recommendedAssetId"], a.to_string());
  EXPECT_EQ(entry["assessment"]["members"][0]["role"], "recommended");
  // Both have sharpness and exposure 0.5: the keeper has the best of each,
  // the other is flagged as blurred.
  EXPECT_EQ(entry["assessment"]["members"][0]["reasons"], nlohmann::json::array({"sharpest", "best_exposure"}));
  EXPECT_EQ(entry["assessment"]["members"][1]["role"], "remove_candidate");
  EXPECT_EQ(entry["assessment"]["members"][1]["reasons"], nlohmann::json::array({"blur"}));
  EXPECT_EQ(entry["assessment"]["modelProfileId"], profile.to_string());
  // The confidence of a group with one pair is that pair's similarity; the tolerance covers the
  // rounding of the angle and of the six decimals written for the vector.
  EXPECT_NEAR(entry["assessment"]["confidence"].get<double>(), 0.70, 0.01);
  EXPECT_EQ(entry["assets"].size(), 2U);
  const std::string first_id = entry["assessment"]["groupId"];

  // Strict finds no pair: the pending group, all of whose members were
  // candidates, goes; balanced makes it again under the same id.
  EXPECT_TRUE(groups("strict").empty());
  // Counting the rows shows that the group was deleted, not just left out of the listing.
  EXPECT_EQ(catalog.value("SELECT count(*) FROM curation_groups"), "0");
  EXPECT_EQ(groups("balanced").size(), 1U);
  // The id can return after the deletion because it is computed from the profile and the members
  // instead of being drawn at random.
  EXPECT_EQ(catalog.call("curation_groups", nlohmann::json::object())[0]["assessment"]["groupId"], first_id);

  auto broad = groups("broad");
  ASSERT_FALSE(broad.empty());
  bool far_grouped = false;
  // The broad run may arrange the shots in more than one way, so it is enough that some group
  // holds the 20 s shot.
  for (const auto& g : broad) far_grouped |= std::find(g.begin(), g.end(), far.to_string()) != g.end();
  EXPECT_TRUE(far_grouped) << nlohmann::json(broad);
}

// The two Sony shots are one second apart with identical embeddings, so by time, camera and
// similarity they would form a second group. Their equal fingerprints are the only thing that
// prevents it, which is why one listed group is expected.
TEST_F(CurationRegrouping, DecidedGroupsStayAndCopiesNeverPairVisually) {
  const Uuid a = shot(0, "Canon", 0), b = shot(5, "Canon", 0.1);
  const Uuid copy_a = shot(30, "Sony", 0), copy_b = shot(31, "Sony", 0);
  fingerprint(copy_a, 7);
  fingerprint(copy_b, 7);
  const nlohmann::json listed = catalog.call("curation_groups", nlohmann::json::object());
  ASSERT_EQ(listed.size(), 1U) << listed;
  EXPECT_EQ(listed[0]["assessment"]["recommendation"], "review");  // no quality scores: no clear keeper
  for (const auto& m : listed[0]["assessment"]["members"]) EXPECT_EQ(m["role"], "alternative");
  const std::string group_id = listed[0]["assessment"]["groupId"];
  // Keeping all members settles the group as dismissed, and a successful call answers with null.
  EXPECT_EQ(catalog.call("resolve_curation_group", {{"groupId", group_id}, {"action", "keep_all"}}), nullptr);

  // Produced again, the dismissed group is neither replaced nor deleted.
  EXPECT_TRUE(groups("balanced").empty());
  EXPECT_TRUE(groups("strict").empty());
  EXPECT_EQ(catalog.value("SELECT review_state FROM curation_groups WHERE group_id = $1", {*Uuid::parse(group_id)}),
            "dismissed");
  // The member rows are counted as well, since a regrouping run could leave the group row in place
  // and still drop or rewrite its members.
  EXPECT_EQ(catalog.value("SELECT count(*) FROM curation_group_assets WHERE group_id = $1", {*Uuid::parse(group_id)}),
            "2");
  (void)a;
  (void)b;
}

TEST_F(CurationRegrouping, ProviderChecksAndTheirOrder) {
  // These two shots would pair if regrouping ran, so the empty list expected further down shows
  // that without a provider nothing is grouped.
  shot(0, "Canon", 0);
  shot(3, "Canon", 0);
  // Strictness names are case sensitive: "Strict" is refused where "strict" is accepted.
  EXPECT_EQ(catalog.call("curation_groups", {{"strictness", "Strict"}}),
            "error: unknown related-zevir grouping strictness");
  EXPECT_EQ(provider_asked, 0);  // the strictness is checked before the local AI context is asked

  // Fingerprints alone are not enough to regroup. A provider that lacks a visual embedding profile
  // gets the same error as one that produced nothing.
  provider = std::make_shared<ProfileOnlyProvider>(std::vector<ml::ModelProfileDescriptor>{
      {fingerprint_profile, "copy_fingerprint", "1", nlohmann::json::object()}});
  EXPECT_EQ(catalog.call("curation_groups", nlohmann::json::object()),
            "error: curation provider produced no capabilities");

  catalog.local_curation = [] () -> std::expected<std::shared_ptr<ml::CurationProvider>, std::string> {
    return std::unexpected("local AI initialization task failed: no runtime");
  };
  EXPECT_EQ(catalog.call("curation_groups", nlohmann::json::object()),
            "error: local AI initialization task failed: no runtime");
  // "nope" is not a valid id, so getting the callback's error back shows that the provider is
  // asked for before the id is parsed.
  EXPECT_EQ(catalog.call("reanalyze_curation_group", {{"groupId", "nope"}}),
            "error: local AI initialization task failed: no runtime");

  // A context without a curation provider lists the stored groups as they are.
  catalog.local_curation = []() -> std::expected<std::shared_ptr<ml::CurationProvider>, std::string> {
    return std::shared_ptr<ml::CurationProvider>();
  };
  EXPECT_EQ(catalog.call("curation_groups", nlohmann::json::object()), nlohmann::json::array());
  EXPECT_EQ(catalog.call("reanalyze_curation_group", {{"groupId", "nope"}}),
            "error: local curation analysis is unavailable");
  // Having no callback at all gives the same answer as a callback that returns an empty pointer,
  // so both forms need handling.
  catalog.local_curation = nullptr;
  EXPECT_EQ(catalog.call("reanalyze_curation_group", {{"groupId", "nope"}}),
            "error: local curation analysis is unavailable");
}

// The steps build on each other: listing creates the group, the first attempt fails while b has no
// source, and the second succeeds once b has a preview.
TEST_F(CurationRegrouping, ReanalysisQueuesEveryMemberFromItsPreview) {
  const Uuid a = shot(0, "Canon", 0), b = shot(4, "Canon", 0.05);
  const nlohmann::json listed = catalog.call("curation_groups", nlohmann::json::object());
  ASSERT_EQ(listed.size(), 1U) << listed;
  const std::string group_id = listed[0]["assessment"]["groupId"];
  // The group id depends on a profile id drawn at random for each test, so the folder name does
  // not clash with that of another run.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("regroup-" + group_id);
  std::filesystem::create_directories(folder);
  auto preview = [&](const Uuid& id) {
    const std::filesystem::path file = folder / (id.to_string() + ".jpg");
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before a command reads it. The text is 13 bytes long, the length stored in the row below;
    // change both together.
    std::ofstream(file) << "preview bytes";
    catalog.sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) SELECT "
                "asset_id, 'preview', $2, 13, original_blob_hash FROM assets WHERE asset_id = $1",
                {id, file.string()});
  };
  preview(a);
  // b has neither a preview nor a reachable original: nothing is queued.
  EXPECT_EQ(catalog.call("reanalyze_curation_group", {{"groupId", group_id}}),
            "error: curation source is unavailable");
  // a already had its preview, so a count of zero shows that one member without a source holds
  // back the jobs of the others too.
  EXPECT_EQ(catalog.value("SELECT count(*) FROM jobs"), "0");
  preview(b);
  // The reply is the number of jobs queued, one for each member.
  EXPECT_EQ(catalog.call("reanalyze_curation_group", {{"groupId", group_id}}), 2);
  EXPECT_EQ(catalog.value("SELECT count(*) FROM jobs WHERE space_id = $1", {catalog.space()}), "2");
  // An id that matches no group gets the same message as a group that has already been settled.
  EXPECT_EQ(catalog.call("reanalyze_curation_group", {{"groupId", Uuid::random_v4().to_string()}}),
            "error: curation group is no longer pending");
  // With a provider present the id does get parsed, and a malformed one is reported by the parser,
  // here with its length of 4.
  EXPECT_EQ(catalog.call("reanalyze_curation_group", {{"groupId", "0123"}}), "error: invalid length: found 4");
  std::filesystem::remove_all(folder);
}

// The checks a group passes before it is stored, first failure winning.
TEST(CurationGroupChecks, RefusalsInOrder) {
  const Uuid a = Uuid::random_v4(), b = Uuid::random_v4();
  auto member = [](const Uuid& id) {
    CurationMemberRecord m;
    m.asset_id = id;
    m.role = "alternative";
    m.face_evidence_status = "not_evaluated";
    return m;
  };
  // Builds a fresh group that passes the checks, as the "valid" case proves, so a refusal in
  // another case comes from that case's change alone.
  auto good = [&] {
    CurationGroupRecord g;
    g.group_id = Uuid::random_v4();
    g.kind = "burst";
    g.recommendation = "review";
    g.merge_feasibility = "unsafe";
    g.recommended_asset_id = a;
    g.confidence = 0.5f;
    g.members = {member(a), member(b)};
    return g;
  };
  struct Case {
    std::string name;
    std::function<void(CurationGroupRecord&)> change;
    std::string message;  // empty: accepted
  };
  // Changes are chosen so that other rules still hold. Dropping the last member removes b and
  // leaves the keeper a inside, so the refusal is about the count; setting the second id to a
  // keeps the count at two, so it is about the duplicate. Member scores and the group's confidence
  // share one range and one message.
  const std::vector<Case> cases = {
      {"valid", [](CurationGroupRecord&) {}, ""},
      {"one member", [](CurationGroupRecord& g) { g.members.pop_back(); },
       "a curation group requires at least two assets"},
      {"twice", [&](CurationGroupRecord& g) { g.members[1].asset_id = a; },
       "a curation group cannot contain the same asset twice"},
      {"score above one", [](CurationGroupRecord& g) { g.members[1].sharpness_score = 1.5f; },
       "curation scores must be finite values from zero through one"},
      {"score not finite", [](CurationGroupRecord& g) { g.members[0].quality_score = std::nanf(""); },
       "curation scores must be finite values from zero through one"},
      {"eye reason without comparable faces",
       [](CurationGroupRecord& g) {
         // The reason is what calls for face evidence here: an incomplete status without any eye
         // reason is not what this case refuses.
         g.members[0].reasons = {"eyes_closed"};
         g.members[0].face_evidence_status = "incomplete";
       },
       "eye reasons require a comparable non-empty face set and an eyes-open score"},
      {"comparable with no face",
       [](CurationGroupRecord& g) {
         // No reason is set, and the group is still refused: a comparable status by itself needs
         // at least one detected face.
         g.members[0].face_evidence_status = "comparable";
         g.members[0].eyes_open_score = 0.9f;
         g.members[0].detected_face_count = 0;
       },
       "eye reasons require a comparable non-empty face set and an eyes-open score"},
      {"comparable faces", [](CurationGroupRecord& g) {
         g.members[0].reasons = {"eyes_open"};
         g.members[0].face_evidence_status = "comparable";
         g.members[0].eyes_open_score = 0.9f;
         g.members[0].detected_face_count = 2;
       }, ""},
      {"keeper outside", [](CurationGroupRecord& g) { g.recommended_asset_id = Uuid::random_v4(); },
       "the recommended asset must be a member of its curation group"},
      {"confidence", [](CurationGroupRecord& g) { g.confidence = -0.1f; },
       "curation scores must be finite values from zero through one"},
      {"merge not eligible",
       [](CurationGroupRecord& g) {
         // The feasibility matters because of the recommendation. The unchanged group is marked
         // "unsafe" and passes, since it only recommends a review.
         g.recommendation = "merge_zevir";
         g.merge_feasibility = "not_worthwhile";
       },
       "zevir merge can only be recommended for an eligible group"},
  };
  for (const Case& c : cases) {
    CurationGroupRecord g = good();
    c.change(g);
    auto checked = db::catalog::validate_curation_group(g);
    // Success is turned into an empty text, so accepted and refused cases go through the same
    // comparison.
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.message) << c.name;
  }
}

// One member's signals for the burst table: its label, overall, sharpness and
// exposure scores, face evidence, eyes-open and expression scores.
struct BurstMember {
  char label;
  // Values left out of a row, or written as {}, stay empty, which means no score and not a score
  // of zero.
  std::optional<float> overall = std::nullopt, sharpness = std::nullopt, exposure = std::nullopt;
  std::string faces = "not_evaluated";
  std::optional<float> eyes_open = std::nullopt, expression = std::nullopt;
};

// A member with no signals at all.
RegroupingCandidate unscored(const Uuid& id) {
  RegroupingCandidate c;
  c.asset_id = id;
  return c;
}

// The ends are labels, so a pair may also name e and reach outside the group.
struct BurstPair {
  char left, right;
  float similarity;
};

// Evaluating a burst and storing it: roles, ranks, reasons and confidence as
// the review page reads them back. Labels a < b < c < d follow the ids' text;
// e is an asset outside every group.
TEST_F(CurationRegrouping, BurstEvaluationTable) {
  std::vector<Uuid> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(catalog.make_asset());
  // Sorting makes the label order match the id text order, which the tie cases rely on. e is added
  // after the sort so that it keeps the last place whatever its id is.
  std::sort(ids.begin(), ids.end(), [](const Uuid& l, const Uuid& r) { return l.to_string() < r.to_string(); });
  ids.push_back(catalog.make_asset());
  auto id_of = [&](char label) { return ids[static_cast<std::size_t>(label - 'a')]; };
  const float nan = std::numeric_limits<float>::quiet_NaN();

  struct Case {
    std::string name;
    std::vector<BurstMember> members;  // in input order; the group is every member
    std::vector<BurstPair> pairs;
    std::string recommendation;
    // The member ranked first is named even when the recommendation is "review"; its role then
    // stays "alternative".
    char recommended;
    // The highest usable similarity among pairs with both ends in the group. The first case has
    // 0.7 and 0.9 inside and 0.99 to e, giving 0.9; a NaN is passed over, and with no pair left
    // the result is 0.
    float confidence;
    std::string rows;  // label:role:reasons, by rank
    // False when a score lies outside zero to one, as -0.5 does, because the checks before storing
    // refuse such a group.
    bool storable = true;
  };
  // Limits are inclusive: sharpness 0.55, exposure 0.35 and eyes-open 0.4 are flagged, while the
  // next values up, 0.5500001, 0.3500001 and 0.4000001, are not. Praise such as "sharpest" goes to
  // a keeper only, so a "review" group shows just its problem flags. With 0.7 twice, b comes
  // before c by id text, and the unscored a and d follow in the same way. An eyes-open score of
  // 0.1 gives no flag when the faces are incomplete.
  const std::vector<Case> cases = {
      {"keeper with every best, others flagged at their limits",
       {{'b', 0.5f, 0.55f, 0.35f, "comparable", 0.4f, 0.2f},
        {'c', 0.6f, 0.5500001f, 0.3500001f, "comparable", 0.4000001f, 0.1f},
        {'a', 0.95f, 0.9f, 0.8f, "comparable", 0.9f, 0.7f}},
       {{'a', 'b', 0.7f}, {'b', 'c', 0.9f}, {'a', 'e', 0.99f}},
       "keep_best", 'a', 0.9f,
       "a:recommended:sharpest,best_exposure,eyes_open,best_expression c:remove_candidate: "
       "b:remove_candidate:blur,exposure_problem,eyes_closed"},
      {"a keeper one float step below the sharpest is still the sharpest; incomplete faces give no eye reasons",
       {{'a', 0.95f, 0.9f, {}, "incomplete", 0.95f, 0.9f}, {'b', 0.5f, 0.9000001f, {}, "incomplete", 0.1f, {}}},
       {{'a', 'b', nan}, {'a', 'b', 0.6f}},
       "keep_best", 'a', 0.6f, "a:recommended:sharpest b:remove_candidate:"},
      {"too close to call: every member an alternative, flags kept",
       {{'b', 0.84f, 0.2f, 0.9f}, {'a', 0.85f, 0.9f, 0.3f, "comparable", 0.9f, 0.9f}},
       {{'a', 'e', 0.95f}},
       "review", 'a', 0.0f, "a:alternative:exposure_problem b:alternative:blur"},
      {"ties by id text, missing scores last",
       {{'d', {}, 0.9f}, {'c', 0.7f}, {'b', 0.7f}, {'a', {}}},
       {{'c', 'd', 0.8f}},
       "review", 'b', 0.8f, "b:alternative: c:alternative: a:alternative: d:alternative:"},
      {"a missing score ranks after a negative one",
       {{'a', {}}, {'b', -0.5f}, {'c', 0.2f}},
       {},
       "review", 'c', 0.0f, "c:alternative: b:alternative: a:alternative:", false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RegroupingCandidate> members;
    std::vector<Uuid> group;
    for (const BurstMember& m : c.members) {
      RegroupingCandidate candidate;
      candidate.asset_id = id_of(m.label);
      candidate.overall_score = m.overall;
      candidate.sharpness_score = m.sharpness;
      candidate.exposure_score = m.exposure;
      candidate.evidence_status = m.faces;
      candidate.eyes_open_score = m.eyes_open;
      candidate.expression_score = m.expression;
      // One face is enough to satisfy the rule that a comparable status needs a non-empty face
      // set; otherwise these groups could not be stored.
      if (m.faces != "not_evaluated") candidate.detected_face_count = 1;
      members.push_back(candidate);
      group.push_back(candidate.asset_id);
    }
    members.push_back(unscored(id_of('e')));  // a candidate outside the group is left out
    std::vector<RegroupingPair> pairs;
    for (const BurstPair& p : c.pairs) pairs.push_back({id_of(p.left), id_of(p.right), p.similarity});

    // Members are passed in input order, which differs from the expected rank order in most rows,
    // so a result that merely kept the input order would fail.
    auto evaluated = evaluate_burst_group(catalog.space(), profile, members, pairs, group);
    ASSERT_TRUE(evaluated) << evaluated.error().message();
    EXPECT_EQ(evaluated->kind, "burst");
    EXPECT_EQ(evaluated->merge_feasibility, "unsafe");
    EXPECT_EQ(evaluated->expected_reclaimable_bytes, 0U);
    EXPECT_EQ(evaluated->recommendation, c.recommendation);
    EXPECT_EQ(evaluated->recommended_asset_id, id_of(c.recommended));
    EXPECT_FLOAT_EQ(evaluated->confidence, c.confidence);
    std::string rows;
    for (std::size_t rank = 0; rank < evaluated->members.size(); ++rank) {
      const CurationMemberRecord& m = evaluated->members[rank];
      EXPECT_EQ(m.rank, rank);
      const auto label = std::find(ids.begin(), ids.end(), m.asset_id) - ids.begin();
      rows += std::string(rows.empty() ? "" : " ") + static_cast<char>('a' + label) + ":" + m.role + ":";
      for (std::size_t i = 0; i < m.reasons.size(); ++i) rows += (i ? "," : "") + m.reasons[i];
    }
    EXPECT_EQ(rows, c.rows);
    if (!c.storable) continue;

    auto pool = catalog.context().catalog;
    // The second and third cases both consist of a and b and so have the same group id. Storing
    // the later one has to replace the earlier rows, or the text read back would not match.
    ASSERT_TRUE(db::catalog::store_curation_group(*pool, catalog.space(), *evaluated));
    // WITH ORDINALITY keeps the reasons in their stored order. The coalesce is needed because
    // string_agg over no reasons yields NULL, which would make the whole entry NULL and drop that
    // member from the outer text.
    std::string stored = catalog.value(
        "SELECT string_agg(m.asset_id::text || ':' || m.role || ':' || coalesce((SELECT string_agg(r, ',' ORDER BY "
        "n) FROM jsonb_array_elements_text(m.reasons) WITH ORDINALITY AS t(r, n)), ''), ' ' ORDER BY m.rank) FROM "
        "curation_group_assets m WHERE m.group_id = $1",
        {evaluated->group_id});
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Swaps each 36-character id for its label. The loop ends because a one-letter label can
      // never contain an id.
      for (std::size_t at; (at = stored.find(ids[i].to_string())) != std::string::npos;) {
        stored.replace(at, 36, std::string(1, static_cast<char>('a' + i)));
      }
    }
    EXPECT_EQ(stored, c.rows);
  }

  // A group the ranking refuses is not evaluated.
  const std::vector<Uuid> one = {id_of('a')};
  // A single member is too few to rank, and the ranking's own error comes through unchanged.
  std::vector<RegroupingCandidate> lone = {unscored(id_of('a'))};
  auto refused = evaluate_burst_group(catalog.space(), profile, lone, {}, one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the curation policy is invalid");
}

// The id depends on the profile and the member set only: the same burst met
// again in another order keeps its id, and a stored decision stays attached.
TEST(BurstGroupId, FromProfileAndSortedMembers) {
  const Uuid profile = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  const Uuid low = *Uuid::parse("10000000-0000-4000-8000-00000000000a");
  const Uuid high = *Uuid::parse("7f000000-0000-4000-8000-00000000000b");
  const Uuid other = *Uuid::parse("20000000-0000-4000-8000-00000000000c");
  // Random on each run while the expected ids are fixed, so the space cannot be part of what is
  // hashed.
  const Uuid space = Uuid::random_v4();
  // A failed evaluation returns its message in place of an id, so a mismatch prints the cause.
  auto id_of = [&](const Uuid& under, std::vector<Uuid> group) {
    std::vector<RegroupingCandidate> members;
    for (const Uuid& id : group) members.push_back(unscored(id));
    auto evaluated = evaluate_burst_group(space, under, members, {}, group);
    return evaluated ? evaluated->group_id.to_string() : evaluated.error().message();
  };
  // SHA-256 of "<profile>\0<low>\0<high>", stamped as a version 5 UUID.
  EXPECT_EQ(id_of(profile, {high, low}), "fafd4fcc-1408-5409-ae6e-2b9e72ac4985");
  EXPECT_EQ(id_of(profile, {low, high}), "fafd4fcc-1408-5409-ae6e-2b9e72ac4985");
  EXPECT_EQ(id_of(profile, {high, low}), id_of(profile, {low, high}));
  // Adding a member gives another id, so a burst that has grown counts as a new group and does not
  // inherit a decision made on the smaller one.
  EXPECT_NE(id_of(profile, {low, high, other}), id_of(profile, {low, high}));
  EXPECT_EQ(id_of(profile, {other, low, high}), id_of(profile, {high, other, low}));
  EXPECT_NE(id_of(Uuid::random_v4(), {low, high}), id_of(profile, {low, high}));
}

TEST_F(CurationRegrouping, ReclaimableBytesMustFitTheCatalog) {
  const Uuid a = shot(0, "Canon", 0), b = shot(1, "Canon", 0);
  CurationGroupRecord g;
  g.group_id = Uuid::random_v4();
  g.model_profile_id = profile;
  g.kind = "burst";
  g.recommendation = "review";
  g.merge_feasibility = "unsafe";
  g.recommended_asset_id = a;
  g.confidence = 0.5f;
  // The values are positional and follow the record's field order, with the rank third. Both
  // members start at rank 0, so the second is moved to 1 afterwards.
  for (const Uuid& id : {a, b}) g.members.push_back({id, "alternative", 0, {}, {}, {}, {}, {}, "not_evaluated", {}});
  g.members[1].rank = 1;
  auto pool = catalog.context().catalog;
  // 2^63 is one more than the largest signed 64-bit value, so it is the smallest size that must be
  // refused. The limit itself, 2^63 - 1, is then stored under the same group id and read back in
  // full.
  g.expected_reclaimable_bytes = std::uint64_t{1} << 63;
  auto refused = db::catalog::store_curation_group(*pool, catalog.space(), g);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "curation byte size exceeds the supported database range");
  g.expected_reclaimable_bytes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(db::catalog::store_curation_group(*pool, catalog.space(), g));
  EXPECT_EQ(catalog.value("SELECT expected_reclaimable_bytes FROM curation_groups WHERE group_id = $1", {g.group_id}),
            "9223372036854775807");
}

}  // namespace
}  // namespace ambrisa::commands

// The people-suggestion rebuild through the running server, over a real
// catalog, with a small stand-in for the model layer's face grouping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "ambrisa/ml/face_profiles.hpp"
#include "command_fixture.hpp"
#include "ambrisa/commands/face_identity_grouping.hpp"

namespace corbrin {
namespace {

using namespace ambrisa::commands;

using ambrisa::platform::Uuid;
namespace catalog = ambrisa::db::catalog;

// The face detection profile. SetUp inserts its row for every test, and the face signals, face
// instances and embeddings below all refer to it.
const Uuid kFaceProfile = *Uuid::parse("8e63731c-25b2-42cd-9fb9-c623fa540191");
// The identity profile has no row until a test inserts one, because the tests need different
// manifests and one of them checks the answer while the row is absent.
const Uuid kIdentityProfile = *Uuid::parse("e844e780-8079-46b1-999d-2e3a27078a50");

// Groups faces by the axis their vector points along, keeps groups of the
// policy's minimum size, and adds an id it was never given to every cluster.
// A manifest with "approved": false is refused.
class AxisGrouping : public catalog::FaceIdentityGrouping {
 public:
  // Records the profile before judging it, so a refused profile can be read back too. A manifest
  // without the approved key counts as approved.
  std::expected<void, std::string> check_profile(const catalog::FaceIdentityProfile& profile) const override {
    std::lock_guard lock(mutex_);
    seen_profile_ = profile;
    if (nlohmann::json::parse(profile.manifest.text).value("approved", true)) return {};
    return std::unexpected(std::string("face identity profile is not approved"));
  }
  // Sorts each face into one of four buckets by its largest coordinate, then drops buckets that
  // are too small. The profile is ignored; the policy is recorded for the test to read.
  std::expected<std::vector<std::vector<std::string>>, std::string> cluster(
      const catalog::FaceIdentityProfile&, const std::vector<catalog::FaceClusteringInput>& inputs,
      const catalog::FaceClusteringPolicy& policy) const override {
    std::lock_guard lock(mutex_);
    seen_policy_ = policy;
    std::vector<std::vector<std::string>> clusters(4);
    for (const auto& input : inputs) {
      std::size_t axis = 0;
      for (std::size_t i = 0; i < input.vector.size() && i < clusters.size(); ++i) {
        // The comparison is strict, so equal coordinates go to the lowest axis. For [0,1,0,0] the
        // axis moves from 0 to 1 and stays there. Coordinates after the fourth are not looked at.
        if (input.vector[i] > input.vector[axis]) axis = i;
      }
      clusters[axis].push_back(input.face_instance_id);
    }
    std::vector<std::vector<std::string>> kept;
    for (auto& cluster : clusters) {
      // The size is checked before the foreign id is added, so that id cannot lift a small group
      // over the minimum.
      if (cluster.size() < policy.minimum_cluster_size) continue;
      // The caller has to discard this id. If it were kept, the membership counts in the grouping
      // test would not come out at three per person.
      cluster.push_back("not-a-face:0");
      kept.push_back(std::move(cluster));
    }
    return kept;
  }
  // Returns a copy taken under the lock: the policy of the latest cluster call, or a
  // value-initialised one if there was none.
  catalog::FaceClusteringPolicy policy() const {
    std::lock_guard lock(mutex_);
    return seen_policy_;
  }
  catalog::FaceIdentityProfile profile() const {
    std::lock_guard lock(mutex_);
    return seen_profile_;
  }

 private:
  // The interface's methods are const, so the lock and the recorded values must be mutable for the
  // calls to store what they saw.
  mutable std::mutex mutex_;
  mutable catalog::FaceClusteringPolicy seen_policy_{};
  mutable catalog::FaceIdentityProfile seen_profile_{};
};

// Fixture that writes assets, face signals and identity vectors straight into the catalog with SQL
// and then runs the rebuild through the server. A test that needs grouping calls use_grouping
// first; otherwise the server has none.
class CommandPeopleSuggestions : public testing::CommandTest {
 protected:
  // The base set-up comes first, since the source and the profile row are written to the catalog
  // it provides.
  void SetUp() override {
    CommandTest::SetUp();
    source_ = make_source(scratch_ / "library");
    profile_row(kFaceProfile, "face_detection", "{}");
  }

  // Without an argument the server gets a new AxisGrouping, which grouping_ also keeps so that the
  // test can read the recorded policy and profile. With an argument grouping_ is left as it was.
  void use_grouping(std::shared_ptr<const catalog::FaceIdentityGrouping> grouping = nullptr) {
    if (!grouping) grouping = grouping_ = std::make_shared<AxisGrouping>();
    // The old server is gone before state_ changes, and the new one is built from the changed
    // state.
    server_.reset();
    state_.face_identity_grouping = std::move(grouping);
    server_ = std::make_unique<testing::TestServer>(state_);
  }

  // The version is fixed to identity-v1, which the tests expect back as profileVersion.
  void profile_row(const Uuid& id, const std::string& capability, const std::string& manifest) {
    sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES ($1, "
        "$2, $3, 'identity-v1', $4::jsonb)",
        {id, space(), capability, manifest});
  }

  // An image whose face analysis is done: grid thumbnail and face signals of
  // its current original.
  Uuid analysed_image() {
    // Both rows copy the asset's present original hash, so they count as results for the current
    // file. The detected face count is 1 however many faces a test adds later.
    const Uuid asset = make_asset(source_);
    sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) SELECT "
        "asset_id, 'grid', 'grid.jpg', 10, original_blob_hash FROM assets WHERE asset_id = $1",
        {asset});
    sql("INSERT INTO asset_face_signals (asset_id, space_id, model_profile_id, source_blob_hash, "
        "detected_face_count, evidence_status) SELECT asset_id, space_id, $2, original_blob_hash, 1, 'not_evaluated' "
        "FROM assets WHERE asset_id = $1",
        {asset, kFaceProfile});
    return asset;
  }

  // A face of the asset whose identity vector points along the axis.
  void face(const Uuid& asset, int index, int axis, int dimensions = 4) {
    std::string vector = "[";
    // Builds the vector's text form: axis 1 with four dimensions gives [0,1,0,0]. Faces on one
    // axis have identical vectors, and faces on different axes are orthogonal, so the grouping is
    // never a close call.
    for (int i = 0; i < dimensions; ++i) vector += std::string(i ? "," : "") + (i == axis ? "1" : "0");
    vector += "]";
    sql("INSERT INTO asset_face_instances (asset_id, space_id, model_profile_id, source_blob_hash, face_index, "
        "bounds_left, bounds_top, bounds_right, bounds_bottom, landmark_count) SELECT asset_id, space_id, $2, "
        "original_blob_hash, $3, 0.1, 0.1, 0.5, 0.5, 5 FROM assets WHERE asset_id = $1",
        {asset, kFaceProfile, static_cast<std::int16_t>(index)});
    // The embedding names the same asset, face profile and index as the instance row above. The
    // two repeated letters only fill the 64-character hash columns.
    sql("INSERT INTO face_identity_embeddings (asset_id, space_id, face_profile_id, face_index, identity_profile_id, "
        "source_blob_hash, aligned_input_sha256, embedding, vector_payload_sha256, origin_device_id, seed_role) "
        "SELECT asset_id, space_id, $2, $3, $4, original_blob_hash, repeat('a', 64), $5::vector, repeat('b', 64), "
        "'test-device', 'core' FROM assets WHERE asset_id = $1",
        {asset, kFaceProfile, static_cast<std::int16_t>(index), kIdentityProfile, vector});
  }

  nlohmann::json rebuild(const nlohmann::json& input = nlohmann::json::object()) {
    return call("rebuild_people_suggestions", input);
  }

  // Checks the status and error code itself and returns the message, so each caller compares only
  // the wording.
  std::string refusal(const nlohmann::json& input) {
    const auto response = post("rebuild_people_suggestions", input.dump());
    EXPECT_EQ(response.status, 400) << response.body;
    const auto body = nlohmann::json::parse(response.body, nullptr, false);
    EXPECT_EQ(body["error"]["code"], "invalid_request");
    return body["error"]["message"].get<std::string>();
  }

  Uuid source_;
  std::shared_ptr<AxisGrouping> grouping_;
};

TEST_F(CommandPeopleSuggestions, NotEnoughFacesAndMethods) {
  // The whole answer when there is no identity profile: the id and version are null and the counts
  // are zero, but the keys are all present.
  const nlohmann::json empty = {{"status", "not_enough_faces"},
                                {"method", "ambrisa"},
                                {"identityProfileId", nullptr},
                                {"profileVersion", nullptr},
                                {"clusters", 0},
                                {"suggestedMembershipsInserted", 0},
                                {"suggestedMembershipsUpdated", 0},
                                {"suggestedMembershipsRemoved", 0},
                                {"manualConflictsSkipped", 0}};
  // A method of another type, or null, counts as no method.
  for (const nlohmann::json& input :
       {nlohmann::json::object(), nlohmann::json{{"method", 5}}, nlohmann::json{{"method", nullptr}},
        nlohmann::json{{"method", true}}, nlohmann::json{{"method", "tev"}}, nlohmann::json::array()}) {
    // The duration differs from run to run, so only its type is checked before it is removed for
    // the exact comparison.
    auto answer = rebuild(input);
    EXPECT_TRUE(answer["durationMs"].is_number_unsigned()) << input.dump();
    answer.erase("durationMs");
    EXPECT_EQ(answer, empty) << input.dump();
  }
  // The method is matched exactly: lower-case tev passes in the loop above, but a capital letter
  // or a leading space is refused. This happens even though no identity profile exists yet.
  EXPECT_EQ(refusal({{"method", "Tev"}}), "Ambrisa supports one People grouping method: ambrisa");
  EXPECT_EQ(refusal({{"method", " ambrisa"}}), "Ambrisa supports one People grouping method: ambrisa");

  profile_row(kIdentityProfile, "face_identity_embedding", "{}");
  face(analysed_image(), 0, 0);
  // With the profile row present the answer names it, but a single face is still too few to group.
  const auto one = rebuild();
  EXPECT_EQ(one["status"], "not_enough_faces");
  EXPECT_EQ(one["identityProfileId"], kIdentityProfile.to_string());
  EXPECT_EQ(one["profileVersion"], "identity-v1");
  // Two faces need the grouping, which this server does not have.
  face(analysed_image(), 0, 0);
  // The empty braces make a null JSON value, so the request body is null, which works like a
  // request without a method.
  EXPECT_EQ(refusal({}), "face identity grouping is not available");
}

TEST_F(CommandPeopleSuggestions, WaitsUntilFaceAnalysisIsComplete) {
  use_grouping();
  profile_row(kIdentityProfile, "face_identity_embedding", "{}");
  // make_asset is used instead of analysed_image, so the images start with neither thumbnail nor
  // signals and each condition can be added in turn.
  const Uuid first = make_asset(source_), second = make_asset(source_);
  face(first, 0, 0);
  face(second, 0, 0);
  // No eligible image at all (no grid thumbnails yet).
  EXPECT_EQ(rebuild()["status"], "warming_up");
  sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) SELECT asset_id, "
      "'grid', 'g.jpg', 1, original_blob_hash FROM assets WHERE asset_id IN ($1, $2)",
      {first, second});
  // Both images now have a grid thumbnail, but only the first gets signals, so one unfinished
  // image is enough to keep the rebuild waiting.
  sql("INSERT INTO asset_face_signals (asset_id, space_id, model_profile_id, source_blob_hash, detected_face_count, "
      "evidence_status) SELECT asset_id, space_id, $2, original_blob_hash, 1, 'not_evaluated' FROM assets WHERE "
      "asset_id = $1",
      {first, kFaceProfile});
  // One eligible image without face signals.
  const auto waiting = rebuild();
  EXPECT_EQ(waiting["status"], "warming_up");
  // A waiting answer already names the identity profile, although nothing has been grouped.
  EXPECT_EQ(waiting["identityProfileId"], kIdentityProfile.to_string());
  EXPECT_EQ(waiting["clusters"], 0);
  sql("INSERT INTO asset_face_signals (asset_id, space_id, model_profile_id, source_blob_hash, detected_face_count, "
      "evidence_status) SELECT asset_id, space_id, $2, original_blob_hash, 1, 'not_evaluated' FROM assets WHERE "
      "asset_id = $1",
      {second, kFaceProfile});
  // Checks only that the wait is over; whether two faces make a group depends on the policy's
  // minimum size, which is not the subject here.
  EXPECT_NE(rebuild()["status"], "warming_up");
  // A queued analysis of the identity profile.
  sql("INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ($1, $2, 'analyze_curation_asset', "
      "'k', jsonb_build_object('analysisProfiles', jsonb_build_array($3::text)))",
      {Uuid::random_v4(), space(), kIdentityProfile.to_string()});
  // All signals are present, so the queued job naming the identity profile is what brings the wait
  // back.
  EXPECT_EQ(rebuild()["status"], "warming_up");
}

// Seven visible faces should give two people: a, b and c on axis 0, and b, c and d on axis 1. The
// lone face of a on axis 2 is dropped.
TEST_F(CommandPeopleSuggestions, GroupsFacesIntoSuggestedPeople) {
  use_grouping();
  profile_row(kIdentityProfile, "face_identity_embedding", R"({"provider": "test"})");
  // Three faces along axis 0, three along axis 1, one alone on axis 2.
  const Uuid a = analysed_image(), b = analysed_image(), c = analysed_image(), d = analysed_image();
  face(a, 0, 0);
  face(b, 0, 0);
  face(c, 0, 0);
  face(b, 1, 1);
  face(c, 1, 1);
  face(d, 0, 1);
  face(a, 1, 2);
  // Not loaded: faces of archived or trashed assets, of assets whose only file
  // is missing, and faces hidden from grouping.
  const Uuid archived = analysed_image(), trashed = analysed_image(), hidden = analysed_image();
  sql("UPDATE assets SET is_archived = true WHERE asset_id = $1", {archived});
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {trashed});
  // This asset has no thumbnail or signals, yet the rebuild below is ready, so a missing file does
  // not hold it back.
  const Uuid missing = make_asset(source_, {.file_state = "missing"});
  // All four point along axis 0, so any that was loaded by mistake would join the first group and
  // raise the count of 6.
  for (const Uuid& asset : {archived, trashed, hidden, missing}) face(asset, 0, 0);
  // Has to follow the loop above, which creates the embedding row this update hides.
  sql("UPDATE face_identity_embeddings SET is_visible = false WHERE asset_id = $1", {hidden});

  ::unsetenv("AMBRISA_FACE_TEV_SIMILARITY");
  ::setenv("AMBRISA_FACE_TEV_BORDER_SIMILARITY", "0.5", 1);
  const auto ready = rebuild({{"method", "ambrisa"}});
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["method"], "ambrisa");
  EXPECT_EQ(ready["profileVersion"], "identity-v1");
  EXPECT_EQ(ready["clusters"], 2);
  // Two groups of three faces. Neither the lone face nor the id the grouping adds to each group
  // becomes a membership.
  EXPECT_EQ(ready["suggestedMembershipsInserted"], 6);
  EXPECT_EQ(ready["suggestedMembershipsRemoved"], 0);
  // The default, as the variable was unset just before the rebuild.
  EXPECT_EQ(grouping_->policy().similarity_threshold, 0.58F);
  // The variable was set after the server had started, so its value is read at the rebuild and not
  // at start-up.
  EXPECT_EQ(grouping_->policy().border_similarity, 0.5F);
  EXPECT_EQ(grouping_->policy().similarity_ceiling, 0.7F);
  EXPECT_EQ(grouping_->profile().capability, "face_identity_embedding");
  EXPECT_EQ(grouping_->profile().face_profile_id, kFaceProfile);
  // The cast keeps the comparison in single precision, where 0.9 differs from the double 0.9.
  // bool_and gives null for no rows, which the check below reads as false.
  auto rows =
      sql("SELECT count(*) AS n, count(DISTINCT person_id) AS people, bool_and(confidence = 0.9::real AND state = "
          "'suggested' AND source = 'model') AS suggested FROM person_memberships WHERE space_id = $1",
          {space()});
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].get<std::int64_t>("n").value_or(0), 6);
  EXPECT_EQ(rows[0].get<std::int64_t>("people").value_or(0), 2);
  EXPECT_TRUE(rows[0].get<bool>("suggested").value_or(false));
  // The same faces again keep the same people.
  const auto again = rebuild();
  // A second run finds the same two groups and neither adds nor removes memberships, so repeating
  // the rebuild is harmless to existing suggestions.
  EXPECT_EQ(again["clusters"], 2);
  EXPECT_EQ(again["suggestedMembershipsInserted"], 0);
  EXPECT_EQ(again["suggestedMembershipsRemoved"], 0);

  ::setenv("AMBRISA_FACE_TEV_SIMILARITY", "0.6 ", 1);
  // The trailing space makes the number invalid, as the value is not trimmed.
  EXPECT_EQ(refusal({}), "AMBRISA_FACE_TEV_SIMILARITY is invalid: invalid float literal");
  ::unsetenv("AMBRISA_FACE_TEV_SIMILARITY");
  ::setenv("AMBRISA_FACE_TEV_BORDER_SIMILARITY", "", 1);
  // A variable that is set but empty is an error; only an unset one falls back to the default.
  EXPECT_EQ(refusal({}), "AMBRISA_FACE_TEV_BORDER_SIMILARITY is invalid: invalid float literal");
  ::unsetenv("AMBRISA_FACE_TEV_BORDER_SIMILARITY");
  // The model layer's refusal of the profile is the answer's message.
  sql("UPDATE model_profiles SET manifest = '{\"approved\": false}' WHERE model_profile_id = $1", {kIdentityProfile});
  // Both variables are unset by now, so the refusal can only come from the profile check, which
  // reads the approved flag from the stored manifest.
  EXPECT_EQ(refusal({}), "face identity profile is not approved");
}

TEST_F(CommandPeopleSuggestions, TheModelLayerChecksAndGroupsTheFaces) {
  // Uses the real grouping in place of AxisGrouping, so grouping_ stays null in this test.
  use_grouping(make_face_identity_grouping());
  const auto approved = ambrisa::ml::face_identity_profile(ambrisa::ml::buffalo_model_pins());
  // Inserted directly because profile_row always writes identity-v1, while this row needs the
  // version and manifest of the approved profile.
  sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES ($1, $2, "
      "'face_identity_embedding', $3, $4::jsonb)",
      {kIdentityProfile, space(), approved.profile_version, approved.manifest.dump()});
  // Three photos, each showing the same two people.
  for (int photo = 0; photo < 3; ++photo) {
    const Uuid asset = analysed_image();
    // Index 0 is always on axis 0 and index 1 always on axis 7, so the face index tells the two
    // people apart in the query below.
    face(asset, 0, 0, 512);
    face(asset, 1, 7, 512);
  }
  // An image whose face analysis has not run yet holds the rebuild back.
  const Uuid late = make_asset(source_);
  sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) SELECT asset_id, "
      "'grid', 'g.jpg', 1, original_blob_hash FROM assets WHERE asset_id = $1",
      {late});
  // Six groupable faces are already stored, so the late image alone causes the wait.
  const auto waiting = rebuild();
  EXPECT_EQ(waiting["status"], "warming_up");
  EXPECT_EQ(waiting["profileVersion"], approved.profile_version);
  // The count is 0: an image without faces is still analysed once its signals row exists.
  sql("INSERT INTO asset_face_signals (asset_id, space_id, model_profile_id, source_blob_hash, detected_face_count, "
      "evidence_status) SELECT asset_id, space_id, $2, original_blob_hash, 0, 'not_evaluated' FROM assets WHERE "
      "asset_id = $1",
      {late, kFaceProfile});
  const auto ready = rebuild();
  EXPECT_EQ(ready["status"], "ready") << ready.dump();
  EXPECT_EQ(ready["clusters"], 2);
  // Two people in three photos each, so 2 x 3 = 6 memberships.
  EXPECT_EQ(ready["suggestedMembershipsInserted"], 6);
  // Counts only people who cover all three photos with a single face index. A person mixing both
  // faces would have two indexes, and a split one fewer photos, so neither would be counted.
  auto rows =
      sql("SELECT count(*) AS n FROM (SELECT person_id FROM person_memberships WHERE space_id = $1 GROUP BY person_id "
          "HAVING count(DISTINCT asset_id) = 3 AND count(DISTINCT face_index) = 1) people",
          {space()});
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].get<std::int64_t>("n").value_or(0), 2);
  // A threshold above the clustering's supported range is the model layer's refusal.
  ::setenv("AMBRISA_FACE_TEV_SIMILARITY", "0.75", 1);
  // 0.75 is a valid number and passes the parsing that refused the earlier values; the range is
  // checked later, by the grouping.
  EXPECT_EQ(refusal({}), "face identity input is invalid: Tev face clustering policy is outside its supported range");
  ::unsetenv("AMBRISA_FACE_TEV_SIMILARITY");
  // Changes one field in a copy of the approved manifest, so the refusal below comes down to that
  // field.
  auto tampered = approved.manifest;
  tampered["dimensions"] = 128;
  sql("UPDATE model_profiles SET manifest = $2::jsonb WHERE model_profile_id = $1",
      {kIdentityProfile, tampered.dump()});
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(refusal({}).rfind("face identity profile is invalid: ", 0), 0U);
}

}  // namespace
}  // namespace corbrin

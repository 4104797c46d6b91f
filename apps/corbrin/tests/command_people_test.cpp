// The people list over a real catalog: which people are listed, their face
// counts, featured crops and the avatar chosen among their faces.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

// Seeds people, faces and memberships directly in the tables and reads them back as the JSON of
// the "people" command. SetUp inserts the face_detection profile whose id is kept in profile_,
// since both inserts in face() refer to it. A person and an asset must exist before face() can tie
// them together. The test then compares the default list with the one that includes inactive
// people.
class CommandPeople : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES ($1, "
        "$2, 'face_detection', 'v1', '{}')",
        {profile_, space()});
  }
  // The updated time is a parameter because the expected list order follows it, newest first: Ann
  // of March comes before the unnamed person of February.
  Uuid person(const std::string& name, const std::string& state = "active", const std::string& updated = "2024-01-01") {
    const Uuid id = Uuid::random_v4();
    sql("INSERT INTO people (person_id, space_id, display_name, state, authority_revision, updated_at) VALUES ($1, $2, "
        "$3, $4, 1, $5::timestamptz)",
        {id, space(), name, state, updated});
    return id;
  }
  // A face of the asset with the given box size and landmark count, and the person's membership of it.
  void face(const Uuid& who, const Uuid& asset, int index, double size, int landmarks, const std::string& state = "confirmed",
            const std::string& updated = "2024-01-01") {
    // The blob hash is copied from the asset's row, so an unknown asset would insert no face at
    // all. The box is a square starting at 0.1, so size 0.2 ends at 0.3 and covers 0.04.
    sql("INSERT INTO asset_face_instances (asset_id, space_id, model_profile_id, source_blob_hash, face_index, "
        "bounds_left, bounds_top, bounds_right, bounds_bottom, landmark_count) SELECT $1, $2, $3, original_blob_hash, "
        "$4::smallint, 0.1, 0.1, 0.1 + $5::real, 0.1 + $5::real, $6 FROM assets WHERE asset_id = $1",
        {asset, space(), profile_, static_cast<std::int32_t>(index), size, static_cast<std::int32_t>(landmarks)});
    // The membership names its face by asset, profile and index, the same three values as the
    // insert above.
    sql("INSERT INTO person_memberships (person_id, space_id, asset_id, face_profile_id, face_index, state, source, "
        "updated_at) VALUES ($1, $2, $3, $4, $5::smallint, $6, 'manual', $7::timestamptz)",
        {who, space(), asset, profile_, static_cast<std::int32_t>(index), state, updated});
  }
  Uuid profile_ = Uuid::random_v4();
};

TEST_F(CommandPeople, ListsVisiblePeopleWithAvatarsAndCrops) {
  EXPECT_EQ(call("people", nlohmann::json::object()), nlohmann::json::array());
  const Uuid source = make_source(scratch_);
  const Uuid a = make_asset(source), b = make_asset(source);
  const Uuid ann = person("Ann", "active", "2024-03-01");
  const Uuid unnamed_gone = person("Unnamed person");
  const Uuid unnamed_seen = person("Unnamed person", "active", "2024-02-01");
  const Uuid deleted = person("Old", "deleted");
  // Equal areas: more landmarks win, then the newer membership.
  face(ann, a, 0, 0.2, 5, "confirmed", "2024-01-01");
  // Ties with face 0 of asset a on area and on its 5 landmarks, so the later membership date makes
  // this one the avatar.
  face(ann, b, 0, 0.2, 5, "confirmed", "2024-01-02");
  face(ann, a, 1, 0.2, 3);
  // The largest of Ann's boxes, 0.25 in area, but removed: it must neither become the avatar nor
  // raise the face count.
  face(ann, b, 1, 0.5, 1, "removed");
  face(unnamed_seen, a, 2, 0.1, 1, "suggested");
  face(unnamed_gone, b, 2, 0.9, 9, "removed");
  // Features face 1 of asset a, which loses the avatar choice with 3 landmarks, so the two answers
  // can be told apart.
  sql("UPDATE people SET featured_asset_id = $1, featured_face_profile_id = $2, featured_face_index = 1 WHERE "
      "person_id = $3",
      {a, profile_, ann});

  const auto people = call("people", nlohmann::json::object());
  ASSERT_EQ(people.size(), 2U) << people.dump();
  EXPECT_EQ(people[0]["personId"], ann.to_string());
  // Faces 0 and 1 of a and face 0 of b count; the removed one does not.
  EXPECT_EQ(people[0]["faceCount"], 3);
  EXPECT_EQ(people[0]["avatarFace"]["assetId"], b.to_string());
  EXPECT_EQ(people[0]["avatarFace"]["faceIndex"], 0);
  EXPECT_EQ(people[0]["featuredFace"]["faceIndex"], 1);
  // The size passes through a 32-bit float, so 0.1 + 0.2 is compared with a tolerance.
  EXPECT_NEAR(people[0]["featuredFaceCrop"]["right"].get<double>(), 0.3, 1e-6);
  EXPECT_TRUE(people[0]["featuredFaceCrop"]["pixelWidth"].is_null());
  EXPECT_TRUE(people[0]["mergedIntoPersonId"].is_null());
  EXPECT_EQ(people[1]["personId"], unnamed_seen.to_string());
  EXPECT_TRUE(people[1]["featuredFace"].is_null());
  EXPECT_TRUE(people[1]["featuredFaceCrop"].is_null());

  // Adds the deleted person but still leaves out the unnamed one whose single face was removed,
  // hence 3 of the 4 rows.
  const auto all = call("people", {{"includeInactive", true}});
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[2]["personId"], deleted.to_string());
  EXPECT_EQ(all[2]["state"], "deleted");
  EXPECT_TRUE(all[2]["avatarFace"].is_null());
  ::testing::internal::CaptureStderr();
  // A string is not taken for a boolean. Stderr is captured around the call to keep the refusal
  // out of the test output.
  EXPECT_EQ(post("people", R"({"includeInactive": "yes"})").status, 400);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace corbrin

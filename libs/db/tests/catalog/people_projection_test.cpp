/*
 * Builds groups of faces, runs them through rebuild_people_projection against a real database, and
 * reads the people and person_memberships tables back to see what was written. The fixture sets up
 * one space with four assets of two faces each, and the tests name those faces by asset and face
 * position. The person a group should land on is not looked up: it is recomputed with
 * derive_model_person_id from the smallest face key in the group. Several tests project more than
 * once, because what a later run does to rows left by an earlier one is much of what is checked.
 */
#include "ambrisa/db/catalog/people_projection.hpp"
#include "catalog_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

namespace ambrisa::db::catalog {
namespace {

using namespace std::chrono_literals;
using testing::CatalogTest;

class PeopleProjectionTest : public CatalogTest {
 protected:
  // Two model profiles play different parts here: face_profile is part of a face's key, while
  // identity is the profile the groupings belong to and goes into derived person ids. Swapping
  // them would change every expected id.
  void SetUp() override {
    space = make_space();
    source = make_source(space, "/photos");
    face_profile = make_model_profile(space, "face_detection");
    identity = make_model_profile(space, "face_identity");
    for (int i = 0; i < 4; ++i) {
      assets.push_back(make_asset(space, source));
      make_face(space, assets.back(), face_profile, 0);
      make_face(space, assets.back(), face_profile, 1);
    }
    // Face keys order by asset first: keep the assets in that order.
    std::sort(assets.begin(), assets.end());
  }

  // The face number is narrowed to 16 unsigned bits, so a test can pass 32768 to reach the range
  // check in the code under test. The asset position is not checked and must be 0 to 3. The
  // default confidence lies inside the accepted range of 0 to 1.
  PeopleProjectionMember member(int asset, int face, float confidence = 0.8F) {
    return {confidence, assets[static_cast<std::size_t>(asset)], face_profile, static_cast<std::uint16_t>(face)};
  }
  PeopleProjectionGroup group(std::vector<PeopleProjectionMember> members) { return {identity, std::move(members)}; }

  // The groups passed here stand for the complete wanted state. A face that an earlier call
  // suggested and this call leaves out is removed, so each test must repeat the groups it wants to
  // keep.
  std::expected<PeopleProjectionSummary, DbError> project(const std::vector<PeopleProjectionGroup>& groups) {
    return rebuild_people_projection(pool(), space, identity, groups);
  }
  // Joins state and source so that one comparison checks both, as in "suggested/model". The result
  // is "none" unless exactly one row matches. The face profile is not part of the filter, which is
  // enough while all faces come from a single profile.
  std::string membership_state(const Uuid& person, int asset, int face) {
    auto rows = sql("SELECT state || '/' || source AS s FROM person_memberships WHERE person_id = $1 AND asset_id = $2 "
                    "AND face_index = $3",
                    {person, assets[static_cast<std::size_t>(asset)], static_cast<std::int16_t>(face)});
    return rows.size() == 1 ? rows[0].get<std::string>("s").value_or("?") : "none";
  }
  std::string person_state(const Uuid& person) {
    auto rows = sql("SELECT state || '/' || display_name AS s FROM people WHERE person_id = $1", {person});
    return rows.size() == 1 ? rows[0].get<std::string>("s").value_or("?") : "none";
  }

  Uuid space, source, face_profile, identity;
  std::vector<Uuid> assets;
};

// Recomputes the id in SQL, independently of the C++ code. Ids must stay stable between runs,
// since a rebuild finds the person of an earlier run by deriving the same id again.
TEST(DeriveModelPersonId, MatchesTheDigestLayoutComputedByTheDatabase) {
  testsupport::MigratedDatabase db;
  auto conn = db.pool().acquire();
  ASSERT_TRUE(conn);
  // 258 is 0x0102, so its two bytes differ and a swapped byte order would give another digest.
  // 32767 is the largest index that fits a signed 16-bit column.
  for (std::uint16_t face_index : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{258}, std::uint16_t{32767}}) {
    Uuid space = Uuid::random_v4(), profile = Uuid::random_v4(), asset = Uuid::random_v4(), faces = Uuid::random_v4();
    // The hashed bytes are the label, one zero byte, the four uuids, and the index with its low
    // byte first: 258 becomes 02 01. The first 16 bytes of the digest are kept, then byte 6 gets
    // version 5 and byte 8 the standard variant bits. For example, a byte 6 of 0xAB becomes (11 |
    // 80) = 91, or 0x5B.
    auto row = (*conn)->query_one(
        "WITH d AS (SELECT substring(sha256(convert_to('ambrisa:model-person:v1', 'UTF8') || decode('00', 'hex') || "
        "uuid_send($1) || uuid_send($2) || uuid_send($3) || uuid_send($4) || set_byte(set_byte(decode('0000', "
        "'hex'), 0, $5 & 255), 1, $5 >> 8)) FROM 1 FOR 16) AS b) SELECT encode(set_byte(set_byte(b, 6, "
        "(get_byte(b, 6) & 15) | 80), 8, (get_byte(b, 8) & 63) | 128), 'hex')::uuid AS id FROM d",
        {space, profile, asset, faces, static_cast<std::int32_t>(face_index)});
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(derive_model_person_id(space, profile, asset, faces, face_index), row->get<Uuid>("id").value());
  }
}

TEST_F(PeopleProjectionTest, GroupsBecomePeopleAndARerunChangesNothing) {
  // The first group lists its larger face first on purpose: the person id must not depend on the
  // order of the members.
  const std::vector<PeopleProjectionGroup> groups{group({member(1, 0), member(0, 0)}), group({member(2, 1)})};
  auto first = project(groups);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->clusters, 2U);
  EXPECT_EQ(first->suggested_memberships_inserted, 3U);
  EXPECT_EQ(first->suggested_memberships_updated, 0U);
  EXPECT_EQ(first->suggested_memberships_assigned, 3U);
  const Uuid lowest = std::min(assets[0], assets[1]);
  const Uuid ada = derive_model_person_id(space, identity, lowest, face_profile, 0);
  EXPECT_EQ(person_state(ada), "active/Unnamed person");
  EXPECT_EQ(membership_state(ada, 0, 0), "suggested/model");
  EXPECT_EQ(membership_state(ada, 1, 0), "suggested/model");
  // The new people carry revision 1 although the space's authority revision is 0, as the last
  // check of this test shows. With a revision of 7, the waiting-writer test below sees 7 stamped
  // instead.
  EXPECT_EQ(count("SELECT count(*) FROM people WHERE space_id = $1 AND authority_revision = 1", {space}), 2);

  auto second = project(groups);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->suggested_memberships_inserted, 0U);
  // Rows that already hold the right values still count as updated, so 3 here does not mean that
  // anything changed. The row counts below show that no person or membership was duplicated.
  EXPECT_EQ(second->suggested_memberships_updated, 3U);
  EXPECT_EQ(second->suggested_memberships_removed, 0U);
  EXPECT_EQ(count("SELECT count(*) FROM people WHERE space_id = $1", {space}), 2);
  EXPECT_EQ(count("SELECT count(*) FROM person_memberships WHERE space_id = $1", {space}), 3);
  // A projection does not advance the authority revision; that number moves with corrections, so a
  // rebuild does not make a pending correction stale.
  EXPECT_EQ(count("SELECT revision AS count FROM people_authorities WHERE space_id = $1", {space}), 0);
}

TEST_F(PeopleProjectionTest, UserDecisionsSurviveAndAreCountedAsSkipped) {
  // A named person with a manual member, a face the user removed, and a featured face.
  Uuid named = Uuid::random_v4();
  // The featured face, index 1 of asset 3, gets no membership row. It is protected only by being
  // featured, which is the third kind of user decision tested here.
  sql("INSERT INTO people (person_id, space_id, display_name, authority_revision, featured_asset_id, "
      "featured_face_profile_id, featured_face_index) VALUES ($1, $2, 'Grace', 1, $3, $4, 1)",
      {named, space, assets[3], face_profile});
  sql("INSERT INTO person_memberships (person_id, space_id, asset_id, face_profile_id, face_index, state, source) "
      "VALUES ($1, $2, $3, $4, 0, 'confirmed', 'manual'), ($1, $2, $5, $4, 0, 'removed', 'manual')",
      {named, space, assets[0], face_profile, assets[1]});
  auto summary = project({group({member(0, 0), member(1, 0), member(2, 0), member(3, 1)})});
  ASSERT_TRUE(summary) << summary.error().message();
  // Of the four grouped faces, asset 0 has a manual confirmation, asset 1 a manual removal and
  // asset 3 a featured face, which makes three skipped. Only the face of asset 2 is free, which
  // gives the single insert.
  EXPECT_EQ(summary->manual_conflicts_skipped, 3U);
  EXPECT_EQ(summary->suggested_memberships_inserted, 1U);
  EXPECT_EQ(membership_state(named, 0, 0), "confirmed/manual");
  EXPECT_EQ(membership_state(named, 1, 0), "removed/manual");
  EXPECT_EQ(person_state(named), "active/Grace");
  // A face the user removed is not offered again under any person, not even the new one derived
  // for this group.
  EXPECT_EQ(count("SELECT count(*) FROM person_memberships WHERE asset_id = $1 AND source = 'model'", {assets[1]}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM person_memberships WHERE asset_id = $1 AND face_index = 1", {assets[3]}), 0);
}

TEST_F(PeopleProjectionTest, UngroupedFacesAndOtherProfilesAreRemovedAndEmptiedPeopleDeleted) {
  auto first = project({group({member(0, 0), member(1, 0)}), group({member(2, 0)})});
  ASSERT_TRUE(first) << first.error().message();
  // A group of one face derives its id from that face, so the person can be named here without a
  // query.
  const Uuid lonely = derive_model_person_id(space, identity, assets[2], face_profile, 0);
  // Another identity profile's suggestion for a face of asset 3.
  Uuid other_identity = make_model_profile(space, "face_identity_v2");
  Uuid other_person = Uuid::random_v4();
  sql("INSERT INTO people (person_id, space_id, display_name, authority_revision) VALUES ($1, $2, 'Unnamed person', 1)",
      {other_person, space});
  sql("INSERT INTO person_memberships (person_id, space_id, asset_id, face_profile_id, face_index, state, source, "
      "identity_profile_id, confidence) VALUES ($1, $2, $3, $4, 1, 'suggested', 'model', $5, 0.5)",
      {other_person, space, assets[3], face_profile, other_identity});

  auto second = project({group({member(0, 0), member(1, 0)})});
  ASSERT_TRUE(second) << second.error().message();
  // One removal is the face of asset 2, which is no longer grouped. The other is the suggestion
  // made under other_identity: a rebuild for one identity profile also clears model suggestions
  // left by another.
  EXPECT_EQ(second->suggested_memberships_removed, 2U);
  // Removal keeps the row and changes its state, which is what lets the third projection revive
  // it. The person is likewise marked deleted, not erased.
  EXPECT_EQ(membership_state(lonely, 2, 0), "removed/model");
  EXPECT_EQ(person_state(lonely), "deleted/Unnamed person");
  EXPECT_EQ(person_state(other_person), "deleted/Unnamed person");

  // Grouped again, the deleted unnamed person comes back with its removed row revived.
  auto third = project({group({member(2, 0)})});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(person_state(lonely), "active/Unnamed person");
  EXPECT_EQ(membership_state(lonely, 2, 0), "suggested/model");
  // The third run leaves out the faces of assets 0 and 1, so their two suggestions go.
  EXPECT_EQ(third->suggested_memberships_removed, 2U);

  // An empty list of groups is valid and withdraws all model suggestions, unlike a group without
  // members, which is refused.
  auto empty = project({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->clusters, 0U);
  EXPECT_EQ(count("SELECT count(*) FROM person_memberships WHERE space_id = $1 AND state <> 'removed'", {space}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM people WHERE space_id = $1 AND state = 'active'", {space}), 0);
}

TEST_F(PeopleProjectionTest, ASmallerFirstFaceMovesTheGroupToANewPerson) {
  ASSERT_TRUE(project({group({member(0, 1)})}));
  // With only face 1 in the group, face 1 is the smallest key and fixes the id. Adding face 0 to
  // the group makes a smaller key available, so the same cluster derives a different person.
  const Uuid before = derive_model_person_id(space, identity, assets[0], face_profile, 1);
  auto moved = project({group({member(0, 1), member(0, 0)})});
  ASSERT_TRUE(moved) << moved.error().message();
  const Uuid after = derive_model_person_id(space, identity, assets[0], face_profile, 0);
  // The row of face 1 is updated to point at the new person, and only face 0 needs a new row. That
  // is why the old person has no row for face 1 at all, not even a removed one, and is deleted as
  // empty.
  EXPECT_EQ(moved->suggested_memberships_updated, 1U);
  EXPECT_EQ(moved->suggested_memberships_inserted, 1U);
  EXPECT_EQ(membership_state(after, 0, 1), "suggested/model");
  EXPECT_EQ(membership_state(before, 0, 1), "none");
  EXPECT_EQ(person_state(before), "deleted/Unnamed person");
}

TEST_F(PeopleProjectionTest, ANamedOrMergedPersonKeepsItselfAndStillGetsItsGroupsFaces) {
  ASSERT_TRUE(project({group({member(0, 0)}), group({member(1, 0)})}));
  const Uuid named = derive_model_person_id(space, identity, assets[0], face_profile, 0);
  const Uuid merged = derive_model_person_id(space, identity, assets[1], face_profile, 0);
  sql("UPDATE people SET display_name = 'Ada' WHERE person_id = $1", {named});
  sql("UPDATE people SET state = 'merged', merged_into_person_id = $2 WHERE person_id = $1", {merged, named});
  // Each group keeps its smallest face and gains a larger one, so both derive the same person ids
  // as before. The rebuild must then add to those people without resetting the name or the merged
  // state.
  auto summary = project({group({member(0, 0), member(2, 0)}), group({member(1, 0), member(3, 0)})});
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(person_state(named), "active/Ada");
  EXPECT_EQ(person_state(merged), "merged/Unnamed person");
  EXPECT_EQ(membership_state(named, 2, 0), "suggested/model");
  EXPECT_EQ(membership_state(merged, 3, 0), "suggested/model");
}

TEST_F(PeopleProjectionTest, InvalidInputWritesNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // In order: a group of another identity profile, an empty group, a confidence that is NaN,
  // infinite, negative or just above 1, a face repeated within a group and across groups, and a
  // face index past 32767. The last two put a valid group first, so writing before the whole input
  // is checked would leave rows behind for the counts below.
  std::vector<std::vector<PeopleProjectionGroup>> cases{
      {PeopleProjectionGroup{Uuid::random_v4(), {member(0, 0)}}},
      {group({})},
      {group({member(0, 0, nan)})},
      {group({member(0, 0, inf)})},
      {group({member(0, 0, -0.01F)})},
      {group({member(0, 0, std::nextafter(1.0F, 2.0F))})},
      {group({member(0, 0), member(0, 0)})},
      {group({member(0, 0)}), group({member(1, 0), member(0, 0)})},
      {group({member(1, 0)}), group({member(0, 32768)})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto result = project(cases[i]);
    ASSERT_FALSE(result) << "case " << i;
    EXPECT_EQ(result.error().message(), "Person correction id, key, revision, name, or member set is invalid");
  }
  EXPECT_EQ(count("SELECT count(*) FROM people"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM person_memberships"), 0);
  // The upper bound is inclusive: 1.0 passes, while the next float above it was refused.
  auto exact_one = project({group({member(0, 0, 1.0F)})});
  EXPECT_TRUE(exact_one) << exact_one.error().message();
}

TEST_F(PeopleProjectionTest, WaitsForAWriterHoldingTheAuthorityRowAndStampsItsRevision) {
  // The row must exist beforehand, because SELECT ... FOR UPDATE locks only rows it finds.
  sql("INSERT INTO people_authorities (space_id) VALUES ($1)", {space});
  auto writer = pool().begin();
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->execute("SELECT revision FROM people_authorities WHERE space_id = $1 FOR UPDATE", {space}));
  ASSERT_TRUE((*writer)->execute("UPDATE people_authorities SET revision = 7 WHERE space_id = $1", {space}));
  // The launch policy forces a second thread. A deferred call would not start until get(), and
  // wait_for would report deferred instead of timeout.
  auto projection = std::async(std::launch::async, [&] { return project({group({member(0, 0)})}); });
  EXPECT_EQ(projection.wait_for(300ms), std::future_status::timeout);
  // The commit releases the row lock and has to come before get(), which would otherwise wait on a
  // projection that is itself waiting for this transaction.
  ASSERT_TRUE(writer->commit());
  auto summary = projection.get();
  ASSERT_TRUE(summary) << summary.error().message();
  // The stamp is 7, the value committed while the projection was waiting, so the revision is read
  // after the lock is obtained and not before.
  EXPECT_EQ(count("SELECT authority_revision AS count FROM people WHERE space_id = $1", {space}), 7);
  EXPECT_EQ(count("SELECT revision AS count FROM people_authorities WHERE space_id = $1", {space}), 7);
}

}  // namespace
}  // namespace ambrisa::db::catalog

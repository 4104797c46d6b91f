// Person corrections on a real catalog: the revision guard, the idempotency
// journal with its first receipt, the request checks, and the nine operations'
// effects on people and memberships.
#include "ambrisa/db/catalog/person_corrections.hpp"

#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

namespace pc = person_correction;

// Holds one asset with faces 0 to 3, so a face is identified by its index alone throughout these
// tests.
class PersonCorrections : public CatalogTest {
 protected:
  void SetUp() override {
    space_ = make_space();
    source_ = make_source(space_, "/photos");
    profile_ = make_model_profile(space_, "face_detection");
    asset_ = make_asset(space_, source_);
    for (int i = 0; i < 4; ++i) make_face(space_, asset_, profile_, i);
  }

  FaceKey face(int index) { return {asset_, profile_, static_cast<std::uint16_t>(index)}; }

  // Left to its defaults, a call gets a fresh id, a fresh key and the current revision, so it is
  // neither a repeat nor stale and only the operation itself can fail. Tests of the guard and the
  // journal pass the other arguments explicitly.
  std::expected<PersonCorrectionReceipt, DbError> apply(PersonCorrectionOperation operation,
                                                        std::optional<std::string> key = std::nullopt,
                                                        std::optional<Uuid> id = std::nullopt,
                                                        std::optional<std::int64_t> base = std::nullopt) {
    PersonCorrectionRequest request{id.value_or(Uuid::random_v4()), key.value_or(Uuid::random_v4().to_string()),
                                    base.value_or(revision()), std::move(operation)};
    return apply_person_correction(pool(), space_, request);
  }

  // A space without an authority row counts as revision 0, which is the base the first correction
  // has to send.
  std::int64_t revision() {
    auto rows = sql("SELECT revision FROM people_authorities WHERE space_id = $1", {space_});
    return rows.empty() ? 0 : rows[0].get<std::int64_t>("revision").value_or(-1);
  }

  // Filters by person and index only, which is enough with a single asset. A removed membership
  // keeps its row and reads "removed"; "none" means there was never a row for this person and
  // face, or it is gone.
  std::string membership(const Uuid& person, int index) {
    auto rows = sql("SELECT state FROM person_memberships WHERE person_id = $1 AND face_index = $2",
                    {person, static_cast<std::int16_t>(index)});
    return rows.empty() ? "none" : rows[0].get<std::string>("state").value_or("");
  }

  std::string person_state(const Uuid& person) {
    auto rows = sql("SELECT state FROM people WHERE person_id = $1", {person});
    return rows.empty() ? "none" : rows[0].get<std::string>("state").value_or("");
  }

  // Uses EXPECT because ASSERT needs a function returning void. After a failure the id is still
  // returned, so later checks in the same test may fail too.
  Uuid create(const std::string& name, std::optional<FaceKey> initial = std::nullopt) {
    const Uuid id = Uuid::random_v4();
    auto receipt = apply(pc::Create{id, name, initial});
    EXPECT_TRUE(receipt) << receipt.error().message();
    return id;
  }

  Uuid space_, source_, profile_, asset_;
};

TEST_F(PersonCorrections, RevisionGuardAndIdempotency) {
  const Uuid person = Uuid::random_v4();
  const Uuid correction_id = Uuid::random_v4();
  const PersonCorrectionOperation create = pc::Create{person, "Ada", face(0)};
  auto first = apply(create, "key-1", correction_id, 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->result_authority_revision, 1);
  EXPECT_EQ(first->operation, "create");
  EXPECT_EQ(first->affected_person_ids, std::vector<Uuid>{person});
  EXPECT_EQ(first->affected_face_count, 1);

  auto rename = apply(pc::Rename{person, "Ada L."});
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->result_authority_revision, 2);

  // The repeat answers the first receipt, whatever the revision now is.
  auto repeat = apply(create, "key-1", correction_id, 0);
  // By now the revision is 2 and this request still says 0. It succeeds because the journal is
  // consulted before the revision guard; in the opposite order, a client retrying after a lost
  // answer would get a conflict.
  ASSERT_TRUE(repeat) << repeat.error().message();
  EXPECT_EQ(repeat->result_authority_revision, 1);
  EXPECT_EQ(repeat->affected_person_ids, first->affected_person_ids);
  EXPECT_EQ(revision(), 2);

  const std::string reused = "the same Person correction idempotency key was reused with different content";
  // Each row keeps "key-1" and differs from the first request in one respect: the correction id,
  // the name, the kind of operation, or the base revision. The last row is refused even though 2
  // is the current revision, so the base is part of the content being compared.
  const struct {
    PersonCorrectionOperation operation;
    Uuid id;
    std::int64_t base;
  } reuses[] = {
      {create, Uuid::random_v4(), 0},
      {pc::Create{person, "Other", face(0)}, correction_id, 0},
      {pc::Rename{person, "Ada"}, correction_id, 0},
      {create, correction_id, 2},
  };
  for (const auto& r : reuses) {
    auto refused = apply(r.operation, "key-1", r.id, r.base);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), reused);
  }

  // A new key has no journal entry, so this request reaches the guard and fails with base 1
  // against 2. The check after it shows that a refused correction does not advance the revision.
  auto stale = apply(pc::Rename{person, "Late"}, std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "Person authority revision conflict: current 2, received 1");
  EXPECT_EQ(revision(), 2);
}

TEST_F(PersonCorrections, RequestChecks) {
  const Uuid a = Uuid::random_v4();
  const std::string name200(200, 'n');
  const std::string key200(200, 'k');
  // These cases need no database. Names and keys may have 200 characters but not 201, and a key
  // may not be empty. A person cannot be merged with itself, and a split needs at least one face,
  // without repeats. The nil uuid is refused as correction or person id, yet accepted as the
  // delete id of a Restore.
  const struct {
    PersonCorrectionOperation operation;
    std::string key;
    Uuid id;
    std::int64_t base;
    bool valid;
  } cases[] = {
      {pc::Rename{a, "x"}, "k", Uuid::random_v4(), -1, false},
      {pc::Rename{a, "x"}, "", Uuid::random_v4(), 0, false},
      {pc::Rename{a, "x"}, std::string(201, 'k'), Uuid::random_v4(), 0, false},
      {pc::Rename{a, "x"}, key200, Uuid::random_v4(), 0, true},
      {pc::Rename{a, "x"}, "k", Uuid{}, 0, false},
      {pc::Rename{Uuid{}, "x"}, "k", Uuid::random_v4(), 0, false},
      {pc::Rename{a, std::string(201, 'n')}, "k", Uuid::random_v4(), 0, false},
      {pc::Create{a, name200, std::nullopt}, "k", Uuid::random_v4(), 0, true},
      {pc::Merge{a, a}, "k", Uuid::random_v4(), 0, false},
      {pc::Split{a, Uuid::random_v4(), "s", {}}, "k", Uuid::random_v4(), 0, false},
      {pc::Split{a, Uuid::random_v4(), "s", std::vector<FaceKey>(241, face(0))}, "k", Uuid::random_v4(), 0, false},
      {pc::Split{a, Uuid::random_v4(), "s", {face(0), face(0)}}, "k", Uuid::random_v4(), 0, false},
      {pc::Split{a, Uuid::random_v4(), "s", {face(0), face(1)}}, "k", Uuid::random_v4(), 0, true},
      {pc::Restore{a, Uuid{}}, "k", Uuid::random_v4(), 0, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto checked = validate_person_correction({c.id, c.key, c.base, c.operation});
    EXPECT_EQ(checked.has_value(), c.valid) << i;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "Person correction id, key, revision, name, or member set is invalid");
    }
  }
  // 40000 fits the unsigned 16-bit field but not a signed 16-bit column. It is refused as an
  // invalid request, and the revision stays 0.
  auto high_index = apply(pc::Create{Uuid::random_v4(), "x", FaceKey{asset_, profile_, 40000}});
  ASSERT_FALSE(high_index);
  EXPECT_EQ(high_index.error().code(), DbErrorCode::InvalidPersonCorrection);
  EXPECT_EQ(revision(), 0);
}

TEST_F(PersonCorrections, AssignMovesAFaceAndClearsTheFormerFeature) {
  const Uuid ada = create("Ada", face(0));
  ASSERT_TRUE(apply(pc::Feature{ada, face(0)}));
  const Uuid bob = create("Bob");
  auto moved = apply(pc::Assign{bob, face(0)});
  ASSERT_TRUE(moved) << moved.error().message();
  // The receipt lists affected people in ascending id order. The ids are random, so the expected
  // pair has to be sorted as well.
  std::vector<Uuid> both{ada, bob};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(moved->affected_person_ids, both);
  EXPECT_EQ(moved->affected_face_count, 1);
  EXPECT_EQ(membership(ada, 0), "removed");
  EXPECT_EQ(membership(bob, 0), "confirmed");
  // Ada's featured face is the one that moved away. Clearing it keeps a person from featuring a
  // face that now belongs to somebody else.
  EXPECT_EQ(count("SELECT count(*) AS count FROM people WHERE person_id = $1 AND featured_asset_id IS NULL", {ada}), 1);
  // Assigning a face to the person who already has it succeeds with a count of 0, so callers
  // cannot take a zero count as a failure.
  auto again = apply(pc::Assign{bob, face(0)});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->affected_face_count, 0);
  // Ada still has a row for face 0, but in state "removed", and only an active membership can be
  // unassigned.
  auto gone = apply(pc::Unassign{ada, face(0)});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the requested active Person membership does not exist");
  auto missing_face = apply(pc::Assign{bob, FaceKey{asset_, profile_, 9}});
  ASSERT_FALSE(missing_face);
  EXPECT_EQ(missing_face.error().message(), "the referenced source-bound Face Instance does not exist");
}

TEST_F(PersonCorrections, MergeSplitDeleteAndRestore) {
  const Uuid winner = create("Winner", face(0));
  const Uuid loser = create("Loser", face(1));
  ASSERT_TRUE(apply(pc::Assign{loser, face(2)}));
  auto merged = apply(pc::Merge{winner, loser});
  ASSERT_TRUE(merged) << merged.error().message();
  // The count covers the faces that moved, 1 and 2 from the loser; the winner's own face 0 is not
  // included.
  EXPECT_EQ(merged->affected_face_count, 2);
  EXPECT_EQ(person_state(loser), "merged");
  EXPECT_EQ(membership(winner, 1), "confirmed");
  auto renamed_loser = apply(pc::Rename{loser, "x"});
  ASSERT_FALSE(renamed_loser);
  EXPECT_EQ(renamed_loser.error().message(), "the requested Person is not active");

  const Uuid fresh = Uuid::random_v4();
  auto split = apply(pc::Split{winner, fresh, "Split", {face(1), face(2)}});
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(split->affected_face_count, 2);
  EXPECT_EQ(membership(fresh, 2), "confirmed");
  EXPECT_EQ(membership(winner, 2), "removed");

  // The id of the delete is kept because a Restore has to name the delete it undoes.
  const Uuid delete_id = Uuid::random_v4();
  auto deleted = apply(pc::Delete{fresh}, std::nullopt, delete_id);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->affected_face_count, 2);
  EXPECT_EQ(person_state(fresh), "deleted");
  // Face 1 goes to another person meanwhile: the restore leaves it there.
  ASSERT_TRUE(apply(pc::Assign{winner, face(1)}));
  // The delete id is real, but Winner is active, so the state of the person is what stops this.
  auto wrong = apply(pc::Restore{winner, delete_id});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "the requested Person is not deleted");
  // Here the person is deleted and the correction exists, but it is the merge. A Restore accepts
  // only the delete correction that matches the person.
  auto other_delete = apply(pc::Restore{fresh, merged->person_correction_id});
  ASSERT_FALSE(other_delete);
  EXPECT_EQ(other_delete.error().message(), "the matching Person delete correction does not exist");
  auto restored = apply(pc::Restore{fresh, delete_id});
  ASSERT_TRUE(restored) << restored.error().message();
  // The delete took faces 1 and 2, and face 1 has since been assigned to Winner. Only face 2
  // returns, so the count is 1 where the delete reported 2.
  EXPECT_EQ(restored->affected_face_count, 1);
  EXPECT_EQ(person_state(fresh), "active");
  EXPECT_EQ(membership(fresh, 2), "confirmed");
  EXPECT_EQ(membership(fresh, 1), "removed");
  // Each accepted correction adds one journal row and one revision: two creates, two assigns, a
  // merge, a split, a delete and a restore make 8. The three refused requests add to neither,
  // which keeps the two numbers equal.
  EXPECT_EQ(count("SELECT count(*) AS count FROM person_corrections WHERE space_id = $1", {space_}), revision());
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing

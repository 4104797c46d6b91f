// The face listings on a real catalog: a person's faces in any state of the
// person, the unassigned faces of one profile, the detected faces of visible
// current originals, their common order and the page-size rule.
#include "ambrisa/db/catalog/face_listings.hpp"
#include "ambrisa/db/catalog/person_corrections.hpp"

#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

// One space and source with two profiles of the same kind, so a listing limited to one profile can
// be told from one that spans both.
class FaceListings : public CatalogTest {
 protected:
  void SetUp() override {
    space_ = make_space();
    source_ = make_source(space_, "/photos");
    profile_ = make_model_profile(space_, "face_detection");
    other_profile_ = make_model_profile(space_, "face_detection");
  }

  // Creates a person and assigns the faces one by one through the correction call. Each correction
  // carries the revision read just before it, because the one before may have moved it; a space
  // without an authority row counts as 0.
  Uuid person_with(const std::vector<FaceKey>& faces) {
    const Uuid person = Uuid::random_v4();
    auto revision = [&] {
      auto rows = sql("SELECT revision FROM people_authorities WHERE space_id = $1", {space_});
      return rows.empty() ? std::int64_t{0} : rows[0].get<std::int64_t>("revision").value_or(0);
    };
    EXPECT_TRUE(apply_person_correction(pool(), space_,
                                        {Uuid::random_v4(), Uuid::random_v4().to_string(), revision(),
                                         person_correction::Create{person, "P", std::nullopt}}));
    for (const FaceKey& face : faces) {
      auto done = apply_person_correction(
          pool(), space_,
          {Uuid::random_v4(), Uuid::random_v4().to_string(), revision(), person_correction::Assign{person, face}});
      EXPECT_TRUE(done) << done.error().message();
    }
    return person;
  }

  // Reduces faces to asset and index, in listing order. The profile is dropped, so faces of two
  // profiles with the same asset and index look alike here.
  std::vector<std::pair<Uuid, int>> keys(const std::vector<FaceInstanceRow>& faces) {
    std::vector<std::pair<Uuid, int>> out;
    for (const auto& f : faces) out.emplace_back(f.asset_id, f.face_index);
    return out;
  }

  Uuid space_, source_, profile_, other_profile_;
};

TEST_F(FaceListings, OrderVisibilityAndAssignment) {
  const Uuid older = make_asset(space_, source_, {.timeline_at = "2023-01-01 00:00:00+00"});
  const Uuid newer = make_asset(space_, source_, {.timeline_at = "2024-01-01 00:00:00+00"});
  const Uuid archived = make_asset(space_, source_, {.archived = true});
  const Uuid gone = make_asset(space_, source_, {.file_state = "missing"});
  // Index 1 is made before index 0, so ascending indexes in a result come from the listing and not
  // from insertion.
  for (const Uuid& asset : {older, newer, archived, gone}) {
    make_face(space_, asset, profile_, 1);
    make_face(space_, asset, profile_, 0);
  }
  make_face(space_, older, other_profile_, 0);

  // Three faces are assigned, but the archived asset's is not listed. The other two belong to
  // different profiles of the same asset and come back ordered by index, 0 from the other profile
  // before 1 from this one.
  const Uuid person = person_with({{older, profile_, 1}, {archived, profile_, 0}, {older, other_profile_, 0}});
  auto faces = list_person_faces(pool(), space_, person, 120);
  ASSERT_TRUE(faces) << faces.error().message();
  EXPECT_EQ(keys(*faces), (std::vector<std::pair<Uuid, int>>{{older, 0}, {older, 1}}));  // profiles by index

  auto unassigned = list_unassigned_faces(pool(), space_, profile_, 120);
  ASSERT_TRUE(unassigned);
  // The file rule is the detected listing's alone; the missing file's asset is newest.
  EXPECT_EQ(keys(*unassigned),
            (std::vector<std::pair<Uuid, int>>{{gone, 0}, {gone, 1}, {newer, 0}, {newer, 1}, {older, 0}}));
  for (const auto& f : *unassigned) EXPECT_NE(f.asset_id, archived);

  auto detected = list_detected_faces(pool(), space_, profile_, 500);
  ASSERT_TRUE(detected);
  // Assignment plays no part here, so the older asset's face 1 is back, while the asset with the
  // missing file drops out.
  EXPECT_EQ(keys(*detected), (std::vector<std::pair<Uuid, int>>{{newer, 0}, {newer, 1}, {older, 0}, {older, 1}}));

  // The values just outside 1 to 240. The detected listing accepted 500 above, so this bound is
  // not shared by it.
  for (std::uint16_t bad : {0, 241}) {
    auto refused = list_person_faces(pool(), space_, person, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Person face page size must be between 1 and 240");
  }
  auto exists = person_exists(pool(), space_, person);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  // A person of another space is answered with false, not with an error.
  auto foreign = person_exists(pool(), make_space(), person);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing

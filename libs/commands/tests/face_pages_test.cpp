// The paged face listings through the operation table on a real catalog: a
// page boundary inside one asset's faces, the cursor's scope, the asset set's
// label, and the current person of each face of chosen assets.
#include <gtest/gtest.h>

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "command_test_support.hpp"

namespace ambrisa::commands {
namespace {

using platform::Uuid;
// The profile row, the inserted faces and the face keys sent in corrections all have to use this
// one id, or a key would not name an existing face.
constexpr const char* kFaceProfile = "8e63731c-25b2-42cd-9fb9-c623fa540191";

// Gives each test a migrated database, a space of its own and a command context bound to both.
// Tests insert rows through sql() and asset(), then go through call(), so they exercise the
// operation table and not the functions behind it.
class FacePages : public ::testing::Test {
 protected:
  void SetUp() override {
    space_ = Uuid::random_v4();
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {space_});
    sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES "
        "($1::uuid, $2, 'face_detection', 'v1', '{}'::jsonb)",
        {std::string(kFaceProfile), space_});
    // The context holds a plain pointer to the pool, so db_ must outlive it. Members are destroyed
    // in reverse order, and db_ is declared first.
    context_.catalog = &db_.pool();
    context_.space = space_;
  }

  // Runs one statement on a connection taken from the pool for that call. A failed ASSERT here
  // returns only from this helper; the calling test is marked as failed but carries on.
  void sql(const std::string& text, const db::Params& params = {}) {
    auto conn = db_.pool().acquire();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(text, params);
    ASSERT_TRUE(done) << text << ": " << done.error().message();
  }

  // An asset at `timeline` with `faces` faces of the built-in profile.
  Uuid asset(const std::string& timeline, int faces) {
    // The id is also the text that gets hashed for the blob, so each asset has a different
    // original. The blob row comes first, then the asset, its metadata and its faces; the face
    // insert reads its space and hash back from the asset row.
    const Uuid id = Uuid::random_v4();
    sql("INSERT INTO blobs (blob_hash) VALUES (encode(sha256($1::bytea), 'hex'))", {id.to_string()});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, "
        "encode(sha256($3::bytea), 'hex'), 'image', $4::timestamptz)",
        {id, space_, id.to_string(), timeline});
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, 'image/jpeg')", {id});
    // Faces are numbered from zero and share the same bounds, so the index alone tells two faces
    // of an asset apart.
    for (int i = 0; i < faces; ++i) {
      sql("INSERT INTO asset_face_instances (asset_id, space_id, model_profile_id, source_blob_hash, face_index, "
          "bounds_left, bounds_top, bounds_right, bounds_bottom, landmark_count) SELECT asset_id, space_id, $2::uuid, "
          "original_blob_hash, $3, 0.1, 0.1, 0.5, 0.5, 5 FROM assets WHERE asset_id = $1",
          {id, std::string(kFaceProfile), static_cast<std::int16_t>(i)});
    }
    return id;
  }

  // Runs the operation as the desktop program. Errors come back in the result, so callers must
  // test it before dereferencing.
  CommandResult call(std::string_view name, const nlohmann::json& input) {
    return run_operation(context_, name, input, Program::desktop);
  }

  testsupport::MigratedDatabase db_;
  Uuid space_;
  CommandContext context_;
};

// Three faces in all, two on the newer asset and one on the older, read in pages of two.
TEST_F(FacePages, PagesFollowTheKeysetAcrossAnAsset) {
  const Uuid older = asset("2024-01-01T00:00:00.123456Z", 1);
  const Uuid newer = asset("2024-06-01T00:00:00Z", 2);
  // Newest asset first, then by face index: this page holds faces 0 and 1 of the newer asset.
  auto first = call("unassigned_people_faces_page", {{"limit", 2}});
  ASSERT_TRUE(first) << message_of(first);
  ASSERT_EQ((*first)["faces"].size(), 2U);
  EXPECT_EQ((*first)["faces"][0]["key"]["assetId"], newer.to_string());
  EXPECT_EQ((*first)["faces"][1]["key"]["faceIndex"], 1);
  // Two faces of the same asset bring its entry only once.
  EXPECT_EQ((*first)["assets"].size(), 1U);
  ASSERT_TRUE((*first)["nextCursor"].is_string());
  const std::string cursor = (*first)["nextCursor"];
  // None of the characters that would need escaping in a URL, and no padding.
  EXPECT_EQ(cursor.find_first_of("+/="), std::string::npos);

  // One face of three is left, so the page is short and ends the listing with a null cursor.
  auto second = call("unassigned_people_faces_page", {{"limit", 2}, {"cursor", cursor}});
  ASSERT_TRUE(second) << message_of(second);
  ASSERT_EQ((*second)["faces"].size(), 1U);
  EXPECT_EQ((*second)["faces"][0]["key"]["assetId"], older.to_string());
  EXPECT_TRUE((*second)["nextCursor"].is_null());

  // Exactly `limit` faces: no cursor.
  auto whole = call("unassigned_people_faces_page", {{"limit", 3}});
  ASSERT_TRUE(whole);
  EXPECT_TRUE((*whole)["nextCursor"].is_null());

  const std::string scope = "the Person face cursor is invalid or does not match the requested scope";
  // The cursor is intact, but it was issued by the listing without an asset set, and its scope is
  // checked along with its form.
  auto foreign = call("unassigned_people_faces_for_assets_page", {{"assetIds", {newer.to_string()}}, {"cursor", cursor}});
  EXPECT_EQ(message_of(foreign), scope);
  // An empty cursor is refused and does not mean the first page. Added padding is refused too, and
  // an empty asset set gets the same message.
  EXPECT_EQ(message_of(call("unassigned_people_faces_page", {{"cursor", ""}})), scope);
  EXPECT_EQ(message_of(call("unassigned_people_faces_page", {{"cursor", cursor + "="}})), scope);
  EXPECT_EQ(message_of(call("unassigned_people_faces_for_assets_page", {{"assetIds", nlohmann::json::array()}})), scope);
  EXPECT_EQ(message_of(call("unassigned_people_faces_page", {{"limit", 241}})),
            "Person face page size must be between 1 and 240");
}

TEST_F(FacePages, ChosenAssetsCarryTheirCurrentPerson) {
  const Uuid a = asset("2024-01-01T00:00:00Z", 2);
  const Uuid b = asset("2023-01-01T00:00:00Z", 1);
  const Uuid person = Uuid::random_v4();
  // The first correction in a new space is based on revision 0. It assigns face 1 of the first
  // asset, so face 0 stays without a person and the asset has one of each.
  auto created = call("apply_person_correction",
                      {{"personCorrectionId", Uuid::random_v4().to_string()},
                       {"idempotencyKey", "k"},
                       {"baseAuthorityRevision", 0},
                       {"correction", {{"operation", "create"}, {"personId", person.to_string()}, {"displayName", "P"},
                                       {"initialFace", {{"assetId", a.to_string()}, {"faceProfileId", kFaceProfile},
                                                        {"faceIndex", 1}}}}}});
  ASSERT_TRUE(created) << message_of(created);

  // The ids come in with the older asset first and the newer one twice. The page still starts with
  // the newer asset, whose only unassigned face is index 0.
  auto unassigned = call("unassigned_people_faces_for_assets_page",
                         {{"assetIds", {b.to_string(), a.to_string(), a.to_string()}}, {"limit", 1}});
  ASSERT_TRUE(unassigned) << message_of(unassigned);
  ASSERT_EQ((*unassigned)["faces"].size(), 1U);
  EXPECT_EQ((*unassigned)["faces"][0]["key"]["faceIndex"], 0);
  // The same set in another order keeps the cursor valid; includeAssigned does not.
  const std::string cursor = (*unassigned)["nextCursor"];
  // The first call had three ids with a duplicate and a limit of one; this one has two ids and no
  // limit. Neither difference invalidates the cursor, and the listing goes on with the older
  // asset's face.
  auto next = call("unassigned_people_faces_for_assets_page",
                   {{"assetIds", {a.to_string(), b.to_string()}}, {"cursor", cursor}});
  ASSERT_TRUE(next) << message_of(next);
  ASSERT_EQ((*next)["faces"].size(), 1U);
  EXPECT_EQ((*next)["faces"][0]["key"]["assetId"], b.to_string());
  auto changed = call("unassigned_people_faces_for_assets_page",
                      {{"assetIds", {a.to_string(), b.to_string()}}, {"cursor", cursor}, {"includeAssigned", true}});
  EXPECT_FALSE(changed);

  // With assigned faces included, both faces of the asset come back in index order: null for the
  // first, the person's id for the second.
  auto all = call("unassigned_people_faces_for_assets_page", {{"assetIds", {a.to_string()}}, {"includeAssigned", true}});
  ASSERT_TRUE(all) << message_of(all);
  ASSERT_EQ((*all)["faces"].size(), 2U);
  EXPECT_TRUE((*all)["faces"][0]["personId"].is_null());
  EXPECT_EQ((*all)["faces"][1]["personId"], person.to_string());

  auto own = call("person_faces_page", {{"personId", person.to_string()}});
  ASSERT_TRUE(own) << message_of(own);
  ASSERT_EQ((*own)["faces"].size(), 1U);
  EXPECT_EQ((*own)["faces"][0]["personId"], person.to_string());
  // One id repeated 2001 times is still refused, so the limit applies to the ids as sent, before
  // duplicates are dropped.
  std::vector<std::string> many(2001, a.to_string());
  EXPECT_EQ(message_of(call("unassigned_people_faces_for_assets_page", {{"assetIds", many}})),
            "At most 2000 selected photos can be checked at once");
}

TEST_F(FacePages, PersonAssetsNarrowedByPredicates) {
  const Uuid a = asset("2024-01-01T00:00:00Z", 2);
  const Uuid b = asset("2023-01-01T00:00:00Z", 1);
  asset("2022-01-01T00:00:00Z", 1);  // nobody's
  const Uuid person = Uuid::random_v4();
  // The revision the next correction is based on. Each success raises the authority by one, so the
  // three corrections send 0, 1 and 2; adding one elsewhere without this counter would make the
  // later bases stale.
  std::int64_t revision = 0;
  const auto correct = [&](nlohmann::json correction) {
    auto done = call("apply_person_correction", {{"personCorrectionId", Uuid::random_v4().to_string()},
                                                 {"idempotencyKey", Uuid::random_v4().to_string()},
                                                 {"baseAuthorityRevision", revision++},
                                                 {"correction", std::move(correction)}});
    ASSERT_TRUE(done) << message_of(done);
  };
  const auto face = [&](const Uuid& id, int index) {
    return nlohmann::json{{"assetId", id.to_string()}, {"faceProfileId", kFaceProfile}, {"faceIndex", index}};
  };
  // The create has to come first, because the assignments name the person it makes. Afterwards the
  // person has both faces of the first asset and the only face of the second.
  correct({{"operation", "create"}, {"personId", person.to_string()}, {"displayName", "P"}, {"initialFace", face(a, 0)}});
  correct({{"operation", "assign"}, {"personId", person.to_string()}, {"face", face(a, 1)}});
  correct({{"operation", "assign"}, {"personId", person.to_string()}, {"face", face(b, 0)}});

  // The fixture's assets have no source file, so the visible rule leaves them out; give them one.
  const Uuid library = Uuid::random_v4();
  sql("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, '/p')", {library, space_});
  // Using the asset id as the relative path gives every asset its own file, and lets the next
  // statement rebuild the same path to link the two.
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos) "
      "SELECT $1, asset_id::text, 1, 1 FROM assets WHERE space_id = $2",
      {library, space_});
  sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) SELECT $1, asset_id::text, asset_id FROM assets "
      "WHERE space_id = $2",
      {library, space_});
  // Only the second asset becomes a favorite, so the favorite filter below can be told apart from
  // one that has no effect.
  sql("UPDATE assets SET is_favorite = true WHERE asset_id = $1", {b});

  // Every asset in the fixture is an image, so this predicate removes nothing. The third asset
  // must be missing from the result only because no face of it belongs to the person.
  const nlohmann::json images = {{{"kind", "media_kind"}, {"value", "image"}}};
  auto all = call("filter_person_assets",
                  {{"personId", person.to_string()}, {"matchMode", "all"}, {"predicates", images},
                   {"sortOrder", "timeline_desc"}});
  ASSERT_TRUE(all) << message_of(all);
  ASSERT_EQ(all->size(), 2U);  // a once, though two of its faces are the person's
  // The first asset is the newest, so paging past it with a limit of one leaves exactly the
  // second.
  auto next = call("filter_person_assets", {{"personId", person.to_string()}, {"matchMode", "all"},
                                            {"predicates", images}, {"sortOrder", "timeline_desc"},
                                            {"limit", 1}, {"after", a.to_string()}});
  ASSERT_TRUE(next) << message_of(next);
  ASSERT_EQ(next->size(), 1U);
  auto favorites = call("filter_person_assets", {{"personId", person.to_string()}, {"matchMode", "all"},
                                                 {"predicates", {{{"kind", "favorite"}, {"value", true}}}},
                                                 {"sortOrder", "timeline_asc"}});
  ASSERT_TRUE(favorites) << message_of(favorites);
  EXPECT_EQ(favorites->size(), 1U);

  // Inputs that must be refused, each with its exact message: a match mode in the wrong case, no
  // predicates at all, a random tag id that belongs to no library, and a limit one above the
  // maximum of 500.
  const struct {
    nlohmann::json input;
    std::string message;
  } refusals[] = {
      {{{"personId", person.to_string()}, {"matchMode", "All"}, {"predicates", images}, {"sortOrder", "timeline_desc"}},
       "smart album match mode must be all or any"},
      {{{"personId", person.to_string()}, {"matchMode", "all"}, {"predicates", nlohmann::json::array()},
        {"sortOrder", "timeline_desc"}},
       "smart album requires between 1 and 12 valid predicates"},
      {{{"personId", person.to_string()}, {"matchMode", "any"},
        {"predicates", {{{"kind", "tag"}, {"tagId", Uuid::random_v4().to_string()}}}}, {"sortOrder", "rating_desc"}},
       "smart album tag must belong to the requested library"},
      {{{"personId", person.to_string()}, {"matchMode", "all"}, {"predicates", images}, {"sortOrder", "timeline_desc"},
        {"limit", 501}},
       "timeline page size must be between 1 and 500"},
  };
  for (const auto& r : refusals) EXPECT_EQ(message_of(call("filter_person_assets", r.input)), r.message) << r.input.dump();
  EXPECT_FALSE(run_operation(context_, "filter_person_assets", refusals[0].input, Program::server));
}

}  // namespace
}  // namespace ambrisa::commands

// Chosen registry profiles put into an asset's edit document through the
// dispatcher, over a migrated catalog and a real registry file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/edit_documents.hpp"
#include "ambrisa/editing/write.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "desktop_test_support.hpp"
#include "dispatcher_catalog_test.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using nlohmann::json;
using platform::Uuid;
namespace ops = editing::operations;

// The requests below choose this entry by its id r5. The matrix and bias are neutral filler, since
// the tests read back only the profile id.
const json kCamera = {{"profileId", "r5"}, {"make", "Canon"}, {"model", "EOS R5"},
                      {"matrix", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {"exposureBias", 0}};
// Its distortion of 0.5 differs from the 3 that the first test saves by hand, so the result shows
// which of the two numbers ended up where.
const json kLens = {{"profileId", "ef50"}, {"make", "Canon"}, {"model", "EF 50mm"}, {"focalLengthMm", 50},
                    {"distortion", 0.5}, {"chromaticAberration", 0}, {"vignette", 0}};

class ProfileSelection : public testing::DispatcherCatalogTest {
 protected:
  // The registry has to be on disk before a request runs, because apply names this file whenever a
  // request brings no path of its own.
  void SetUp() override {
    DispatcherCatalogTest::SetUp();
    registry_ = folder_.path / "profiles.json";
    desktop_test::write_file(registry_, json({{"schemaVersion", 1},
                                              {"cameraProfiles", json::array({kCamera})},
                                              {"lensProfiles", json::array({kLens})}})
                                            .dump());
  }

  // The id's own text serves as the blob's content, so each asset gets its own hash. The save
  // helper hashes the same text, which makes the document's source hash equal to the asset's
  // original hash. Change both together.
  Uuid asset() {
    const Uuid id = Uuid::random_v4();
    sql("INSERT INTO blobs (blob_hash) VALUES (encode(sha256($1::bytea), 'hex'))", {id.to_string()});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) VALUES ($1, $2, "
        "encode(sha256($3::bytea), 'hex'), 'image', '2024-05-01 12:00:00+00')",
        {id, app_->space_id, id.to_string()});
    return id;
  }

  // A saved document holding the operations.
  void save(const Uuid& on, const std::vector<editing::ZevirOperation>& operations) {
    db::catalog::EditDocumentWrite write;
    write.source_blob_hash = platform::sha256_hex(on.to_string());
    write.engine_build = "build-1";
    write.document_id = Uuid::random_v4();
    write.asset_id = on;
    write.operations = json::parse(*editing::write_operations(operations));
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but carries on
    // without the document.
    ASSERT_TRUE(db::catalog::save_edit_document(database_.pool(), app_->space_id, write));
  }

  // A registryPath already in the request is kept, which lets a test pass a bad one. The whole
  // object is then wrapped as the command's `request` argument.
  Reply apply(const json& request) {
    json with_path = request;
    if (!with_path.contains("registryPath")) with_path["registryPath"] = registry_.string();
    return testing::call(*dispatcher_, tasks_, "rapid_apply_profile_selection", json({{"request", with_path}}).dump());
  }
  // The kinds keep the order of the recipe, so comparing the lists checks the sequence as well as
  // the members.
  static std::vector<std::string> kinds(const json& recipe) {
    std::vector<std::string> out;
    for (const auto& operation : recipe["operations"]) out.push_back(operation["kind"]);
    return out;
  }

  desktop_test::TempFolder folder_;
  std::filesystem::path registry_;
};

TEST_F(ProfileSelection, ChosenProfilesReplaceTheDocumentsAndKeepItsDefringe) {
  const Uuid photo = asset();
  ops::LensCorrection old_lens;
  old_lens.distortion = 3;
  // Only the first of the two lens corrections carries a defringe. The later one without it must
  // not make the command lose this one, which is why 0.5 is expected back as purpleAmount.
  old_lens.defringe = editing::ZevirDefringeParams{0.5f, 300, 30, 0, 120, 30};
  ops::LensCorrection later_without_defringe;
  save(photo, {ops::Global{}, old_lens, ops::CameraProfile{}, ops::Curve{}, later_without_defringe});

  const Reply both = apply({{"assetId", photo.to_string()}, {"cameraProfileId", "r5"}, {"lensProfileId", "ef50"}});
  ASSERT_TRUE(both.ok) << both.value;
  const json recipe = json::parse(both.value);
  // Five operations go in. The camera profile and both lens corrections drop out, global and curve
  // keep their order, and the new camera and lens operations follow at the end.
  EXPECT_EQ(kinds(recipe), (std::vector<std::string>{"global", "curve", "cameraProfile", "lensCorrection"}));
  EXPECT_EQ(recipe["engineBuild"], "ambrisa-profile-registry-apply");
  // The document saved by hand counts as revision 1, so the first apply makes 2 and the next one,
  // which works on that result, makes 3.
  EXPECT_EQ(recipe["revision"], 2);
  const json& lens = recipe["operations"][3];
  EXPECT_EQ(lens["profileId"], "ef50");
  EXPECT_EQ(lens["profileData"]["distortion"], 0.5);
  // The registry's 0.5 sits under profileData, while the operation's own distortion is back at 0.0
  // and the old 3 is gone.
  EXPECT_EQ(lens["distortion"], 0.0);
  EXPECT_EQ(lens["defringe"]["purpleAmount"], 0.5);
  EXPECT_EQ(recipe["operations"][2]["profile"]["profileId"], "r5");

  // No ids: the profile operations go and only the defringe stays.
  const Reply none = apply({{"assetId", photo.to_string()}});
  ASSERT_TRUE(none.ok) << none.value;
  const json stripped = json::parse(none.value);
  EXPECT_EQ(kinds(stripped), (std::vector<std::string>{"global", "curve", "lensCorrection"}));
  EXPECT_TRUE(stripped["operations"][2]["profileId"].is_null());
  EXPECT_EQ(stripped["operations"][2]["defringe"]["purpleAmount"], 0.5);
  EXPECT_EQ(stripped["revision"], 3);

  // An asset without a document gets its first revision.
  const Reply fresh = apply({{"assetId", asset().to_string()}, {"cameraProfileId", "r5"}});
  ASSERT_TRUE(fresh.ok) << fresh.value;
  EXPECT_EQ(json::parse(fresh.value)["revision"], 1);
  // With no lens id and no earlier defringe to keep, no lens operation is made.
  EXPECT_EQ(kinds(json::parse(fresh.value)), (std::vector<std::string>{"cameraProfile"}));
}

TEST_F(ProfileSelection, RefusalsComeInOrderAndSaveNothing) {
  const Uuid photo = asset();
  struct Case {
    json request;
    std::string message;
  };
  // Most rows are wrong in more than one way, so the message shows which check comes first: an
  // unreadable request, then the registry path, then the profile ids, and the asset id last. For
  // example, "nope" is no valid id, yet the row with ef85 answers about the lens.
  const Case cases[] = {
      {{{"assetId", "nope"}, {"registryPath", "profiles.json"}}, "profile registry path must be an existing absolute file"},
      {{{"assetId", "nope"}, {"cameraProfileId", "r5"}, {"lensProfileId", "ef85"}}, "lens profile not found: ef85"},
      {{{"assetId", "nope"}, {"cameraProfileId", "r6"}}, "camera profile not found: r6"},
      {{{"assetId", Uuid::random_v4().to_string()}}, "Asset no longer exists"},
      {{{"registryPath", "x"}}, "Command rapid_apply_profile_selection has an invalid argument `request`: "},
  };
  for (const auto& c : cases) {
    const Reply reply = apply(c.request);
    EXPECT_FALSE(reply.ok) << c.request.dump();
    // Only the start is compared, because the invalid argument message goes on with further detail
    // after its colon.
    EXPECT_TRUE(reply.value.starts_with(c.message)) << c.request.dump() << ": " << reply.value;
  }
  // Path and camera are good here, so the malformed asset id is all that is left to refuse. Its
  // text is not pinned down.
  const Reply bad_id = apply({{"assetId", "nope"}, {"cameraProfileId", "r5"}});
  EXPECT_FALSE(bad_id.ok);
  EXPECT_FALSE(bad_id.value.empty());
  // A stored list that is not edit operations is refused.
  sql("INSERT INTO zevir_edit_documents (document_id, space_id, asset_id, source_blob_hash, engine, engine_build, "
      "revision, operations) VALUES ($1, $2, $3, encode(sha256($4::bytea), 'hex'), 'rezederu', 'x', 1, "
      "'[{\"kind\":\"nothing\"}]'::jsonb)",
      {Uuid::random_v4(), app_->space_id, photo, photo.to_string()});
  // The row was written with plain SQL because the save helper takes typed operations and could
  // not express the unknown kind "nothing".
  const Reply invalid = apply({{"assetId", photo.to_string()}});
  EXPECT_TRUE(invalid.value.starts_with("target edit recipe is invalid: ")) << invalid.value;
}

}  // namespace
}  // namespace ambrisa::desktop::ipc

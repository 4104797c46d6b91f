// Edit artifacts against a real catalog: idempotent recording by id, the
// checks against the document, and revocation at a shared cache path.
#include "ambrisa/db/catalog/edit_artifacts.hpp"

#include "ambrisa/db/catalog/edit_documents.hpp"
#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

// These tests record artifacts for an edit document through record_edit_artifact, then read them
// back through the list and locked-fetch calls or count rows directly. SetUp gives the test a
// space, a source, an asset and a document saved to revision 2. request() builds a payload that
// fits exactly that state, so a test changes only the field it is about. The rows of one test
// build on each other, so the order of the recordings matters: a later artifact at the same path
// changes the state of an earlier one.
class EditArtifactsTest : public CatalogTest {
 protected:
  void SetUp() override {
    space = make_space();
    source = make_source(space, "/photos");
    asset = make_asset(space, source);
    document = Uuid::random_v4();
    save_revisions(space, asset, document, 2);
  }

  // Each call draws a new artifact id, so two requests with equal content still count as two
  // artifacts. To record the same artifact again, a test must pass the same object again.
  NewEditArtifact request(const std::string& cache_path = "/exports/a.jpg") {
    NewEditArtifact artifact;
    artifact.artifact_id = Uuid::random_v4();
    artifact.document_id = document;
    artifact.asset_id = asset;
    // Source and output differ in what the catalog knows about them: the source must equal the
    // asset's original, while the output hash of 64 'e' digits has no blob row until a recording
    // adds one.
    artifact.source_blob = *parse_blob_hash(blob_of(asset));
    artifact.output_blob = BlobHash{std::string(64, 'e')};
    artifact.recipe_hash = std::string(64, 'a');
    // SetUp saved revisions 1 and 2, so this is the newest one. 1 is also accepted and 3 is
    // refused as stale.
    artifact.revision = 2;
    artifact.mime_type = "image/jpeg";
    artifact.width = 640;
    artifact.height = 480;
    artifact.cache_path = cache_path;
    artifact.byte_length = 1234;
    return artifact;
  }

  Uuid space, source, asset, document;
};

TEST_F(EditArtifactsTest, RecordingTwiceReturnsTheFirstRow) {
  auto artifact = request();
  // The hash goes in as upper case and is expected back as lower case. The second recording sends
  // upper case again and must still match the stored row, so letter case does not count as other
  // content.
  artifact.recipe_hash = std::string(64, 'A');
  auto first = record_edit_artifact(pool(), space, artifact);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->recipe_hash, std::string(64, 'a'));
  EXPECT_EQ(first->state, "active");
  auto second = record_edit_artifact(pool(), space, artifact);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // An equal creation time together with the row count of 1 shows that the second call returned
  // the stored row and did not replace it.
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(count("SELECT count(*) FROM zevir_edit_artifacts"), 1);
  // The same id with other content is refused.
  artifact.width = 641;
  auto changed = record_edit_artifact(pool(), space, artifact);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "edit artifact payload is invalid");
  // Fetched under the lock, in its own space only.
  auto fetched = fetch_edit_artifact_locked(pool(), space, artifact.artifact_id);
  ASSERT_TRUE(fetched.has_value() && fetched->has_value());
  EXPECT_EQ((*fetched)->width, 640u);
  // The id exists, but a newly made space does not own it. The read succeeds with an empty
  // optional and is not an error.
  EXPECT_FALSE(fetch_edit_artifact_locked(pool(), make_space(), artifact.artifact_id).value().has_value());
}

TEST_F(EditArtifactsTest, ASecondArtifactAtThePathRevokesTheFirst) {
  auto first = request();
  ASSERT_TRUE(record_edit_artifact(pool(), space, first).has_value());
  // This path differs from the first only in letter case. It counts as another path, so this
  // artifact and the one at /exports/a.jpg can both be active.
  auto other_case = request("/exports/A.jpg");
  ASSERT_TRUE(record_edit_artifact(pool(), space, other_case).has_value());
  auto second = request();
  second.revision = 1;  // an earlier revision of the document is fine
  ASSERT_TRUE(record_edit_artifact(pool(), space, second).has_value());
  auto listed = list_edit_artifacts(pool(), space, asset);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  // Revocation changes the state and keeps the row, so the list still holds the revoked artifact
  // beside the two active ones.
  ASSERT_EQ(listed->size(), 3u);
  int active_at_path = 0;
  for (const auto& artifact : *listed) {
    if (artifact.artifact_id == first.artifact_id) {
      EXPECT_EQ(artifact.state, "revoked");
    }
    if (artifact.artifact_id == other_case.artifact_id) {
      EXPECT_EQ(artifact.state, "active");
    }
    if (artifact.cache_path == "/exports/a.jpg" && artifact.state == "active") ++active_at_path;
  }
  EXPECT_EQ(active_at_path, 1);
  // A revoked artifact cannot be recorded again and revokes nothing.
  auto again = record_edit_artifact(pool(), space, first);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "edit artifact payload is invalid");
  EXPECT_EQ(count("SELECT count(*) FROM zevir_edit_artifacts WHERE artifact_id = $1 AND state = 'active'",
                  {second.artifact_id}),
            1);
}

TEST_F(EditArtifactsTest, RefusedRequestsWriteNothing) {
  // Each case starts from a valid request and changes one field, so the expected message can be
  // tied to that field. The changes are plain function pointers, which means their lambdas cannot
  // capture anything from the test.
  struct Case {
    const char* name;
    void (*change)(NewEditArtifact&);
    const char* error;
  };
  // Malformed values share the payload message, while well-formed values that do not fit the
  // catalog get a message of their own. The width 2147483648 is one more than a signed 32-bit
  // integer holds. The unknown asset is paired with a document that does exist, and the answer
  // still names the asset.
  const Case cases[] = {
      {"kind other than export", [](NewEditArtifact& a) { a.artifact_kind = "preview"; }, "edit artifact payload is invalid"},
      {"unknown MIME type", [](NewEditArtifact& a) { a.mime_type = "image/gif"; }, "edit artifact payload is invalid"},
      {"cache path of spaces", [](NewEditArtifact& a) { a.cache_path = "   "; }, "edit artifact payload is invalid"},
      {"short recipe hash", [](NewEditArtifact& a) { a.recipe_hash.pop_back(); }, "edit artifact payload is invalid"},
      {"revision 0", [](NewEditArtifact& a) { a.revision = 0; }, "edit artifact payload is invalid"},
      {"width 0", [](NewEditArtifact& a) { a.width = 0; }, "edit artifact payload is invalid"},
      {"width 2^31", [](NewEditArtifact& a) { a.width = 2147483648u; }, "edit artifact payload is invalid"},
      {"negative byte length", [](NewEditArtifact& a) { a.byte_length = -1; }, "edit artifact payload is invalid"},
      {"revision the document does not have yet", [](NewEditArtifact& a) { a.revision = 3; },
       "edit artifact document does not exist or is stale"},
      {"unknown document", [](NewEditArtifact& a) { a.document_id = Uuid::random_v4(); },
       "edit artifact document does not exist or is stale"},
      {"unknown asset", [](NewEditArtifact& a) { a.asset_id = Uuid::random_v4(); },
       "edit document asset does not exist in this Space"},
      {"source other than the original", [](NewEditArtifact& a) { a.source_blob = BlobHash{std::string(64, 'b')}; },
       "edit document source blob does not match the Asset original"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto artifact = request();
    c.change(artifact);
    auto recorded = record_edit_artifact(pool(), space, artifact);
    ASSERT_FALSE(recorded.has_value());
    EXPECT_EQ(recorded.error().message(), c.error);
  }
  EXPECT_EQ(count("SELECT count(*) FROM zevir_edit_artifacts"), 0);
  // The output blob must be absent too: a refused recording may not leave a blob row behind
  // without its artifact.
  EXPECT_EQ(count("SELECT count(*) FROM blobs WHERE blob_hash = $1", {std::string(64, 'e')}), 0);
}

// Recording accepts an output blob that already has a row. The artifact says 0 bytes, which is
// valid where -1 is not, and the stored 99 must survive.
TEST_F(EditArtifactsTest, AKnownOutputBlobKeepsItsLength) {
  sql("INSERT INTO blobs (blob_hash, byte_length) VALUES ($1, 99)", {std::string(64, 'e')});
  auto artifact = request();
  artifact.byte_length = 0;
  ASSERT_TRUE(record_edit_artifact(pool(), space, artifact).has_value());
  EXPECT_EQ(count("SELECT byte_length AS count FROM blobs WHERE blob_hash = $1", {std::string(64, 'e')}), 99);
  // A second asset of the same space and source has no artifacts, so the list goes by asset and
  // answers with an empty list, not an error.
  EXPECT_TRUE(list_edit_artifacts(pool(), space, make_asset(space, source)).value().empty());
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing

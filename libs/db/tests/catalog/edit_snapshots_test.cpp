// Edit snapshots and compositions against a real catalog.
#include "ambrisa/db/catalog/edit_snapshots.hpp"

#include "ambrisa/db/catalog/compositions.hpp"
#include "ambrisa/db/catalog/edit_documents.hpp"
#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

using nlohmann::json;

// Every test starts from one asset whose document has three saved revisions, so 3 is the only
// revision a snapshot can be made of.
class EditSnapshotsTest : public CatalogTest {
 protected:
  void SetUp() override {
    space = make_space();
    source = make_source(space, "/photos");
    asset = make_asset(space, source);
    save_revisions(space, asset, document, 3);
  }
  // The document id is set when the fixture is constructed, before SetUp passes it to
  // save_revisions.
  Uuid space, source, asset, document = Uuid::random_v4();
};

TEST_F(EditSnapshotsTest, CreateChecksTheNameAndTheRevision) {
  std::string wide;
  // Three bytes for each character: 360 bytes but 120 characters, which is still within the limit.
  for (int i = 0; i < 120; ++i) wide += "\xE6\x97\xA5";
  struct Case {
    const char* name;
    std::string snapshot_name;
    std::int64_t revision;
    const char* error;
  };
  // One message covers both a bad name and a revision below 1; a positive revision that is not the
  // current one gets the message below instead.
  const char* bad_name = "snapshot name must contain 1 to 120 characters and refer to a saved revision";
  const char* changed = "the zevir changed while creating the snapshot; save and retry";
  // The order matters: the last case collides with the name the first one stored after trimming,
  // so it must stay behind it. The literal with the C1 control is split in two because the letter
  // b would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"trimmed on both sides", " \tBefore sky\n", 3, nullptr},
      {"120 wide characters", wide, 3, nullptr},
      {"121 characters", std::string(121, 's'), 3, bad_name},
      {"white space only", "  ", 3, bad_name},
      {"a tab inside", "a\tb", 3, bad_name},
      {"a C1 control inside", "a\xC2\x85" "b", 3, bad_name},
      {"revision 0", "zero", 0, bad_name},
      {"one below the document", "below", 2, changed},
      {"one above the document", "above", 4, changed},
      {"the same trimmed name again", "Before sky  ", 3, "a snapshot with this name already exists for this zevir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = create_edit_snapshot(pool(), space, asset, c.revision, c.snapshot_name);
    // A null error marks a case that must succeed.
    if (c.error) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().message(), c.error);
    } else {
      ASSERT_TRUE(created.has_value()) << created.error().message();
      EXPECT_EQ(created->revision, 3);
    }
  }
  auto listed = list_edit_snapshots(pool(), space, asset);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // Either position is accepted, since the two snapshots are made in quick succession and the test
  // does not fix their order.
  EXPECT_TRUE((*listed)[0].name == "Before sky" || (*listed)[1].name == "Before sky");
  // An asset without a document: nothing to bookmark, nothing listed.
  const Uuid bare = make_asset(space, source);
  // Without a document no revision can be current, so even revision 1 gets the conflict message.
  EXPECT_EQ(create_edit_snapshot(pool(), space, bare, 1, "x").error().message(), changed);
  EXPECT_TRUE(list_edit_snapshots(pool(), space, bare).value().empty());
}

TEST_F(EditSnapshotsTest, DeleteOnlyTheAssetsOwn) {
  auto created = create_edit_snapshot(pool(), space, asset, 3, "mark");
  ASSERT_TRUE(created.has_value());
  const Uuid other = make_asset(space, source);
  // The snapshot exists and the space is right, but the asset is not its owner, so the answer is
  // the same as for an unknown id.
  EXPECT_EQ(delete_edit_snapshot(pool(), space, other, created->snapshot_id).error().message(),
            "snapshot does not exist for this zevir");
  EXPECT_TRUE(delete_edit_snapshot(pool(), space, asset, created->snapshot_id).has_value());
  // Deleting twice is an error, not a silent success.
  EXPECT_EQ(delete_edit_snapshot(pool(), space, asset, created->snapshot_id).error().message(),
            "snapshot does not exist for this zevir");
  // The snapshot only points at a revision; removing it leaves all three revisions in place.
  EXPECT_EQ(count("SELECT count(*) FROM zevir_edit_revisions WHERE document_id = $1", {document}), 3);
}

TEST_F(EditSnapshotsTest, CompositionsSaveAndList) {
  EXPECT_TRUE(list_zevir_compositions(pool(), space, asset).value().empty());
  const Uuid id = Uuid::random_v4();
  const json document{{"compositionId", id.to_string()}, {"kind", "hdr"}, {"note", "kept"}};
  auto first = save_zevir_composition(pool(), space, id, asset, "hdr", document);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->state, "draft");
  EXPECT_EQ(first->document, document);
  sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {std::string(64, 'a')});
  // Gives the draft an output and a finished state by hand, so that the next save has something to
  // reset and something to keep.
  sql("UPDATE zevir_compositions SET state = 'complete', output_blob_hash = $1, output_path = '/out/a.tif' WHERE "
      "composition_id = $2",
      {std::string(64, 'a'), id});
  // Saving under an existing id replaces the kind and document and sets the state back to draft.
  // The creation time and the recorded output survive.
  auto second = save_zevir_composition(pool(), space, id, asset, "focus_stack", json::object());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->state, "draft");
  EXPECT_EQ(second->kind, "focus_stack");
  EXPECT_EQ(second->created_at, first->created_at);
  ASSERT_TRUE(second->output_blob.has_value());
  EXPECT_EQ(second->output_path, "/out/a.tif");
  // An id of another space is left alone.
  auto foreign = save_zevir_composition(pool(), make_space(), id, asset, "hdr", document);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(), "no rows returned by a query that expected to return at least one row");
  // The kind is case-sensitive, and the document must be an object: each pair breaks just one of
  // these rules.
  for (const auto& [kind, value] : {std::pair<std::string, json>{"HDR", json::object()}, {"hdr", json::array()}}) {
    auto refused = save_zevir_composition(pool(), space, Uuid::random_v4(), asset, kind, value);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "edit document payload is invalid");
  }
  // Same instant: by id.
  Uuid low = Uuid::random_v4(), high = Uuid::random_v4();
  // The swap makes low the smaller id, and high is then saved first, so the order of insertion
  // cannot produce the expected result.
  if (high < low) std::swap(low, high);
  ASSERT_TRUE(save_zevir_composition(pool(), space, high, asset, "panorama", json::object()).has_value());
  ASSERT_TRUE(save_zevir_composition(pool(), space, low, asset, "panorama", json::object()).has_value());
  // One shared time in 2030 puts both ahead of the first composition and leaves only the id to
  // order them.
  sql("UPDATE zevir_compositions SET updated_at = '2030-01-01 00:00:00+00' WHERE composition_id IN ($1, $2)",
      {low, high});
  auto listed = list_zevir_compositions(pool(), space, asset).value();
  // The first composition and these two; the refused saves and the one from the other space added
  // nothing.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].composition_id, low);
  EXPECT_EQ(listed[1].composition_id, high);
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing

// The edit history of an asset against a real catalog.
#include "ambrisa/db/catalog/edit_history.hpp"

#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

using nlohmann::json;

// Gives each test a new space with one source in it. Both are rebuilt in SetUp, so no test sees
// the revisions of another.
class EditHistoryTest : public CatalogTest {
 protected:
  void SetUp() override {
    space = make_space();
    source = make_source(space, "/photos");
  }

  // Saves one revision over the one the caller expects to be current, with 0 for a document not
  // saved before. The hue repeats the expected number, so revision 1 carries hue 0 and a row can
  // be traced to its save. A failed ASSERT here leaves only this helper, not the test that called
  // it.
  void save(const Uuid& asset, const Uuid& document, std::int64_t expected) {
    EditDocumentWrite write;
    write.source_blob_hash = blob_of(asset);
    write.engine_build = "build-1";
    write.operations = json::array({{{"kind", "hsl"}, {"hue", expected}}});
    write.document_id = document;
    write.asset_id = asset;
    write.expected_revision = expected;
    auto saved = save_edit_document(pool(), space, write);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }

  Uuid space;
  Uuid source;
};

TEST_F(EditHistoryTest, RevisionsInOrderWithTheirBranches) {
  const Uuid asset = make_asset(space, source);
  const Uuid document = Uuid::random_v4();
  save(asset, document, 0);
  const Uuid branch = Uuid::random_v4();
  // The branch goes in between the first save and the next two. Revision 1 therefore stays without
  // a branch, while the later saves land on the active one.
  sql("INSERT INTO zevir_edit_branches (branch_id, document_id, name, source_blob_hash, head_revision, fork_revision, "
      "is_active) VALUES ($1, $2, 'Warm', $3, 1, 1, true)",
      {branch, document, blob_of(asset)});
  save(asset, document, 1);
  save(asset, document, 2);

  auto history = fetch_edit_history(pool(), space, asset);
  ASSERT_TRUE(history.has_value()) << history.error().message();
  ASSERT_EQ(history->size(), 3u);
  EXPECT_FALSE((*history)[0].branch_id.has_value());
  EXPECT_FALSE((*history)[0].branch_name.has_value());
  EXPECT_EQ((*history)[0].revision, 1);
  EXPECT_EQ((*history)[0].operations, json::array({{{"kind", "hsl"}, {"hue", 0}}}));
  EXPECT_EQ((*history)[2].branch_id, branch);
  EXPECT_EQ((*history)[2].branch_name, "Warm");
  EXPECT_EQ((*history)[2].revision, 3);
  // Less or equal, because two quick saves may carry the same time.
  EXPECT_LE((*history)[0].saved_at, (*history)[2].saved_at);

  // Another space sees nothing of the asset.
  auto other = fetch_edit_history(pool(), make_space(), asset);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->empty());
}

TEST_F(EditHistoryTest, AColumnOfAnotherTypeFailsTheWholeRead) {
  // The casts fix each column's type without any table. Null branch columns must decode, as a
  // revision outside a branch has none.
  auto rows =
      sql("SELECT * FROM (VALUES (NULL::uuid, NULL::text, 1::bigint, '[]'::jsonb, now()), "
          "(NULL::uuid, NULL::text, 2::bigint, '[]'::jsonb, now())) AS t(branch_id, branch_name, revision, operations, "
          "saved_at)");
  auto decoded = decode_edit_history_rows(rows);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->size(), 2u);
  // Only the type of revision differs from the rows above. The error has to name that column, and
  // no partial list comes back.
  auto wrong =
      sql("SELECT NULL::uuid AS branch_id, NULL::text AS branch_name, 'one'::text AS revision, "
          "'[]'::jsonb AS operations, now() AS saved_at");
  auto refused = decode_edit_history_rows(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("revision"), std::string::npos) << refused.error().message();
  // An absent column is an error too, unlike a branch_name that is present but null.
  auto missing = sql("SELECT NULL::uuid AS branch_id, 1::bigint AS revision");
  auto no_column = decode_edit_history_rows(missing);
  ASSERT_FALSE(no_column.has_value());
  EXPECT_NE(no_column.error().message().find("branch_name"), std::string::npos) << no_column.error().message();
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing

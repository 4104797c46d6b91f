// Edit documents against a real catalog: the revision rule, batches, the
// branch-change read and the branch list.
#include "ambrisa/db/catalog/edit_documents.hpp"

#include <atomic>
#include <limits>
#include <thread>

#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

using nlohmann::json;

// These tests save edit documents and check the revision each save produces. A write names the
// revision it is based on: 0 for a document not yet stored, otherwise the stored one, and a
// successful save adds one. write_for() builds a valid write and saved_document() chains such
// writes to reach a wanted revision, which tests then build on or disturb by SQL. Single saves,
// batches, the locked read and the branch list all run against the same tables, so many tests also
// count rows to prove that a refusal wrote nothing.
class EditDocumentsTest : public CatalogTest {
 protected:
  void SetUp() override {
    space = make_space();
    source = make_source(space, "/photos");
  }

  // The source hash is read from the asset at the time of the call, so a write built before the
  // original changes would carry the old hash. The engine stays at its default.
  EditDocumentWrite write_for(const Uuid& asset, const Uuid& document, std::int64_t expected, json operations = {}) {
    EditDocumentWrite write;
    write.source_blob_hash = blob_of(asset);
    write.engine_build = "build-1";
    // Default operations carry the expected revision as "ev", so each saved revision has content
    // of its own. Revision 1 holds ev 0 and revision 2 holds ev 1.
    write.operations = operations.is_null() ? json::array({{{"kind", "exposure"}, {"ev", expected}}}) : operations;
    write.document_id = document;
    write.asset_id = asset;
    write.expected_revision = expected;
    return write;
  }

  // Saves `count` revisions of a new document of the asset.
  Uuid saved_document(const Uuid& asset, int count) {
    const Uuid document = Uuid::random_v4();
    // The loop index is also the expected revision. With count 3 the writes expect 0, 1 and 2 and
    // leave the document at revision 3. With count 0 nothing is written and the id is merely a
    // fresh one.
    for (int i = 0; i < count; ++i) {
      auto saved = save_edit_document(pool(), space, write_for(asset, document, i));
      EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().message());
    }
    return document;
  }

  Uuid space;
  Uuid source;
};

TEST_F(EditDocumentsTest, RevisionRule) {
  // In the stale message, "expected" is the stored revision and "got" is the one the write named.
  // With 4 saved and a write based on 3, it reads "expected 4, got 3".
  struct Case {
    const char* name;
    int saved_before;           // revisions saved before the write
    std::int64_t expected;      // the write's expected revision
    bool other_document = false;
    bool other_source = false;
    bool other_space = false;
    const char* error;          // nullptr: revision saved_before + 1
  };
  // A write must name the stored revision exactly, so both 3 and 5 are wrong in their cases. The
  // cases for another document, source or space use a revision that would fit, so the revision
  // cannot be what refuses them.
  const Case cases[] = {
      {"first save", 0, 0, false, false, false, nullptr},
      {"first save based on a revision", 0, 3, false, false, false,
       "edit document revision is stale: expected 0, got 3"},
      {"save on the stored revision", 4, 4, false, false, false, nullptr},
      {"save on an older revision", 4, 3, false, false, false, "edit document revision is stale: expected 4, got 3"},
      {"save ahead of the stored revision", 2, 5, false, false, false,
       "edit document revision is stale: expected 2, got 5"},
      {"another document id", 1, 1, true, false, false,
       "edit document id does not match the Asset's existing document"},
      {"source other than the original", 1, 1, false, true, false,
       "edit document source blob does not match the Asset original"},
      {"asset of another space", 0, 0, false, false, true, "edit document asset does not exist in this Space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid asset = make_asset(space, source);
    const Uuid document = saved_document(asset, c.saved_before);
    auto write = write_for(asset, c.other_document ? Uuid::random_v4() : document, c.expected);
    // The hash belongs to a real blob of another asset, so the write is well formed and fails only
    // on the comparison with this asset's original.
    if (c.other_source) write.source_blob_hash = blob_of(make_asset(space, source));
    const Uuid target_space = c.other_space ? make_space() : space;
    auto saved = save_edit_document(pool(), target_space, write);
    if (c.error) {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().message(), c.error);
      // A refusal must leave the history as it was. Counting by asset, without the space, also
      // covers the case where the write was aimed at another space.
      EXPECT_EQ(count("SELECT count(*) FROM zevir_edit_revisions r JOIN zevir_edit_documents d USING (document_id) "
                      "WHERE d.asset_id = $1",
                      {asset}),
                c.saved_before);
      continue;
    }
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(saved->revision, c.saved_before + 1);
    EXPECT_EQ(saved->document_id, document);
    EXPECT_EQ(saved->operations, write.operations);
    EXPECT_EQ(saved->source_blob_hash.hex, blob_of(asset));
    // The document row holds just the latest state, while the revisions table keeps one row per
    // save. The last row must therefore carry the operations just written.
    auto rows = sql("SELECT revision, operations, branch_id FROM zevir_edit_revisions WHERE document_id = $1 ORDER BY "
                    "revision",
                    {document});
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.saved_before + 1));
    EXPECT_EQ(rows[rows.size() - 1].get<std::int64_t>("revision").value(), c.saved_before + 1);
    EXPECT_EQ(json::parse(rows[rows.size() - 1].get<Json>("operations")->text), write.operations);
    // No branch was made for this document, so its revisions belong to none.
    EXPECT_FALSE(rows[0].get<std::optional<Uuid>>("branch_id").value().has_value());
  }
}

TEST_F(EditDocumentsTest, RevisionsTheColumnCannotHoldAreRefused) {
  EXPECT_EQ(catalog_edit_revision(0).value(), 0);
  EXPECT_EQ(catalog_edit_revision(std::numeric_limits<std::int64_t>::max()).value(),
            std::numeric_limits<std::int64_t>::max());
  // The first value is 2^63, one more than a signed 64-bit integer can hold; the second is the
  // largest unsigned one. Both are refused, where a plain cast would have turned them into
  // negative numbers.
  for (std::uint64_t revision : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    auto converted = catalog_edit_revision(revision);
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error().message(), "edit document payload is invalid");
  }
  // A document already at the largest revision cannot be saved again.
  const Uuid asset = make_asset(space, source);
  const Uuid document = saved_document(asset, 1);
  // Reaching this revision by saving is out of the question, so it is set directly. The write
  // below names the same revision and is not stale; it fails because there is no next number.
  sql("UPDATE zevir_edit_documents SET revision = 9223372036854775807 WHERE document_id = $1", {document});
  auto saved = save_edit_document(pool(), space, write_for(asset, document, std::numeric_limits<std::int64_t>::max()));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "edit document payload is invalid");
}

TEST_F(EditDocumentsTest, BatchAnswersInRequestOrderAndLocksInAssetOrder) {
  std::vector<Uuid> assets{make_asset(space, source), make_asset(space, source), make_asset(space, source)};
  // Sorting gives the indexes a known order by id. The writes are then given as 2, 0, 1, so an
  // answer in asset order would differ from the order of the request.
  std::sort(assets.begin(), assets.end());
  // Given as C, A, B.
  std::vector<EditDocumentWrite> writes{write_for(assets[2], Uuid::random_v4(), 0),
                                        write_for(assets[0], Uuid::random_v4(), 0),
                                        write_for(assets[1], Uuid::random_v4(), 0)};
  auto rows = save_edit_documents(pool(), space, writes);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*rows)[i].asset_id, writes[i].asset_id);
    // Document ids are checked beside the asset ids, so a row with the right asset but the result
    // of another write would be noticed.
    EXPECT_EQ((*rows)[i].document_id, writes[i].document_id);
    EXPECT_EQ((*rows)[i].revision, 1);
  }
}

TEST_F(EditDocumentsTest, BatchIsAllOrNothing) {
  std::vector<Uuid> assets{make_asset(space, source), make_asset(space, source), make_asset(space, source)};
  std::sort(assets.begin(), assets.end());
  // The two good writes stand before the bad one both in the request and in asset order. Whichever
  // order is used, the failure comes with valid writes ahead of it, and these must be undone too.
  std::vector<EditDocumentWrite> writes{write_for(assets[0], Uuid::random_v4(), 0),
                                        write_for(assets[1], Uuid::random_v4(), 0),
                                        write_for(assets[2], Uuid::random_v4(), 7)};
  auto rows = save_edit_documents(pool(), space, writes);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "edit document revision is stale: expected 0, got 7");
  EXPECT_EQ(count("SELECT count(*) FROM zevir_edit_documents"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM zevir_edit_revisions"), 0);
}

TEST_F(EditDocumentsTest, InvalidBatchesWriteNothing) {
  const Uuid a = make_asset(space, source);
  const Uuid b = make_asset(space, source);
  const Uuid shared_document = Uuid::random_v4();
  // good() returns a fresh batch with a new document id each time, so a change made for one case
  // does not reach another.
  auto good = [&] { return std::vector<EditDocumentWrite>{write_for(a, Uuid::random_v4(), 0)}; };
  struct Case {
    const char* name;
    std::vector<EditDocumentWrite> writes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  // Either write would be valid alone. A batch may hold an asset once and a document id once,
  // since two writes to one document could not both be based on revision 0.
  cases.push_back({"the same asset twice", {write_for(a, Uuid::random_v4(), 0), write_for(a, Uuid::random_v4(), 0)}});
  cases.push_back({"one document id for two assets", {write_for(a, shared_document, 0), write_for(b, shared_document, 0)}});
  // Takes a valid batch of one and applies the change to its single write, so only that change can
  // cause the refusal.
  auto modified = [&](auto change) {
    auto writes = good();
    change(writes[0]);
    return writes;
  };
  cases.push_back({"engine in other letter case", modified([](auto& w) { w.engine = "Rezederu"; })});
  // U+3000 is the ideographic space. Blankness is thus judged by more than ASCII spaces.
  cases.push_back({"blank engine build", modified([](auto& w) { w.engine_build = " \u3000 "; })});
  cases.push_back({"engine build of 121 bytes", modified([](auto& w) { w.engine_build = std::string(121, 'b'); })});
  cases.push_back({"negative expected revision", modified([](auto& w) { w.expected_revision = -1; })});
  cases.push_back({"operations as an object", modified([](auto& w) { w.operations = json::object(); })});
  std::vector<EditDocumentWrite> oversized;
  // All writes are built for asset a, because write_for() needs a real asset to read the hash
  // from. The next loop then gives each its own asset id, so the batch is not refused for
  // repeating an asset.
  for (int i = 0; i < 2001; ++i) oversized.push_back(write_for(a, Uuid::random_v4(), 0));
  for (auto& w : oversized) w.asset_id = Uuid::random_v4();
  cases.push_back({"2001 writes", std::move(oversized)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = save_edit_documents(pool(), space, c.writes);
    ASSERT_FALSE(rows.has_value());
    // The assets of the oversized batch do not exist. Getting the payload message instead of one
    // about a missing asset shows that the size is checked before the assets are looked up.
    EXPECT_EQ(rows.error().message(), "edit document payload is invalid");
  }
  EXPECT_EQ(count("SELECT count(*) FROM zevir_edit_documents"), 0);
  // The limit itself is accepted, and 120 bytes of build are.
  auto at_limit = good();
  // 120 bytes is the longest build accepted; the 121 bytes above are one too many.
  at_limit[0].engine_build = std::string(120, 'b');
  EXPECT_TRUE(save_edit_documents(pool(), space, at_limit).has_value());
}

TEST_F(EditDocumentsTest, TwoConcurrentSavesOnOneRevisionGiveOneSuccessAndOneStaleError) {
  const Uuid asset = make_asset(space, source);
  const Uuid document = saved_document(asset, 4);
  // Hold the asset row so both saves are waiting on it when it is released.
  auto holder = pool().begin();
  ASSERT_TRUE(holder.has_value());
  // FOR UPDATE locks the row until the holder's transaction ends. Saves that need a lock on the
  // asset have to wait, while plain reads such as the one in write_for() still go through.
  ASSERT_TRUE((*holder)->query("SELECT 1 FROM assets WHERE asset_id = $1 FOR UPDATE", {asset}).has_value());
  // Both slots start as errors and the vector is never resized, so each thread can write its own
  // element without touching the other's.
  std::vector<std::expected<EditDocumentRow, DbError>> results(2, std::unexpected(DbError(DbErrorCode::InvalidEditDocument)));
  std::vector<std::thread> savers;
  for (int i = 0; i < 2; ++i) {
    savers.emplace_back([&, i] { results[i] = save_edit_document(pool(), space, write_for(asset, document, 4)); });
  }
  // Gives both threads time to reach the lock before it is released. The expected outcome does not
  // depend on which of them gets it first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(holder->commit().has_value());
  for (auto& saver : savers) saver.join();
  int successes = 0;
  for (const auto& result : results) {
    if (result) {
      ++successes;
      EXPECT_EQ(result->revision, 5);
    } else {
      // The loser sees the winner's revision 5, not the 4 that both started from. It must read the
      // revision after the wait, or both saves would succeed and one would be lost.
      EXPECT_EQ(result.error().message(), "edit document revision is stale: expected 5, got 4");
    }
  }
  EXPECT_EQ(successes, 1);
  // Four earlier revisions and one from the winner make 5.
  EXPECT_EQ(count("SELECT count(*) FROM zevir_edit_revisions WHERE document_id = $1", {document}), 5);
}

TEST_F(EditDocumentsTest, SavesMoveTheActiveBranchAndKeepItsSource) {
  const Uuid asset = make_asset(space, source);
  const Uuid document = saved_document(asset, 1);
  const Uuid branch = Uuid::random_v4();
  // The branch is put at revision 1 and marked active by SQL, after the first save. That revision
  // has no branch, and only the next save can be tied to this one.
  sql("INSERT INTO zevir_edit_branches (branch_id, document_id, name, source_blob_hash, head_revision, fork_revision, "
      "is_active) VALUES ($1, $2, 'Main', $3, 1, 1, true)",
      {branch, document, blob_of(asset)});
  auto saved = save_edit_document(pool(), space, write_for(asset, document, 1));
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // The alias gives the value the same column name that count(*) yields in the other queries. The
  // head must have moved from 1 to 2 along with the document.
  EXPECT_EQ(count("SELECT head_revision AS count FROM zevir_edit_branches WHERE branch_id = $1", {branch}), 2);
  auto row = sql("SELECT branch_id FROM zevir_edit_revisions WHERE document_id = $1 AND revision = 2", {document});
  EXPECT_EQ(row[0].get<std::optional<Uuid>>("branch_id").value(), branch);

  // The branch was made for another original: the asset's own no longer fits it.
  const std::string other = blob_of(make_asset(space, source));
  // Only the branch is changed here. The write still carries the asset's true original and the
  // right revision, so it is the active branch's source that makes the save fail.
  sql("UPDATE zevir_edit_branches SET source_blob_hash = $1 WHERE branch_id = $2", {other, branch});
  auto refused = save_edit_document(pool(), space, write_for(asset, document, 2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "edit document source blob does not match the Asset original");
}

TEST_F(EditDocumentsTest, FetchReturnsTheStoredDocument) {
  const Uuid asset = make_asset(space, source);
  // An asset without a document is a normal answer: the call succeeds and holds an empty optional.
  // An asset asked for through another space gives the same.
  EXPECT_FALSE(fetch_edit_document(pool(), space, asset).value().has_value());
  const Uuid document = saved_document(asset, 2);
  auto fetched = fetch_edit_document(pool(), space, asset);
  ASSERT_TRUE(fetched.has_value() && fetched->has_value());
  EXPECT_EQ((*fetched)->document_id, document);
  EXPECT_EQ((*fetched)->revision, 2);
  EXPECT_EQ((*fetched)->engine, "rezederu");
  // Two saves were made, with ev 0 and then ev 1. The fetch returns the latest operations, not the
  // first ones or a combination of both.
  EXPECT_EQ((*fetched)->operations, json::array({{{"kind", "exposure"}, {"ev", 1}}}));
  EXPECT_FALSE(fetch_edit_document(pool(), make_space(), asset).value().has_value());
}

// A branch change reads the document under a lock and names the revision it expects, by the same
// rule as a save. Unlike the plain fetch, a missing document is an error here.
TEST_F(EditDocumentsTest, LockedReadForABranchChange) {
  const Uuid bare = make_asset(space, source);
  const Uuid asset = make_asset(space, source);
  saved_document(asset, 3);
  struct Case {
    const char* name;
    Uuid asset;
    std::int64_t expected;
    const char* error;
  };
  const Case cases[] = {
      {"no document", bare, 0, "version does not exist for this zevir"},
      {"one below the stored revision", asset, 2, "edit document revision is stale: expected 3, got 2"},
      {"the stored revision", asset, 3, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Row locks last as long as their transaction, so each case uses its own, and tx lives for one
    // pass of the loop only.
    auto tx = pool().begin();
    ASSERT_TRUE(tx.has_value());
    auto row = load_edit_document_for_update(tx->connection(), space, c.asset, c.expected);
    if (c.error) {
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error().message(), c.error);
    } else {
      ASSERT_TRUE(row.has_value()) << row.error().message();
      EXPECT_EQ(row->revision, 3);
    }
  }
  // The original replaced since the save: refused even at the right revision.
  sql("INSERT INTO blobs (blob_hash) VALUES (encode(sha256('replacement'::bytea), 'hex'))");
  sql("UPDATE assets SET original_blob_hash = encode(sha256('replacement'::bytea), 'hex') WHERE asset_id = $1",
      {asset});
  auto tx = pool().begin();
  // Revision 3 was accepted in the loop above, so the changed original is the only reason left to
  // refuse it.
  auto row = load_edit_document_for_update(tx->connection(), space, asset, 3);
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().message(), "edit document source blob does not match the Asset original");
}

TEST_F(EditDocumentsTest, BranchListOrderAndDeletedParents) {
  const Uuid asset = make_asset(space, source);
  EXPECT_TRUE(list_edit_branch_rows(pool(), space, asset).value().empty());
  const Uuid document = saved_document(asset, 1);
  Uuid low = Uuid::random_v4();
  Uuid high = Uuid::random_v4();
  // Both children get the same creation time, so the id has to decide. Ordering the random ids
  // first makes the expected result certain.
  if (high < low) std::swap(low, high);
  const Uuid parent = Uuid::random_v4();
  const char* insert =
      "INSERT INTO zevir_edit_branches (branch_id, document_id, name, source_blob_hash, head_revision, fork_revision, "
      "parent_branch_id, created_at) VALUES ($1, $2, $3, $4, 1, 1, $5, '2024-01-01 00:00:00+00')";
  sql(insert, {parent, document, "parent", blob_of(asset), std::optional<Uuid>{}});
  // The earlier date would place the parent first in the list. After its deletion the list must
  // begin with the children.
  sql("UPDATE zevir_edit_branches SET created_at = '2023-01-01 00:00:00+00' WHERE branch_id = $1", {parent});
  // high is inserted before low on purpose of the check: an answer in insertion order would put
  // high first, while the list is expected to start with the lower id.
  sql(insert, {high, document, "high", blob_of(asset), std::optional<Uuid>(parent)});
  sql(insert, {low, document, "low", blob_of(asset), std::optional<Uuid>(parent)});
  sql("DELETE FROM zevir_edit_branches WHERE branch_id = $1", {parent});
  auto branches = list_edit_branch_rows(pool(), space, asset);
  ASSERT_TRUE(branches.has_value()) << branches.error().message();
  ASSERT_EQ(branches->size(), 2u);
  EXPECT_EQ((*branches)[0].branch_id, low);
  EXPECT_EQ((*branches)[1].branch_id, high);
  // Deleting a parent keeps its children and empties their link to it. This list still shows them,
  // unlike the gallery, which takes only branches that have a parent.
  EXPECT_FALSE((*branches)[0].parent_branch_id.has_value());
  EXPECT_EQ((*branches)[0].name, "low");
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing

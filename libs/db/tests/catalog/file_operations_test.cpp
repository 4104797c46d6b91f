// The file-operations journal on its own: planning refusals, the guarded
// state changes, and commits that follow (or undo) the disk in the catalog.
#include "ambrisa/db/catalog/file_operations.hpp"

#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog {
namespace {

using testing::AssetSpec;

// The members are initialised in the order they are declared, so space has to stay above source,
// which is built from it.
class FileOperationJournal : public testing::CatalogTest {
 protected:
  Uuid space = make_space();
  Uuid source = make_source(space, "/library");

  // Copies the given spec and then overrides the state and path, so flags such as trashed carry
  // over. A hashed file is what planning asks for.
  Uuid hashed_asset(const std::string& path, const AssetSpec& base = {}) {
    AssetSpec spec = base;
    spec.file_state = "hashed";
    spec.relative_path = path;
    return make_asset(space, source, spec);
  }
  // Fills the plan by position with a new operation id, so two plans never share one by accident.
  // Nothing is checked here, which lets the tests build bad requests.
  FileOperationPlan plan(const Uuid& asset, std::string kind, std::string from, std::string to) {
    return {Uuid::random_v4(), space, source, asset, std::move(kind), std::move(from), std::move(to)};
  }
  // Sorted by path, so a result can be compared with a literal list.
  std::vector<std::string> sources_of(const Uuid& asset) {
    std::vector<std::string> paths;
    for (const auto& row : sql("SELECT relative_path FROM asset_sources WHERE asset_id = $1 ORDER BY 1", {asset})) {
      paths.push_back(*row.get<std::string>("relative_path"));
    }
    return paths;
  }
};

TEST_F(FileOperationJournal, PlanningRefusals) {
  const Uuid asset = hashed_asset("a/x.jpg");
  AssetSpec trashed_spec;
  trashed_spec.trashed = true;
  const Uuid trashed = hashed_asset("a/t.jpg", trashed_spec);
  AssetSpec unhashed;
  unhashed.relative_path = "a/u.jpg";
  // This asset keeps the default file state instead of hashed, which is what its case is refused
  // for.
  const Uuid discovered = make_asset(space, source, unhashed);
  // A row in the missing state with no asset of its own. It still occupies its path, so a copy
  // onto it is a conflict.
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
      "state) VALUES ($1, 'a/missing.jpg', 1, 1, 'missing')",
      {source});
  // Malformed requests and files not yet hashed give InvalidFileOperation. An asset that is
  // trashed or does not have the source path gives AssetNotFound, and an occupied target gives
  // FileOperationConflict.
  struct Case {
    FileOperationPlan request;
    DbErrorCode code;
  } cases[] = {
      {plan(asset, "move", "  ", "b/x.jpg"), DbErrorCode::InvalidFileOperation},
      {plan(asset, "move", "a/x.jpg", "a/x.jpg"), DbErrorCode::InvalidFileOperation},
      {plan(asset, "Move", "a/x.jpg", "b/x.jpg"), DbErrorCode::InvalidFileOperation},
      {plan(asset, "move", "a/other.jpg", "b/x.jpg"), DbErrorCode::AssetNotFound},
      {plan(trashed, "recoverable_trash", "a/t.jpg", ".ambrisa-trash/1/a/t.jpg"), DbErrorCode::AssetNotFound},
      {plan(discovered, "move", "a/u.jpg", "b/u.jpg"), DbErrorCode::InvalidFileOperation},
      {plan(asset, "copy", "a/x.jpg", "a/missing.jpg"), DbErrorCode::FileOperationConflict},
  };
  for (const auto& c : cases) {
    auto planned = plan_file_operation(pool(), c.request);
    ASSERT_FALSE(planned) << c.request.target_relative_path;
    EXPECT_EQ(planned.error().code(), c.code) << c.request.source_relative_path << " " << c.request.operation_kind;
  }
  // Another space's asset is unknown here.
  FileOperationPlan foreign = plan(asset, "move", "a/x.jpg", "b/x.jpg");
  // Only the space differs from a request that would be accepted, so the refusal can come from
  // nothing else.
  foreign.space_id = make_space();
  EXPECT_EQ(plan_file_operation(pool(), foreign).error().code(), DbErrorCode::AssetNotFound);
  // A refused plan must leave no journal row behind.
  EXPECT_EQ(count("SELECT count(*) FROM file_operations"), 0);
}

TEST_F(FileOperationJournal, AmbiguousPartnerIsAConflict) {
  const Uuid raw = hashed_asset("2024/IMG_1.CR2");
  const Uuid jpeg = hashed_asset("2024/IMG_1.JPG");
  // The JPEG asset now has two files in the folder that match the raw file's stem when case is
  // ignored, IMG_1.JPG and img_1.jpeg. The partner that should follow the rename is not unique, so
  // planning refuses instead of picking one.
  add_file(source, jpeg, "2024/img_1.jpeg", "hashed");
  sql("INSERT INTO media_groups (group_id, space_id, group_kind, primary_asset_id, companion_asset_id, "
      "pair_observation_digest) VALUES ($1, $2, 'raw_jpeg', $3, $4, repeat('a', 64))",
      {Uuid::random_v4(), space, raw, jpeg});
  auto planned = plan_file_operation(pool(), plan(raw, "rename", "2024/IMG_1.CR2", "2024/Trip.CR2"));
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().code(), DbErrorCode::FileOperationConflict);
}

// Takes one copy from planned through applying and its commit, then through rolling_back to
// rolled_back. Two kinds of refusal are kept apart: an error for a request that is not valid, and
// a plain false where a guarded change does not apply to the current state.
TEST_F(FileOperationJournal, GuardedStatesAndCommits) {
  const Uuid asset = hashed_asset("a/x.jpg");
  auto planned = plan_file_operation(pool(), plan(asset, "copy", "a/x.jpg", "b/x.jpg"));
  ASSERT_TRUE(planned) << planned.error().message();
  const Uuid id = planned->operation_id;
  EXPECT_EQ(planned->state, "planned");
  EXPECT_EQ(commit_file_operation(pool(), id).error().code(), DbErrorCode::InvalidFileOperation);
  // The planned state comes only from planning; it cannot be set.
  EXPECT_EQ(set_file_operation_state(pool(), id, "planned", std::nullopt).error().code(),
            DbErrorCode::InvalidFileOperation);
  // The star reads the bool inside a successful result. An operation that has not begun applying
  // can neither fail nor, on the next line, report progress.
  EXPECT_FALSE(*set_file_operation_state(pool(), id, "failed", std::string("no")));
  EXPECT_FALSE(*update_file_operation_progress(pool(), id, 0, std::nullopt));
  EXPECT_TRUE(*set_file_operation_state(pool(), id, "applying", std::nullopt));
  // The second identical change returns false, so of two callers only one gets to start the work.
  EXPECT_FALSE(*set_file_operation_state(pool(), id, "applying", std::nullopt));
  // Progress may reach the total but not pass it: 5 of 4 is an error, 4 of 4 is stored.
  EXPECT_EQ(update_file_operation_progress(pool(), id, 5, 4).error().code(), DbErrorCode::InvalidFileOperation);
  EXPECT_TRUE(*update_file_operation_progress(pool(), id, 4, 4));

  EXPECT_TRUE(*commit_file_operation(pool(), id));
  // Committing again changes nothing and returns false, so a repeat after an interruption does no
  // harm to the catalog.
  EXPECT_FALSE(*commit_file_operation(pool(), id));
  // A copy adds a source to the same asset and keeps the original. The new file row is already
  // hashed with the asset's blob.
  EXPECT_EQ(sources_of(asset), (std::vector<std::string>{"a/x.jpg", "b/x.jpg"}));
  EXPECT_EQ(count("SELECT count(*) FROM library_files WHERE relative_path = 'b/x.jpg' AND state = 'hashed' AND "
                  "blob_hash = $1",
                  {blob_of(asset)}),
            1);

  // The same commit call now works backwards, because the state tells it which way to go: it
  // removes the source and file row that the copy added.
  EXPECT_TRUE(*set_file_operation_state(pool(), id, "rolling_back", std::nullopt));
  EXPECT_TRUE(*commit_file_operation(pool(), id));
  EXPECT_EQ(sources_of(asset), std::vector<std::string>{"a/x.jpg"});
  EXPECT_EQ(count("SELECT count(*) FROM library_files WHERE relative_path = 'b/x.jpg'"), 0);

  auto fetched = fetch_file_operation(pool(), id);
  // The outer result says whether the read worked, the inner one whether the operation exists. An
  // unknown id, tested last, is a success with nothing in it.
  ASSERT_TRUE(fetched && *fetched);
  EXPECT_EQ((*fetched)->root_path, "/library");
  EXPECT_EQ((*fetched)->operation.state, "rolled_back");
  EXPECT_TRUE((*fetched)->operation.completed_at.has_value());
  EXPECT_EQ((*fetched)->moves.size(), 1u);
  EXPECT_FALSE(*fetch_file_operation(pool(), Uuid::random_v4()));
}

TEST_F(FileOperationJournal, TrashCommitMarksAndUnmarksTheAssetsOnce) {
  const Uuid asset = hashed_asset("a/x.jpg");
  auto planned = plan_file_operation(pool(), plan(asset, "recoverable_trash", "a/x.jpg", ".ambrisa-trash/op/a/x.jpg"));
  ASSERT_TRUE(planned) << planned.error().message();
  ASSERT_TRUE(*set_file_operation_state(pool(), planned->operation_id, "applying", std::nullopt));
  ASSERT_TRUE(*commit_file_operation(pool(), planned->operation_id));
  // The version is selected under the name count so that the count helper can read it. It is 1
  // after the commit, and the row matches only while the asset is trashed.
  EXPECT_EQ(count("SELECT organization_version AS count FROM assets WHERE asset_id = $1 AND trashed_at IS NOT NULL", {asset}), 1);
  auto found = find_restorable_trash_operation(pool(), space, asset);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, planned->operation_id);
  EXPECT_FALSE(*find_restorable_trash_operation(pool(), make_space(), asset));

  ASSERT_TRUE(*set_file_operation_state(pool(), planned->operation_id, "rolling_back", std::nullopt));
  ASSERT_TRUE(*commit_file_operation(pool(), planned->operation_id));
  // Restoring is a change of its own, so the version rises to 2 and does not return to its earlier
  // value.
  EXPECT_EQ(count("SELECT organization_version AS count FROM assets WHERE asset_id = $1 AND trashed_at IS NULL", {asset}), 2);
  EXPECT_EQ(sources_of(asset), std::vector<std::string>{"a/x.jpg"});
  // Once rolled back, the operation is no longer offered for restoring.
  EXPECT_FALSE(*find_restorable_trash_operation(pool(), space, asset));

  // Passing 0 still returns the one operation, even though it is already rolled back.
  auto listed = list_file_operations(pool(), space, 0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace ambrisa::db::catalog

// The files family on a real catalog and real files: trash, restore and undo
// through the operation table, the restore of an asset only marked trashed,
// the journal listing and the trash and thumbnail summaries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "command_test_support.hpp"

namespace ambrisa::commands {
namespace {

using platform::Uuid;
namespace fs = std::filesystem;

// Each test gets its own migrated database, a library folder on disk and a context that names the
// pool and the space. Operations are called with relative paths only; the folder they resolve
// against is the root_path stored in the library row.
class FilesFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random id in the folder name keeps runs on the same machine from sharing files, and lets
    // TearDown remove the whole tree.
    root_ = fs::temp_directory_path() / ("ambrisa-files-" + Uuid::random_v4().to_string());
    fs::create_directories(root_);
    space_ = Uuid::random_v4();
    library_ = Uuid::random_v4();
    // The space row goes in before the library row that names it.
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {space_});
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path) VALUES ($1, $2, $3)",
        {library_, space_, root_.string()});
    context_.catalog = &db_.pool();
    context_.space = space_;
  }
  void TearDown() override { fs::remove_all(root_); }

  // ASSERT_TRUE returns from this helper only. After a failed statement the test is marked failed
  // but its body goes on, so the first failure printed is the one to look at.
  void sql(const std::string& text, const db::Params& params = {}) {
    auto conn = db_.pool().acquire();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(text, params);
    ASSERT_TRUE(done) << text << ": " << done.error().message();
  }

  // The query must name its result column b. A missing row, a failed query and a null value all
  // come back as false, so a false result alone does not prove that the row exists.
  bool query_bool(const std::string& text, const db::Params& params) {
    auto conn = db_.pool().acquire();
    auto row = (*conn)->query_one(text, params);
    return row && row->get<bool>("b").value_or(false);
  }

  // A hashed file on disk bound to a new image asset.
  Uuid put(const std::string& relative, const std::string& content) {
    // For "2024/IMG_1.JPG" this makes the 2024 folder; for "a.jpg" the parent is the root, which
    // already exists.
    fs::create_directories((root_ / relative).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // bytes are on disk before an operation looks for them. Binary mode keeps the file length
    // equal to content.size(), which the library row records.
    std::ofstream(root_ / relative, std::ios::binary) << content;
    const std::string hash = platform::sha256_hex(content);
    const Uuid asset = Uuid::random_v4();
    // Blobs are keyed by content hash, so two files with equal content share one row and the
    // second insert has to be ignored.
    sql("INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING", {hash});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, 'image')",
        {asset, space_, hash});
    // The length is the real one, while the modification time is the constant 7 and not that of
    // the file on disk.
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "blob_hash, state) VALUES ($1, $2, $3, 7, $4, 'hashed')",
        {library_, relative, static_cast<std::int64_t>(content.size()), hash});
    // The library id and relative path are repeated in the file, version and source rows; that
    // pair is what ties the path on disk to its hash and to the asset.
    sql("INSERT INTO library_file_versions (library_id, relative_path, blob_hash) VALUES ($1, $2, $3)",
        {library_, relative, hash});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)",
        {library_, relative, asset});
    return asset;
  }

  // This reads the catalog mark only. Where the file lies is checked separately with fs::exists.
  bool trashed(const Uuid& asset) {
    return query_bool("SELECT trashed_at IS NOT NULL AS b FROM assets WHERE asset_id = $1", {asset});
  }

  // The desktop is the default program; a test passes Program::server where it wants the server's
  // behaviour.
  CommandResult call(std::string_view name, const nlohmann::json& input, Program program = Program::desktop) {
    return run_operation(context_, name, input, program);
  }


  // Declared before context_, so it is destroyed after it; the context holds the address of this
  // database's pool.
  testsupport::MigratedDatabase db_;
  fs::path root_;
  Uuid space_;
  Uuid library_;
  CommandContext context_;
};

// One five-byte file goes through the trash and back, then through a move and its undo. Each step
// needs the file where the step before left it.
TEST_F(FilesFamily, TrashThenRestoreThenUndoOnRealFiles) {
  const Uuid asset = put("2024/IMG_1.JPG", "first");
  auto empty = call("recoverable_trash_summary", nlohmann::json::object());
  ASSERT_TRUE(empty);
  // Comparing the whole object also fails on an extra key. With nothing in the trash the counts
  // are zero and the date is null.
  EXPECT_EQ(*empty, (nlohmann::json{{"operationCount", 0}, {"fileCount", 0}, {"storedBytes", 0},
                                    {"oldestTrashedAt", nullptr}}));

  auto trash = call("recoverably_trash_asset", {{"assetId", asset.to_string()}, {"sourceRelativePath", "2024/IMG_1.JPG"}});
  ASSERT_TRUE(trash) << message_of(trash);
  // This id names the trash folder on disk, comes back in the restore's reply and is the one whose
  // second undo is refused.
  const std::string trash_id = (*trash)["operationId"];
  EXPECT_EQ((*trash)["state"], "applied");
  EXPECT_FALSE((*trash)["completedAt"].is_null());
  EXPECT_FALSE(fs::exists(root_ / "2024/IMG_1.JPG"));
  // The relative path is kept whole below a folder named after the operation, so files of the same
  // name from different operations do not collide.
  EXPECT_TRUE(fs::exists(root_ / (".ambrisa-trash/" + trash_id + "/2024/IMG_1.JPG")));
  EXPECT_TRUE(trashed(asset));

  auto summary = call("recoverable_trash_summary", nlohmann::json::object());
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["operationCount"], 1);
  EXPECT_EQ((*summary)["fileCount"], 1);
  // The content "first" is five bytes long.
  EXPECT_EQ((*summary)["storedBytes"], 5);

  auto restored = call("restore_recoverably_trashed_asset", {{"assetId", asset.to_string()}});
  ASSERT_TRUE(restored) << message_of(restored);
  // The restore answers with the trash operation itself, now rolled back, and not with a new one.
  EXPECT_EQ((*restored)["operationId"], trash_id);
  EXPECT_EQ((*restored)["state"], "rolled_back");
  EXPECT_TRUE(fs::exists(root_ / "2024/IMG_1.JPG"));
  EXPECT_FALSE(trashed(asset));

  // The restore is the undo of the trash: undoing it again is refused.
  auto undo_again = call("undo_file_operation", {{"operationId", trash_id}});
  ASSERT_FALSE(undo_again);
  EXPECT_EQ(message_of(undo_again), "file operation is unavailable or no longer undoable: " + trash_id);

  auto moved = call("move_asset", {{"assetId", asset.to_string()},
                                   {"sourceRelativePath", "2024/IMG_1.JPG"},
                                   {"targetRelativePath", "2025/IMG_1.JPG"}});
  ASSERT_TRUE(moved) << message_of(moved);
  EXPECT_TRUE(fs::exists(root_ / "2025/IMG_1.JPG"));
  // The move was made by the desktop and is undone by the server: both programs act on the same
  // recorded operation.
  auto undone = call("undo_file_operation", {{"operationId", (*moved)["operationId"]}}, Program::server);
  ASSERT_TRUE(undone) << message_of(undone);
  EXPECT_EQ((*undone)["state"], "rolled_back");
  EXPECT_TRUE(fs::exists(root_ / "2024/IMG_1.JPG"));
  EXPECT_FALSE(fs::exists(root_ / "2025/IMG_1.JPG"));

  auto listed = call("file_operations", nlohmann::json::object());
  ASSERT_TRUE(listed);
  // Two entries, the trash and the move. The restore and the undo changed those entries, and the
  // refused undo added none.
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0]["operationId"], (*moved)["operationId"]);  // newest first
  EXPECT_EQ((*listed)[1]["operationKind"], "recoverable_trash");
}

// The asset has a trashed_at mark but no trash operation behind it, so there is no file to bring
// back. The calls run in order from refusal, through the server's untouched mark, to the desktop's
// clearing of it.
TEST_F(FilesFamily, RestoreOfAnAssetOnlyMarkedTrashed) {
  const Uuid asset = put("a.jpg", "a");
  auto not_trashed = call("restore_recoverably_trashed_asset", {{"assetId", asset.to_string()}});
  ASSERT_FALSE(not_trashed);
  EXPECT_EQ(message_of(not_trashed), "the Asset is not in recoverable Trash");
  // Setting the mark by SQL leaves the file in place and records no operation.
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {asset});
  // The server answers null and leaves the mark; the desktop clears it.
  auto server = call("restore_recoverably_trashed_asset", {{"assetId", asset.to_string()}}, Program::server);
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->is_null());
  EXPECT_TRUE(trashed(asset));
  // An asset of another space is not touched.
  CommandContext other = context_;
  // The copy keeps the same pool and the asset id is a real one, so the space is all that differs
  // from the calls around it.
  other.space = Uuid::random_v4();
  auto foreign = run_operation(other, "restore_recoverably_trashed_asset", {{"assetId", asset.to_string()}},
                               Program::desktop);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(trashed(asset));
  auto desktop = call("restore_recoverably_trashed_asset", {{"assetId", asset.to_string()}});
  ASSERT_TRUE(desktop) << message_of(desktop);
  // With no operation to return, the desktop answers null just as the server did; only the mark
  // shows the difference.
  EXPECT_TRUE(desktop->is_null());
  EXPECT_FALSE(trashed(asset));
}

// One bad source refuses the whole list, and the wording of the refusal depends on the program.
TEST_F(FilesFamily, TrashListNamesTheSelectionOnTheDesktop) {
  const Uuid asset = put("a.jpg", "a");
  // Both entries name the same asset. The first source exists, so the failure has to come from the
  // second.
  const nlohmann::json input = {
      {"assets", {{{"assetId", asset.to_string()}, {"sourceRelativePath", "a.jpg"}},
                  {{"assetId", asset.to_string()}, {"sourceRelativePath", "missing.jpg"}}}}};
  EXPECT_EQ(message_of(call("recoverably_trash_assets", input)), "a selected Asset source is missing or ambiguous");
  EXPECT_EQ(message_of(call("recoverably_trash_assets", input, Program::server)),
            "the Asset source is missing or ambiguous");
  // The valid first entry was not trashed by either call, so a refused list leaves its files where
  // they were.
  EXPECT_TRUE(fs::exists(root_ / "a.jpg"));
}

// The summary is built from the rows alone: the cache paths used here name no files that the test
// creates.
TEST_F(FilesFamily, ThumbnailCacheSummaryCountsTheCatalogRows) {
  auto empty = call("thumbnail_cache_summary", nlohmann::json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (nlohmann::json{{"artifactCount", 0}, {"catalogBytes", 0}, {"oldestAccessedAt", nullptr},
                                    {"newestAccessedAt", nullptr}}));
  const Uuid asset = put("a.jpg", "a");
  // Two tiers of one asset count as two artifacts, and their sizes add up to 100 + 20 = 120.
  sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, last_accessed_at) VALUES "
      "($1, 'grid', 'g', 100, '2024-01-02T03:04:05.120Z'), ($1, 'tiny', 't', 20, '2024-02-01T00:00:00Z')",
      {asset});
  auto summary = call("thumbnail_cache_summary", nlohmann::json::object(), Program::server);
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["artifactCount"], 2);
  EXPECT_EQ((*summary)["catalogBytes"], 120);
  // A fraction is written with three digits, while the whole second below is written with none.
  EXPECT_EQ((*summary)["oldestAccessedAt"], "2024-01-02T03:04:05.120Z");
  EXPECT_EQ((*summary)["newestAccessedAt"], "2024-02-01T00:00:00Z");
}

}  // namespace
}  // namespace ambrisa::commands

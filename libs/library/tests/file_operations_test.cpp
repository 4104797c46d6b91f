// Journalled file operations over a real catalog and real files: target
// checks, companions moving with the original, copies and their undo, the
// recoverable trash as one unit, and paths that try to leave the library root.
#include <gtest/gtest.h>

#include <fstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ambrisa/db/catalog/file_operations.hpp"
#include "ambrisa/library/file_operation_checkpoint.hpp"
#include "ambrisa/library/file_operations.hpp"
#include "ambrisa/library/remote_files.hpp"
#include "catalog_fixture.hpp"

namespace ambrisa::library {
namespace {

using platform::Uuid;
using testing::CatalogTest;
using testing::TempDir;
namespace fs = std::filesystem;

// The reserved-name rows show that only the part before the last dot is compared, in any letter
// case: "con.jpg" has the stem "con" and is refused, while "con.tar.gz" has the stem "con.tar" and
// passes. COM10 and console pass because the match is on the whole stem, not on a prefix. Outer
// spaces are trimmed first, so a name of spaces alone ends up as refused as an empty one. A bad
// source path is refused too, even when the new name is fine.
TEST(FileOperationTargets, RenameNames) {
  // The name with a zero byte is built with an explicit length of 9. Without it the string would
  // end at the zero and the row would test the harmless name "na".
  struct Case {
    std::string source, name;
    std::optional<std::string> target;  // none: refused
  } cases[] = {
      {"2024/IMG_1.jpg", "  IMG_2.jpg  ", "2024/IMG_2.jpg"},
      {"IMG_1.jpg", "new.jpg", "new.jpg"},
      {"2024/IMG_1.jpg", "COM10.jpg", "2024/COM10.jpg"},
      {"2024/IMG_1.jpg", "console.jpg", "2024/console.jpg"},
      {"2024/IMG_1.jpg", "con.tar.gz", "2024/con.tar.gz"},
      {"2024/IMG_1.jpg", "IMG_1.jpg", std::nullopt},
      {"2024/IMG_1.jpg", "", std::nullopt},
      {"2024/IMG_1.jpg", "   ", std::nullopt},
      {"2024/IMG_1.jpg", ".", std::nullopt},
      {"2024/IMG_1.jpg", "..", std::nullopt},
      {"2024/IMG_1.jpg", "a/b.jpg", std::nullopt},
      {"2024/IMG_1.jpg", "a\\b.jpg", std::nullopt},
      {"2024/IMG_1.jpg", "name.", std::nullopt},
      {"2024/IMG_1.jpg", "name\x01.jpg", std::nullopt},
      {"2024/IMG_1.jpg", std::string("na\0me.jpg", 9), std::nullopt},
      {"2024/IMG_1.jpg", "name\xC2\x85x.jpg", std::nullopt},  // U+0085 inside the name
      {"2024/IMG_1.jpg", "CON", std::nullopt},
      {"2024/IMG_1.jpg", "con.jpg", std::nullopt},
      {"2024/IMG_1.jpg", "Lpt1.txt", std::nullopt},
      {"2024/IMG_1.jpg", "COM9.jpeg", std::nullopt},
      {"../IMG_1.jpg", "x.jpg", std::nullopt},
      {"2024//IMG_1.jpg", "x.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    auto target = validate_rename_target(c.source, c.name);
    if (c.target) {
      // The ASSERT forms end the test before the next line reads a target or an error that the
      // result does not hold.
      ASSERT_TRUE(target) << c.name << ": " << target.error().message();
      EXPECT_EQ(*target, *c.target);
    } else {
      ASSERT_FALSE(target) << c.name;
      EXPECT_TRUE(target.error().message().starts_with("invalid same-directory rename target: ")) << c.name;
    }
  }
}

// Unlike a rename, a move takes a whole path relative to the library root. The trash folder is
// refused only as the first component, so "sub/.ambrisa-trash/x.jpg" is an ordinary folder path.
// The source's own path is refused as well, since nothing would move.
TEST(FileOperationTargets, MoveTargets) {
  struct Case {
    std::string target;
    bool accepted;
  } cases[] = {
      {"2025/IMG_1.jpg", true},
      {"sub/.ambrisa-trash/x.jpg", true},
      {"/2025/IMG_1.jpg", false},
      {"2025//IMG_1.jpg", false},
      {"2025/", false},
      {"./IMG_1.jpg", false},
      {"2025/../../IMG_1.jpg", false},
      {"2025\\IMG_1.jpg", false},
      {".ambrisa-trash/x.jpg", false},
      {"2024/IMG_1.jpg", false},
      {"   ", false},
      {std::string("a\0b.jpg", 7), false},
      {"a\x7f.jpg", false},
  };
  for (const auto& c : cases) {
    auto checked = validate_move_target("2024/IMG_1.jpg", c.target);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.target;
    if (!checked) {
      // The message quotes the target untouched. Joining std::string values keeps an embedded zero
      // byte, so the row with the 7-byte name compares in full.
      EXPECT_EQ(checked.error().message(), "invalid managed-library move target: " + c.target);
    }
  }
}

// A companion's new path is the target's folder and stem plus whatever followed the primary's stem
// in the partner's name. For "IMG_5.HEIC" and "IMG_5_HEVC.MOV" that remainder is "_HEVC.MOV", so a
// target of "Beach.heic" gives "Beach_HEVC.MOV". No path comes back when the partner lies in
// another folder or when the kind does not accept it, as with an mp4 in a live_zevir pair.
// Backslashes in the target come out as forward slashes.
TEST(FileOperationTargets, CompanionTargets) {
  struct Case {
    std::string kind, primary, partner, target;
    std::optional<std::string> expected;
  } cases[] = {
      {"raw_jpeg", "2024/IMG_1.CR2", "2024/IMG_1.JPG", "2024/Trip.CR2", "2024/Trip.JPG"},
      {"raw_jpeg", "2024/IMG_1.CR2", "2023/IMG_1.JPG", "2024/Trip.CR2", std::nullopt},
      {"live_zevir", "IMG_5.HEIC", "IMG_5_HEVC.MOV", "Beach.heic", "Beach_HEVC.MOV"},
      {"live_zevir", "IMG_5.HEIC", "IMG_5.mov", "Beach.heic", "Beach.mov"},
      {"live_zevir", "IMG_5.HEIC", "IMG_5.mp4", "Beach.heic", std::nullopt},
      {"raw_jpeg", "IMG_1.jpg", "IMG_1.CR2", "x.jpg", "x.CR2"},
      {"raw_jpeg", "IMG_1.jpg", "IMG_1.CR2", "a\\b\\x.jpg", "a/b/x.CR2"},
      {"motion_zevir", "IMG_1.jpg", "IMG_1.mp4", "x.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::catalog::companion_target_path(c.kind, c.primary, c.partner, c.target), c.expected) << c.partner;
  }
}

// Gives each test a library that exists both as a folder on disk and as a catalog row. Tests put
// files in with put, which keeps the two in step, or with write, which changes the disk alone and
// so produces the disagreements that the operations must notice.
class FileOperationsTest : public CatalogTest {
 protected:
  fs::path root;
  Uuid library;

  // The base set-up comes first because dir and the catalog helpers belong to it. The folder is
  // made before the library row that names it.
  void SetUp() override {
    CatalogTest::SetUp();
    root = dir.path() / "library";
    fs::create_directories(root);
    library = add_library(root.string());
  }

  // Missing parent folders are created and an existing file is replaced. The stream is a
  // temporary, so it is flushed and closed by the end of the statement, and a hash or read right
  // afterwards sees the whole content.
  static void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string, so a check for content also proves that
  // the file exists only when the expected text is not empty.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string hash_of(const fs::path& path) { return ingest_file_sha256(path).value(); }

  // A hashed library file written to disk; bound to `asset` (a new asset when none).
  Uuid put(const std::string& relative, const std::string& content, std::optional<Uuid> asset = std::nullopt,
           bool bind = true) {
    // The file has to be on disk before its hash can be taken, and that hash then ties the blob,
    // file and version rows together.
    write(root / relative, content);
    const std::string hash = hash_of(root / relative);
    // Two files with the same bytes share one blob row, so a repeated insert must not fail.
    sql("INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING", {hash});
    if (!asset && bind) asset = add_asset(hash);
    // The modified time is the constant 7 and not the time on disk. Operations on these rows still
    // succeed, so the tests do not depend on file times, only on content.
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "blob_hash, state) VALUES ($1, $2, $3, 7, $4, 'hashed')",
        {library, relative, static_cast<std::int64_t>(content.size()), hash});
    sql("INSERT INTO library_file_versions (library_id, relative_path, blob_hash) VALUES ($1, $2, $3)",
        {library, relative, hash});
    if (bind) sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)", {library, relative, *asset});
    // An unbound file without a given asset, such as a sidecar, returns the empty Uuid, which must
    // not be used as an asset.
    return asset.value_or(Uuid{});
  }

  // The paths come back sorted, so callers must list the expected paths in that order.
  std::vector<std::string> sources(const Uuid& asset) {
    auto conn = database.pool().acquire();
    auto rows = (*conn)->query("SELECT relative_path FROM asset_sources WHERE asset_id = $1 ORDER BY relative_path",
                               {asset});
    std::vector<std::string> paths;
    for (const auto& row : *rows) paths.push_back(*row.get<std::string>("relative_path"));
    return paths;
  }
  // The operation must already have a row, since the result is used without a check. The state is
  // read from the catalog and not from an operation's answer, so it also shows what a killed
  // process left behind.
  std::string state_of(const Uuid& operation) {
    auto conn = database.pool().acquire();
    return *(*conn)->query_one("SELECT state FROM file_operations WHERE operation_id = $1", {operation})
                ->get<std::string>("state");
  }
  bool trashed(const Uuid& asset) {
    auto conn = database.pool().acquire();
    return *(*conn)->query_one("SELECT trashed_at IS NOT NULL AS t FROM assets WHERE asset_id = $1", {asset})
                ->get<bool>("t");
  }
};

TEST_F(FileOperationsTest, RenameCarriesPartnerAndSidecarAndRevertsThem) {
  const Uuid raw = put("2024/IMG_1.CR2", "raw bytes");
  const Uuid jpeg = put("2024/IMG_1.JPG", "jpeg bytes");
  // The sidecar gets catalog rows as a file but no asset of its own. It has to follow the original
  // through its observation row, not through an asset source.
  put("2024/IMG_1.CR2.xmp", "<xmp/>", std::nullopt, false);
  const std::string raw_hash = hash_of(root / "2024/IMG_1.CR2");
  const std::string xmp_hash = hash_of(root / "2024/IMG_1.CR2.xmp");
  // The group row makes the JPEG a partner of the raw file. Without it the rename would have no
  // reason to touch the JPEG.
  sql("INSERT INTO media_groups (group_id, space_id, group_kind, primary_asset_id, companion_asset_id, "
      "pair_observation_digest) VALUES ($1, $2, 'raw_jpeg', $3, $4, repeat('a', 64))",
      {Uuid::random_v4(), space, raw, jpeg});
  // The observation links the sidecar to the original by path and by blob hash. Its length of 6 is
  // that of "<xmp/>", and its time of 7 is the one put stores, so the row agrees with the file
  // row.
  sql("INSERT INTO sidecar_observations (library_id, relative_path, blob_hash, parser_version, primary_relative_path, "
      "sidecar_kind, observed_byte_length, observed_modified_unix_nanos, result_payload_sha256, observation_state, "
      "primary_source_relative_path, primary_blob_hash) VALUES ($1, '2024/IMG_1.CR2.xmp', $2, '1', "
      "'2024/IMG_1.CR2', 'xmp', 6, 7, repeat('b', 64), 'observed', '2024/IMG_1.CR2', $3)",
      {library, xmp_hash, raw_hash});

  // Only the raw file is named here. The JPEG and the sidecar must be found through the catalog
  // and moved under the same operation.
  auto renamed = rename_original(database.pool(), space, library, raw, "2024/IMG_1.CR2", "Trip.CR2");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->state, "applied");
  EXPECT_EQ(renamed->target_relative_path, "2024/Trip.CR2");
  ASSERT_EQ(renamed->sidecar_renames.size(), 2u);
  EXPECT_EQ(renamed->sidecar_renames[0].target_relative_path, "2024/Trip.JPG");  // partners first
  // A sidecar keeps the original's full name in front of its own extension, so it follows
  // "Trip.CR2" to "Trip.CR2.xmp", while the partner swaps only the stem.
  EXPECT_EQ(renamed->sidecar_renames[1].target_relative_path, "2024/Trip.CR2.xmp");
  for (const char* moved : {"2024/Trip.CR2", "2024/Trip.JPG", "2024/Trip.CR2.xmp"}) EXPECT_TRUE(fs::exists(root / moved));
  EXPECT_FALSE(fs::exists(root / "2024/IMG_1.CR2"));
  EXPECT_EQ(sources(raw), std::vector<std::string>{"2024/Trip.CR2"});
  EXPECT_EQ(sources(jpeg), std::vector<std::string>{"2024/Trip.JPG"});
  {
    auto conn = database.pool().acquire();
    auto current = (*conn)->query_one(
        "SELECT relative_path FROM sidecar_observations WHERE library_id = $1 AND is_current", {library});
    EXPECT_EQ(*current->get<std::string>("relative_path"), "2024/Trip.CR2.xmp");
  }

  // One operation id is enough to take all three files back, because the companions are part of
  // the same operation.
  auto reverted = revert_file_operation(database.pool(), space, renamed->operation_id);
  ASSERT_TRUE(reverted) << reverted.error().message();
  EXPECT_EQ(reverted->state, "rolled_back");
  EXPECT_EQ(read(root / "2024/IMG_1.CR2"), "raw bytes");
  EXPECT_EQ(read(root / "2024/IMG_1.JPG"), "jpeg bytes");
  EXPECT_TRUE(fs::exists(root / "2024/IMG_1.CR2.xmp"));
  EXPECT_EQ(sources(raw), std::vector<std::string>{"2024/IMG_1.CR2"});
  // A second revert finds nothing applied; another space never reaches the row.
  EXPECT_EQ(revert_file_operation(database.pool(), space, renamed->operation_id).error().kind,
            LibraryError::Kind::FileOperationUnavailable);
}

TEST_F(FileOperationsTest, CopyKeepsTheSourceAndItsUndoRemovesOnlyTheCopy) {
  const Uuid asset = put("a/one.jpg", std::string(3 << 20, 'x'));  // several copy chunks
  // The target folder has to exist beforehand, since a copy does not create it, as the attempt
  // into "c" shows.
  fs::create_directories(root / "b");
  auto copied = copy_original(database.pool(), space, library, asset, "a/one.jpg", "b/one.jpg");
  ASSERT_TRUE(copied) << copied.error().message();
  // Progress counts bytes: 3 << 20 is 3145728, the size of this file. The copy has no companions,
  // so the total is that of the one file.
  EXPECT_EQ(copied->progress_total, 3 << 20);
  EXPECT_EQ(copied->progress_completed, 3 << 20);
  EXPECT_EQ(read(root / "b/one.jpg"), read(root / "a/one.jpg"));
  // Both paths now belong to the same asset: a copy adds a source and does not create a second
  // asset.
  EXPECT_EQ(sources(asset), (std::vector<std::string>{"a/one.jpg", "b/one.jpg"}));
  // A copy into a folder that does not exist fails and leaves nothing behind.
  auto missing_folder = copy_original(database.pool(), space, library, asset, "a/one.jpg", "c/one.jpg");
  ASSERT_FALSE(missing_folder);
  EXPECT_FALSE(fs::exists(root / "c"));

  // The undo removes the copied file and its source row but leaves the folder, which was there
  // before the operation.
  ASSERT_TRUE(revert_file_operation(database.pool(), space, copied->operation_id));
  EXPECT_FALSE(fs::exists(root / "b/one.jpg"));
  EXPECT_TRUE(fs::is_empty(root / "b"));  // no staging file left
  EXPECT_EQ(sources(asset), std::vector<std::string>{"a/one.jpg"});
}

TEST_F(FileOperationsTest, DiskThatDisagreesWithThePlanFailsTheRowAndTouchesNothing) {
  const Uuid changed = put("x.jpg", "catalogued");
  // The catalog still holds the hash of "catalogued", so the move has to compare the file's
  // content with the plan before it touches anything.
  write(root / "x.jpg", "edited since the scan");
  auto moved = move_original(database.pool(), space, library, changed, "x.jpg", "y/x.jpg");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, LibraryError::Kind::FileOperationConflict);
  EXPECT_EQ(read(root / "x.jpg"), "edited since the scan");

  const Uuid other = put("p.jpg", "p");
  // This file has no catalog row, so only a look at the disk can reveal that the target is taken.
  // A plain rename on POSIX would replace it without an error.
  write(root / "q.jpg", "not in the catalog");
  auto blocked = move_original(database.pool(), space, library, other, "p.jpg", "q.jpg");
  ASSERT_FALSE(blocked);
  // The message names the path in conflict, here the occupied target and not the source.
  EXPECT_EQ(blocked.error().message(), "file operation conflicts with the current filesystem or catalog state: q.jpg");
  EXPECT_EQ(read(root / "q.jpg"), "not in the catalog");
  EXPECT_EQ(read(root / "p.jpg"), "p");
  auto conn = database.pool().acquire();
  auto states = (*conn)->query("SELECT state, error FROM file_operations ORDER BY created_at", {});
  // Each refused move still leaves its journal row, so the two attempts give two rows, both failed
  // and both with a stored reason.
  ASSERT_EQ(states->size(), 2u);
  for (const auto& row : *states) {
    EXPECT_EQ(*row.get<std::string>("state"), "failed");
    EXPECT_TRUE(row.get<std::optional<std::string>>("error")->has_value());
  }
}

// When the catalog refuses to record the failure, the answer keeps both the
// failure and the catalog's reason, so the reply and the log say why the row
// still reads as it did.
TEST_F(FileOperationsTest, AFailureTheCatalogCannotRecordKeepsTheCatalogError) {
  sql("CREATE FUNCTION refuse_failed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'the audit hold refuses this change'; END $$");
  // The WHEN clause limits the trigger to updates that set the failed state. Earlier state changes
  // of the same row pass, so the move gets as far as its conflict and only the recording of it is
  // refused.
  sql("CREATE TRIGGER refuse_failed BEFORE UPDATE ON file_operations FOR EACH ROW WHEN (NEW.state = 'failed') "
      "EXECUTE FUNCTION refuse_failed()");
  const Uuid changed = put("x.jpg", "catalogued");
  write(root / "x.jpg", "edited since the scan");
  auto moved = move_original(database.pool(), space, library, changed, "x.jpg", "y/x.jpg");
  ASSERT_FALSE(moved);
  const std::string message = moved.error().message();
  EXPECT_TRUE(message.starts_with("file operation conflicts with the current filesystem or catalog state")) << message;
  // The original failure opens the message and the catalog's reason is appended after this phrase,
  // so code that looks at the start of the message still recognises the conflict.
  EXPECT_NE(message.find("; the file operation could not be marked failed: "), std::string::npos) << message;
  EXPECT_NE(message.find("the audit hold refuses this change"), std::string::npos) << message;
  EXPECT_EQ(read(root / "x.jpg"), "edited since the scan");
}

TEST_F(FileOperationsTest, TargetsThatLeaveTheRootThroughALinkAreRefused) {
  const Uuid asset = put("in.jpg", "inside");
  TempDir outside;
  // As text, "out/in.jpg" is a valid relative path without any dots. Only resolving the link on
  // disk shows that it ends outside the root.
  fs::create_directory_symlink(outside.path(), root / "out");
  auto moved = move_original(database.pool(), space, library, asset, "in.jpg", "out/in.jpg");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, LibraryError::Kind::PathEscapedRoot);
  // The folder behind the link must be untouched as well, which rules out a file that was moved
  // first and checked afterwards.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(read(root / "in.jpg"), "inside");
}

TEST_F(FileOperationsTest, TrashBatchIsOneUnit) {
  const Uuid first = put("2024/a.jpg", "a");
  const Uuid second = put("2024/b.jpg", "b");
  const Uuid third = put("2024/c.jpg", "c");
  // The changed file comes last on purpose. The first two can be trashed before the third meets
  // its conflict, so the test covers undoing finished work and not just refusing early.
  write(root / "2024/c.jpg", "changed");
  std::vector<RecoverableTrashItem> items{{"2024/a.jpg", first, library}, {"2024/b.jpg", second, library},
                                          {"2024/c.jpg", third, library}};
  auto failed = recoverably_trash_originals(database.pool(), space, items);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, LibraryError::Kind::FileOperationConflict);
  // The two good items must be back in every respect: asset not trashed, source row at the old
  // path and file on disk.
  for (const auto& [asset, path] : {std::pair{first, "2024/a.jpg"}, std::pair{second, "2024/b.jpg"}}) {
    EXPECT_FALSE(trashed(asset));
    EXPECT_EQ(sources(asset), std::vector<std::string>{path});
    EXPECT_TRUE(fs::exists(root / path));
  }
  {
    auto conn = database.pool().acquire();
    auto rows = (*conn)->query("SELECT state FROM file_operations ORDER BY created_at", {});
    std::vector<std::string> states;
    for (const auto& row : *rows) states.push_back(*row.get<std::string>("state"));
    // Rolling back keeps the journal rows, so the history shows two undone operations and the one
    // that failed, in the order of the items.
    EXPECT_EQ(states, (std::vector<std::string>{"rolled_back", "rolled_back", "failed"}));
  }

  // The same asset twice is refused before anything is trashed.
  auto twice = recoverably_trash_originals(database.pool(), space, {items[0], items[0]});
  ASSERT_FALSE(twice);
  // The count in the message is the number of items received, 2, although they name only one
  // asset.
  EXPECT_EQ(twice.error().message(), "recoverable Trash accepts between 1 and 500 unique Assets, received 2");

  // Restoring the content makes its hash match the catalog again. The same batch then passes, so
  // the earlier failed and rolled back rows do not block a new attempt.
  write(root / "2024/c.jpg", "c");
  auto done = recoverably_trash_originals(database.pool(), space, items);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(done->size(), 3u);
  // The trash path holds the operation id followed by the original relative path. Files trashed
  // from the same path at different times therefore cannot collide.
  EXPECT_EQ((*done)[0].target_relative_path, ".ambrisa-trash/" + (*done)[0].operation_id.to_string() + "/2024/a.jpg");
  EXPECT_TRUE(fs::exists(root / (*done)[0].target_relative_path));
  EXPECT_TRUE(trashed(first));
  // Files in the trash folder are not trashed again.
  auto again = recoverably_trash_original(database.pool(), space, library, first, (*done)[0].target_relative_path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, LibraryError::Kind::InvalidMoveTarget);

  auto restored = restore_recoverably_trashed_original(database.pool(), space, first);
  // The result has two layers: the outer one says whether the call worked, the inner one whether
  // there was a trash operation to restore.
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ((*restored)->state, "rolled_back");
  EXPECT_FALSE(trashed(first));
  EXPECT_EQ(read(root / "2024/a.jpg"), "a");
  auto nothing = restore_recoverably_trashed_original(database.pool(), space, first);
  ASSERT_TRUE(nothing);
  // With nothing left to restore the call still succeeds and the inner value is empty. It is not
  // an error.
  EXPECT_FALSE(*nothing);

  // Trashed again, the newest trash operation is the one restored.
  auto second_trash = recoverably_trash_original(database.pool(), space, library, first, "2024/a.jpg");
  ASSERT_TRUE(second_trash) << second_trash.error().message();
  auto latest = restore_recoverably_trashed_original(database.pool(), space, first);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->operation_id, second_trash->operation_id);
  EXPECT_EQ(read(root / "2024/a.jpg"), "a");
}

// The child of a crash test stops for good at checkpoint number `stop_at`.
int stop_at = 0;
// The hook takes no arguments, so its state lives in globals. They are set only after the fork, in
// the child's own copy of memory, so the parent's values stay as they are and each child starts
// counting at 0.
int checkpoints_seen = 0;
int stop_pipe = -1;
// Reports 'k' and then never returns, which freezes the operation exactly between two steps until
// the parent kills the process. No cleanup code gets to run, just as in a real crash.
void stop_here() {
  // The counter is raised before the comparison, so the first checkpoint is number 1 and a stop_at
  // of 0 never matches.
  if (++checkpoints_seen != stop_at) return;
  const char stopped = 'k';
  // _exit skips exit handlers and static destructors, which the child inherited from the test
  // process and must not run.
  if (::write(stop_pipe, &stopped, 1) != 1) ::_exit(7);
  // pause returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

// Applies the operation in a child process that is killed with SIGKILL at its
// n-th disk step. False when the work ended before reaching that step.
bool kill_at_step(const std::string& url, const Uuid& operation_id, bool rolling_back, int n) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    stop_at = n;
    stop_pipe = ready[1];
    set_file_operation_checkpoint(stop_here);
    // The child opens its own pool. Sharing the parent's connections across a fork would mix two
    // processes' traffic on one socket.
    auto pool = db::Pool::create(url);
    if (!pool) ::_exit(2);
    // An undo has to be journalled as rolling_back before the disk work, since the state tells the
    // recovery which way to finish. A forward run needs no call here: the test below finds it in
    // "applying" anyway.
    if (rolling_back && !db::catalog::set_file_operation_state(*pool, operation_id, "rolling_back", std::nullopt)) {
      ::_exit(3);
    }
    auto details = db::catalog::fetch_file_operation(*pool, operation_id);
    if (!details || !*details) ::_exit(4);
    // Does the disk work only. The catalog's sources are left as they were, which is the gap the
    // recovery has to close.
    if (!apply_file_operation(*pool, **details, rolling_back)) ::_exit(5);
    const char done = 'd';
    // A 'd' means that the work ended before checkpoint n was reached. The child then waits for
    // its kill too, so no destructor tidies up on either path.
    if (::write(ready[1], &done, 1) != 1) ::_exit(6);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  // Blocks until the child writes its byte or ends. The parent has closed its own write end, so a
  // child that exits early gives end of file and 0 bytes instead of a hang.
  const ssize_t read_bytes = ::read(ready[0], &got, 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The printed value is the raw wait status. On Linux an exit code sits in the second byte, so a
  // child that left with _exit(5) shows 1280.
  EXPECT_EQ(read_bytes, 1) << "the child ended on its own: " << status;
  EXPECT_TRUE(WIFSIGNALED(status));
  return got == 'k';
}

// Runs the disk step of the operation in a child process that is killed
// with SIGKILL as soon as the step is done, before the catalog commit.
void kill_after_disk_step(const std::string& url, const Uuid& operation_id, bool rolling_back) {
  // Step 0 is never reached, so the child runs through the whole disk step and the answer must be
  // false.
  EXPECT_FALSE(kill_at_step(url, operation_id, rolling_back, 0));
}

TEST_F(FileOperationsTest, OperationsOfAKilledProcessAreFinishedAtStartUp) {
  const Uuid moved = put("2024/a.jpg", "a");
  const Uuid forward_id = Uuid::random_v4();
  // Planning writes only the journal row. The file is still at its old path until the child
  // applies the operation.
  auto planned = db::catalog::plan_file_operation(
      database.pool(), {forward_id, space, library, moved, "move", "2024/a.jpg", "2025/a.jpg"});
  ASSERT_TRUE(planned) << planned.error().message();
  kill_after_disk_step(database.url(), forward_id, false);
  EXPECT_EQ(state_of(forward_id), "applying");
  // Nothing created the folder "2025" beforehand: unlike a copy, a move makes its target folder.
  EXPECT_TRUE(fs::exists(root / "2025/a.jpg"));
  EXPECT_EQ(sources(moved), std::vector<std::string>{"2024/a.jpg"});  // the catalog did not follow

  // A trash whose revert was killed after its disk step.
  const Uuid trashed_asset = put("2024/b.jpg", "b");
  auto trash = recoverably_trash_original(database.pool(), space, library, trashed_asset, "2024/b.jpg");
  ASSERT_TRUE(trash) << trash.error().message();
  // After this the file is back at its old path, but the catalog still counts the asset as
  // trashed.
  kill_after_disk_step(database.url(), trash->operation_id, true);
  EXPECT_EQ(state_of(trash->operation_id), "rolling_back");
  EXPECT_TRUE(fs::exists(root / "2024/b.jpg"));

  // Interrupted before its disk step, and the file changed since: it cannot go on.
  const Uuid changed = put("2024/c.jpg", "c");
  const Uuid stuck_id = Uuid::random_v4();
  ASSERT_TRUE(db::catalog::plan_file_operation(
      database.pool(), {stuck_id, space, library, changed, "rename", "2024/c.jpg", "2024/d.jpg"}));
  // Setting the state by hand leaves the row as a process would that died after announcing the
  // work and before doing any.
  ASSERT_TRUE(db::catalog::set_file_operation_state(database.pool(), stuck_id, "applying", std::nullopt));
  write(root / "2024/c.jpg", "changed");

  // One operation that cannot go on does not make the whole recovery fail. It is reported in its
  // own list while the others are finished.
  auto recovery = recover_interrupted_file_operations(database.pool(), space);
  ASSERT_TRUE(recovery) << recovery.error().message();
  // The two recovered operations end in opposite directions: the move goes on to applied, the
  // interrupted revert goes on to rolled_back.
  ASSERT_EQ(recovery->recovered.size(), 2U);
  EXPECT_EQ(state_of(forward_id), "applied");
  EXPECT_EQ(sources(moved), std::vector<std::string>{"2025/a.jpg"});
  EXPECT_EQ(state_of(trash->operation_id), "rolled_back");
  EXPECT_FALSE(trashed(trashed_asset));
  EXPECT_EQ(sources(trashed_asset), std::vector<std::string>{"2024/b.jpg"});
  ASSERT_EQ(recovery->failed.size(), 1U);
  EXPECT_EQ(recovery->failed[0].first, stuck_id);
  EXPECT_TRUE(recovery->failed[0].second.starts_with("file operation conflicts")) << recovery->failed[0].second;
  EXPECT_EQ(state_of(stuck_id), "failed");
  EXPECT_EQ(read(root / "2024/c.jpg"), "changed");
  EXPECT_FALSE(fs::exists(root / "2024/d.jpg"));
  // One line for each operation handled: two recovered and one failed.
  EXPECT_EQ(file_operation_recovery_lines(*recovery).size(), 3U);

  auto again = recover_interrupted_file_operations(database.pool(), space);
  ASSERT_TRUE(again);
  // Applied, rolled back and failed are final states, so a second run finds nothing and repeats
  // nothing.
  EXPECT_TRUE(again->recovered.empty() && again->failed.empty());
}

// Killed at every disk step of a move, a copy and a copy's undo in turn, the
// start-up recovery always ends with the whole new (or, for the undo, the
// whole old) state, on disk and in the catalog alike.
TEST_F(FileOperationsTest, RecoveryAfterAKillAtAnyStepLeavesTheWholeOldOrNewState) {
  struct Case {
    std::string kind;
    bool undo;
  };
  for (const Case& c : {Case{"move", false}, Case{"copy", false}, Case{"copy", true}}) {
    int reached = 0;
    // The number of steps is not known in advance. The loop raises n until the work ends before
    // step n, and that last round still goes through all the checks.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(c.kind + (c.undo ? " undo" : "") + " killed at step " + std::to_string(n));
      // Each round has folders of its own, such as "copy-undo/2" and "copy-undo/2-copied", so
      // leftovers of one round cannot affect the next.
      const std::string from = c.kind + (c.undo ? "-undo" : "") + "/" + std::to_string(n);
      const std::string to = from + (c.kind == "move" ? "-moved" : "-copied");
      // Ending the content with the folder name gives each round its own hash, and so its own
      // blob.
      const std::string raw_bytes = std::string(3 << 20, 'r') + from;  // several copy chunks
      const std::string jpeg_bytes = "jpeg bytes of " + from;
      fs::create_directories(root / to);
      const Uuid raw = put(from + "/IMG.CR2", raw_bytes);
      const Uuid jpeg = put(from + "/IMG.JPG", jpeg_bytes);
      sql("INSERT INTO media_groups (group_id, space_id, group_kind, primary_asset_id, companion_asset_id, "
          "pair_observation_digest) VALUES ($1, $2, 'raw_jpeg', $3, $4, repeat('a', 64))",
          {Uuid::random_v4(), space, raw, jpeg});
      Uuid id = Uuid::random_v4();
      // An undo needs an applied copy first. That copy is made here in the parent, where no
      // checkpoint is set, so only the undo is interrupted.
      if (c.undo) {
        auto copied = copy_original(database.pool(), space, library, raw, from + "/IMG.CR2", to + "/IMG.CR2");
        ASSERT_TRUE(copied) << copied.error().message();
        id = copied->operation_id;
      } else {
        ASSERT_TRUE(db::catalog::plan_file_operation(
            database.pool(), {id, space, library, raw, c.kind, from + "/IMG.CR2", to + "/IMG.CR2"}));
      }
      const bool killed = kill_at_step(database.url(), id, c.undo, n);
      auto recovery = recover_interrupted_file_operations(database.pool(), space);
      ASSERT_TRUE(recovery) << recovery.error().message();
      // The streamed text is evaluated only when the expectation fails, so front is not called on
      // an empty list.
      EXPECT_TRUE(recovery->failed.empty()) << recovery->failed.front().second;
      const bool old_state = c.undo;
      EXPECT_EQ(state_of(id), old_state ? "rolled_back" : "applied");
      // A move leaves only the targets, a copy leaves sources and targets, and an undone copy
      // leaves only the sources.
      const bool sources_stay = old_state || c.kind == "copy";
      const bool targets_exist = !old_state;
      for (const auto& [name, bytes, asset] :
           {std::tuple{"/IMG.CR2", raw_bytes, raw}, std::tuple{"/IMG.JPG", jpeg_bytes, jpeg}}) {
        EXPECT_EQ(fs::exists(root / (from + name)), sources_stay) << name;
        EXPECT_EQ(fs::exists(root / (to + name)), targets_exist) << name;
        if (targets_exist) {
          EXPECT_EQ(read(root / (to + name)), bytes);
        }
        std::vector<std::string> expected;
        if (sources_stay) expected.push_back(from + name);
        if (targets_exist) expected.push_back(to + name);
        // In byte order "-" comes before "/", so "copy/1-copied/IMG.CR2" sorts ahead of
        // "copy/1/IMG.CR2". The push order alone would not match the query.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sources(asset), expected) << name;
      }
      // Nothing half done stays: only the receipts of published copies.
      for (const std::string& folder : {from, to}) {
        for (const auto& entry : fs::directory_iterator(root / folder)) {
          const std::string name = entry.path().filename();
          if (name.starts_with(".ambrisa-")) {
            // Of all the working files only a finished copy may keep its .json receipt. A move, or
            // an undo, must leave none.
            EXPECT_TRUE(c.kind == "copy" && !c.undo && name.ends_with(".json")) << folder << "/" << name;
          }
        }
      }
      if (!killed) break;
      reached = n;
    }
    // Guards against a test that passes without testing anything. If the checkpoints were never
    // called, the loop would end at n = 1 with reached still 0 and all other checks could hold.
    EXPECT_GE(reached, c.kind == "move" ? 2 : 4) << c.kind;
  }
}

// A copy that fails part way removes its staging file from the library and
// keeps the reason in the answer.
TEST_F(FileOperationsTest, AFailedCopyLeavesNoStagingFile) {
  const Uuid asset = put("2024/big.jpg", std::string(3 << 20, 'x'));
  // The catalog refuses the first progress update past the start.
  sql("CREATE FUNCTION refuse_progress() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.progress_completed > 0 "
      "THEN RAISE EXCEPTION 'progress refused'; END IF; RETURN NEW; END $$");
  sql("CREATE TRIGGER refuse_progress BEFORE UPDATE ON file_operations FOR EACH ROW EXECUTE FUNCTION "
      "refuse_progress()");
  auto copied = copy_original(database.pool(), space, library, asset, "2024/big.jpg", "2024/copy.jpg");
  ASSERT_FALSE(copied);
  // The catalog's own text has to survive the clean-up that follows the failure.
  EXPECT_NE(copied.error().message().find("progress refused"), std::string::npos) << copied.error().message();
  for (const auto& entry : fs::directory_iterator(root / "2024")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".ambrisa-copy-")) << entry.path();
  }
  EXPECT_FALSE(fs::exists(root / "2024/copy.jpg"));
}

}  // namespace
}  // namespace ambrisa::library

/*
 * Sets up the files that an interrupted export or paired sidecar write leaves behind, then runs
 * the recovery functions on them. Two fixtures build the folder, the hashes and the record for a
 * valid state, and the refusal tables change one thing at a time in it. A recovery either
 * completes and removes its receipt or journal, or it refuses and leaves the files as they were.
 * Between the export and sidecar tests, the lower-level helpers for reading and removing recovery
 * files are checked alone. The hashes tie the records to the files: a file with unexpected content
 * is left in place.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "ambrisa/editing/recovery.hpp"
#include "ambrisa/platform/sha256.hpp"

#include "temp_folder.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

// The fixtures name files by `folder / name` and the folder by `folder.path()`.
struct Folder : testing::TempFolder {
  // This function hides the base member of the same name, so the qualified name is needed to reach
  // it.
  const std::filesystem::path& path() const { return TempFolder::path; }
};

// The hash is returned with the write, so a fixture's record and its file come from the same
// bytes.
std::string put(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return platform::sha256_hex(bytes);
}
std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::string failure(const RecoveryResult& result) { return result ? "ok" : result.error().message; }

// Both fixtures build their file names from this id, and recovery checks the names against it.
constexpr std::string_view recovery_id = "0e3c4a2b-1f5d-4c6e-9a7b-8c9d0e1f2a3b";

// Stands for the state after an export was published: a receipt, the new file at the destination
// and, if asked for, a backup of the old file. The folder is declared first because the path
// members after it use it in their initialisers.
struct ExportFixture {
  Folder folder;
  fs::path destination = folder / "photo.jpg";
  fs::path receipt = folder / (".ambrisa-export-recovery-" + std::string(recovery_id) + ".json");
  fs::path backup = folder / (".ambrisa-export-recovery-" + std::string(recovery_id) + ".bak");
  std::string new_blob;
  std::string old_blob;

  ExportFixture(bool with_backup) {
    put(receipt, "{}");
    new_blob = put(destination, "new export");
    if (with_backup) old_blob = put(backup, "previous export");
  }
  // Without a backup both backup fields stay unset, which means that there was no earlier file at
  // the destination.
  ExportPublication publication(bool with_backup) const {
    ExportPublication p;
    p.destination = destination;
    p.receipt_path = receipt;
    p.output_blob = new_blob;
    if (with_backup) {
      p.backup = backup;
      p.backup_blob = old_blob;
    }
    p.published = true;
    return p;
  }
  // The reason may be empty; the text then begins with the full stop.
  std::string retained(std::string_view reason) const {
    return std::string(reason) + ". Recovery files retained; inspect " + receipt.string();
  }
};

TEST(ExportRollback, RestoresThePreviousFileOrRemovesTheNewOne) {
  {
    ExportFixture f(true);
    // With a backup, its content returns to the destination, and both the backup and the receipt
    // are used up.
    auto p = f.publication(true);
    EXPECT_EQ(failure(restore_previous_export(p)), "ok");
    EXPECT_EQ(content(f.destination), "previous export");
    EXPECT_FALSE(fs::exists(f.backup));
    EXPECT_FALSE(fs::exists(f.receipt));
  }
  {
    ExportFixture f(false);
    // Without a backup there is nothing to put back, so undoing the export means removing the new
    // file.
    auto p = f.publication(false);
    EXPECT_EQ(failure(restore_previous_export(p)), "ok");
    EXPECT_FALSE(fs::exists(f.destination));
    EXPECT_FALSE(fs::exists(f.receipt));
  }
  {
    ExportFixture f(false);
    // The new file is already gone, which counts as undone. The receipt is still cleaned up.
    fs::remove(f.destination);
    auto p = f.publication(false);
    EXPECT_EQ(failure(restore_previous_export(p)), "ok");
    EXPECT_FALSE(fs::exists(f.receipt));
  }
}

TEST(ExportRollback, AnyCheckThatFailsLeavesEveryFile) {
  struct Case {
    std::string_view name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*change)(ExportFixture&, ExportPublication&);
    std::string_view reason;
  };
  // The change may touch the files, the publication or both. In the third case the backup file is
  // intact, but without a hash to compare it with it is treated as modified.
  const Case cases[] = {
      {"backup missing", [](ExportFixture& f, ExportPublication&) { fs::remove(f.backup); },
       "Previous export backup is missing"},
      {"backup changed", [](ExportFixture& f, ExportPublication&) { put(f.backup, "edited"); },
       "Previous export backup was modified"},
      {"backup blob absent", [](ExportFixture&, ExportPublication& p) { p.backup_blob.reset(); },
       "Previous export backup was modified"},
      {"backup is a link",
       [](ExportFixture& f, ExportPublication&) {
         // The target has the very bytes the hash names, so it is the link itself that is refused.
         put(f.folder / "elsewhere", "previous export");
         fs::remove(f.backup);
         fs::create_symlink(f.folder / "elsewhere", f.backup);
       },
       "Previous export backup was modified"},
      {"destination edited", [](ExportFixture& f, ExportPublication&) { put(f.destination, "user edit"); },
       "Export destination was modified externally"},
      {"destination is a link",
       [](ExportFixture& f, ExportPublication&) {
         // Again the content would match. A link or a folder at the destination is reported as
         // replaced, an ordinary file with other bytes as modified.
         put(f.folder / "other", "new export");
         fs::remove(f.destination);
         fs::create_symlink(f.folder / "other", f.destination);
       },
       "Export destination was replaced externally"},
      {"destination is a folder",
       [](ExportFixture& f, ExportPublication&) {
         fs::remove(f.destination);
         fs::create_directory(f.destination);
       },
       "Export destination was replaced externally"},
      // A receipt may only name the files its publisher made.
      {"destination elsewhere",
       [](ExportFixture& f, ExportPublication& p) {
         fs::create_directory(f.folder / "sub");
         p.destination = f.folder / "sub" / "photo.jpg";
         // The hash is made to fit the file, so the refusal comes from its folder and not from its
         // content.
         p.output_blob = put(p.destination, "someone's file");
       },
       "Recovery destination is outside the selected directory"},
      {"backup under another name",
       [](ExportFixture& f, ExportPublication& p) {
         p.backup = f.folder / "holiday.jpg";
         // The name is the reason here, since the file is in the right folder and has the recorded
         // hash.
         p.backup_blob = put(*p.backup, "someone's file");
       },
       "Recovery backup does not belong to this export"},
      {"backup of another recovery id",
       [](ExportFixture& f, ExportPublication& p) {
         // The name has the right form and the content is right, but the id begins with 11111111
         // where the receipt's begins with 0e3c4a2b.
         p.backup = f.folder / ".ambrisa-export-recovery-11111111-1f5d-4c6e-9a7b-8c9d0e1f2a3b.bak";
         p.backup_blob = put(*p.backup, "previous export");
       },
       "Recovery backup does not belong to this export"},
      {"receipt not named as one",
       [](ExportFixture& f, ExportPublication& p) {
         p.receipt_path = f.folder / "notes.json";
         // The renamed receipt exists, so its name is what fails. The expected message names this
         // path and not the fixture's receipt.
         put(p.receipt_path, "{}");
       },
       "Not a Ambrisa export recovery record"},
  };
  for (const auto& c : cases) {
    ExportFixture f(true);
    auto p = f.publication(true);
    c.change(f, p);
    // Taken after the change and before the call, so the comparison covers the call alone.
    // is_regular_file follows a link, while a folder gives an empty string.
    const auto destination_before = fs::is_regular_file(p.destination) ? content(p.destination) : "";
    const auto backup_before = p.backup && fs::exists(*p.backup) ? content(*p.backup) : "";
    // Copied before the call, so the expected message does not depend on what the call does to the
    // publication.
    const auto receipt = p.receipt_path;
    const auto outcome = restore_previous_export(p);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().message,
              std::string(c.reason) + ". Recovery files retained; inspect " + receipt.string())
        << c.name;
    // symlink_status does not follow links, so the content is compared only for a real file at the
    // destination.
    if (fs::is_regular_file(fs::symlink_status(p.destination))) {
      EXPECT_EQ(content(p.destination), destination_before) << c.name;
    }
    if (p.backup && fs::exists(*p.backup)) {
      EXPECT_EQ(content(*p.backup), backup_before) << c.name;
    }
    EXPECT_TRUE(fs::exists(receipt)) << c.name;
    // An armed publication rolls back when it is destroyed, so one left armed would repeat the
    // refused attempt at the end of this loop pass.
    EXPECT_FALSE(p.armed);
  }
}

TEST(ExportRollback, NeverReplacesAFileThatAppearedAtTheDestination) {
  ExportFixture f(true);
  auto p = f.publication(true);
  p.published = false;  // nothing of ours is at the destination: the file there is someone else's
  const auto outcome = restore_previous_export(p);
  ASSERT_FALSE(outcome);
  // The middle of this message is left open, and only its start and end are compared.
  EXPECT_TRUE(outcome.error().message.starts_with("Cannot restore previous export: ")) << outcome.error().message;
  // substr(1) drops the leading full stop that an empty reason leaves, so the comparison starts at
  // the space before "Recovery".
  EXPECT_TRUE(outcome.error().message.ends_with(f.retained("").substr(1))) << outcome.error().message;
  EXPECT_EQ(content(f.destination), "new export");
  EXPECT_EQ(content(f.backup), "previous export");

  // An unpublished one whose backup never got made only loses its receipt.
  ExportFixture g(false);
  // The fixture was built without a backup, so the path set below names a file that does not
  // exist. With nothing published either, there is nothing to undo, and the file at the
  // destination must stay.
  auto q = g.publication(false);
  q.published = false;
  q.backup = g.backup;
  q.backup_blob = "0";
  EXPECT_EQ(failure(restore_previous_export(q)), "ok");
  EXPECT_EQ(content(g.destination), "new export");
  EXPECT_FALSE(fs::exists(g.receipt));
}

TEST(ExportRollback, AnArmedPublicationRollsBackWhenDiscarded) {
  ExportFixture f(true);
  {
    auto p = f.publication(true);
    p.armed = true;
    // At the end of the block the new object is destroyed first and rolls back. If the source were
    // still armed, its destructor would then start a second rollback on files that have already
    // been moved.
    ExportPublication moved = std::move(p);  // the moved-from one owes nothing
  }
  EXPECT_EQ(content(f.destination), "previous export");
  EXPECT_FALSE(fs::exists(f.receipt));
}

TEST(RecoveryFiles, SizeLimitLinksAndStages) {
  Folder folder;
  const auto exact = folder / "exact";
  { std::ofstream(exact, std::ios::binary); }
  // resize_file sets the length directly, so the test does not have to build the large content in
  // memory.
  fs::resize_file(exact, recovery_file_limit);
  const auto read = read_recovery_file(exact);
  ASSERT_TRUE(read) << read.error().message;
  // The value is the SHA-256 in hexadecimal: 32 bytes written as 64 digits.
  EXPECT_EQ(read->value().size(), 64u);
  fs::resize_file(exact, recovery_file_limit + 1);
  ASSERT_FALSE(read_recovery_file(exact));
  EXPECT_EQ(read_recovery_file(exact).error().message,
            "Recovery file exceeds the 64 MiB safety limit: " + exact.string());

  // The result has two layers: a missing file is a success with no hash inside, not an error.
  EXPECT_FALSE(read_recovery_file(folder / "none")->has_value());
  const auto hash = put(folder / "file", "bytes");
  EXPECT_EQ(read_recovery_file(folder / "file")->value(), hash);
  fs::create_symlink(folder / "file", folder / "link");
  // The link leads to a readable file and is refused all the same. Probing a sidecar destination
  // below follows the same rule.
  EXPECT_EQ(read_recovery_file(folder / "link").error().message, "Recovery path is not a regular file: " + (folder / "link").string());
  EXPECT_EQ(probe_sidecar_destination(folder / "link").error().message,
            "Sidecar destination is not a regular file: " + (folder / "link").string());
  // The answer tells whether a regular file is there. A missing one is no error.
  EXPECT_EQ(*probe_sidecar_destination(folder / "none"), false);
  EXPECT_EQ(*probe_sidecar_destination(folder / "file"), true);

  // The hash does not fit the file, so the removal is refused and the file stays.
  EXPECT_EQ(failure(remove_unchanged_recovery_file(folder / "file", std::string(64, '0'))),
            "Refusing to remove a changed recovery file: " + (folder / "file").string());
  EXPECT_TRUE(fs::exists(folder / "file"));
  // A file that is already gone counts as removed, so a recovery can be repeated after stopping
  // halfway.
  EXPECT_EQ(failure(remove_unchanged_recovery_file(folder / "none", hash)), "ok");

  fs::create_directory(folder / "stage");
  // The last argument permits a half-written stage, but not something other than a file.
  EXPECT_EQ(failure(remove_recovery_stage(folder / "stage", hash, true)),
            "Refusing to remove an unsafe recovery stage: " + (folder / "stage").string());
  // These are the first two of the five bytes behind the hash, like a write that was cut short.
  // With the last argument false the mismatch is refused; with true the file is removed.
  put(folder / "half", "by");
  EXPECT_EQ(failure(remove_recovery_stage(folder / "half", hash, false)),
            "Refusing to remove a changed recovery file: " + (folder / "half").string());
  EXPECT_EQ(failure(remove_recovery_stage(folder / "half", hash, true)), "ok");
  EXPECT_FALSE(fs::exists(folder / "half"));
  EXPECT_EQ(failure(remove_unchanged_recovery_file(folder / "file", hash)), "ok");
  EXPECT_FALSE(fs::exists(folder / "file"));
}

// Describes a pair of files that is published together, a recipe and an XMP file. Each has a final
// path, a stage for the new content and a backup for the old. The constructor writes just the
// journal, and the tests add the files for the moment they need.
struct SidecarFixture {
  Folder folder;
  SidecarReceiptRecord record;
  fs::path journal;

  SidecarFixture() {
    record.id = *platform::Uuid::parse(recovery_id);
    record.phase = "recipePublished";
    // The temporary names carry the id and the role of the file, and they lie beside the final
    // paths. Recovery refuses names that do not follow this form.
    const std::string prefix = ".ambrisa-sidecar-" + std::string(recovery_id) + "-";
    record.recipe_path = folder / "a.ambrisa.json";
    record.xmp_path = folder / "a.xmp";
    record.recipe_stage = folder / (prefix + "recipe-stage");
    record.xmp_stage = folder / (prefix + "xmp-stage");
    record.recipe_backup = folder / (prefix + "recipe-backup");
    record.xmp_backup = folder / (prefix + "xmp-backup");
    // The new hashes are fixed before the files exist. A test gets a matching file by writing
    // exactly "new recipe" or "new xmp".
    record.recipe_new_hash = platform::sha256_hex("new recipe");
    record.xmp_new_hash = platform::sha256_hex("new xmp");
    journal = folder / (".ambrisa-sidecar-recovery-" + std::string(recovery_id) + ".jsonl");
    put(journal, "{}\n");
  }
  // The moment after the new recipe went in over a previous pair.
  void recipe_published_over_previous_pair() {
    // Setting both old hashes records that a previous pair existed. Its files are now in the
    // backups, the new recipe is in place, and the new XMP file still waits in its stage, so
    // nothing is at the final XMP path.
    record.recipe_old_hash = put(record.recipe_backup, "old recipe");
    record.xmp_old_hash = put(record.xmp_backup, "old xmp");
    put(record.recipe_path, "new recipe");
    put(record.xmp_stage, "new xmp");
  }
};

TEST(SidecarRecovery, RestoresThePreviousPair) {
  SidecarFixture f;
  f.recipe_published_over_previous_pair();
  // The action is worked out from the files and the record. It is asserted first because the
  // restore refuses an action that does not fit the state.
  ASSERT_EQ(*verify_recovery_file_unchanged(f.record), SidecarRecoveryAction::restore_previous_pair);
  EXPECT_EQ(failure(restore_previous_sidecar(f.journal, f.record, SidecarRecoveryAction::restore_previous_pair)), "ok");
  EXPECT_EQ(content(f.record.recipe_path), "old recipe");
  EXPECT_EQ(content(f.record.xmp_path), "old xmp");
  // Once the old pair is back, the backups, the unused stage and the journal must be gone.
  for (const auto& gone : {f.record.recipe_backup, f.record.xmp_backup, f.record.xmp_stage, f.journal}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
}

TEST(SidecarRecovery, FinishAndRemovePartial) {
  SidecarFixture f;
  f.recipe_published_over_previous_pair();
  // Moving the stage into place completes the new pair: both final files now match their new
  // hashes, so the state calls for keeping them.
  fs::rename(f.record.xmp_stage, f.record.xmp_path);
  ASSERT_EQ(*verify_recovery_file_unchanged(f.record), SidecarRecoveryAction::keep_new_pair);
  // The state is worked out again during the restore. An action chosen for an earlier state is
  // refused, and the backups are still there.
  EXPECT_EQ(failure(restore_previous_sidecar(f.journal, f.record, SidecarRecoveryAction::restore_previous_pair)),
            "Paired-sidecar recovery state changed; refresh before applying");
  EXPECT_TRUE(fs::exists(f.record.recipe_backup));
  EXPECT_EQ(failure(restore_previous_sidecar(f.journal, f.record, SidecarRecoveryAction::keep_new_pair)), "ok");
  EXPECT_EQ(content(f.record.recipe_path), "new recipe");
  EXPECT_FALSE(fs::exists(f.record.recipe_backup));
  EXPECT_FALSE(fs::exists(f.journal));

  // No old hashes are set here, so there was no previous pair, and undoing means removing what has
  // been written so far.
  SidecarFixture g;
  put(g.record.recipe_path, "new recipe");
  put(g.record.xmp_stage, "half");
  // In this phase the stage may be incomplete, so "half" is accepted although it does not match
  // the new hash.
  g.record.phase = "prepared";
  ASSERT_EQ(*verify_recovery_file_unchanged(g.record), SidecarRecoveryAction::remove_new_pair);
  EXPECT_EQ(failure(restore_previous_sidecar(g.journal, g.record, SidecarRecoveryAction::remove_new_pair)), "ok");
  EXPECT_FALSE(fs::exists(g.record.recipe_path));
  EXPECT_FALSE(fs::exists(g.record.xmp_stage));
  // In this phase the same half-written stage is an error, because its content is expected to
  // match the hash.
  g.record.phase = "staged";
  put(g.record.xmp_stage, "half");
  EXPECT_EQ(verify_recovery_file_unchanged(g.record).error().message,
            "Recovery staging file was modified: " + g.record.xmp_stage.string());
}

TEST(SidecarRecovery, RefusalsLeaveEveryFile) {
  struct Case {
    std::string_view name;
    // The change works on the whole fixture, so it can alter the record, the files or the journal
    // path.
    void (*change)(SidecarFixture&);
    std::string message;  // {} stands for the changed file's path
  };
  const Case cases[] = {
      // The new recipe stays while its previous content is not at hand.
      {"xmp backup deleted", [](SidecarFixture& f) { fs::remove(f.record.xmp_backup); },
       "Previous sidecar pair is incomplete; files were left untouched"},
      {"recipe backup edited", [](SidecarFixture& f) { put(f.record.recipe_backup, "edited"); },
       "Recovery found a file changed outside Ambrisa: {}"},
      {"recipe edited", [](SidecarFixture& f) { put(f.record.recipe_path, "edited"); },
       "Recovery found a file changed outside Ambrisa: {}"},
      {"one old hash",
       [](SidecarFixture& f) {
         // The recipe still has an old hash and the XMP file has none. That is neither a complete
         // previous pair nor the lack of one, so no action is chosen.
         f.record.xmp_old_hash.reset();
         fs::remove(f.record.xmp_backup);
       },
       "Recovery state is ambiguous; inspect the sidecar files manually"},
      // A journal may only name the publisher's own files beside it.
      {"backup aimed at a user file",
       [](SidecarFixture& f) {
         f.record.recipe_backup = f.folder / "holiday.ambrisa.json";
         // The hash fits the file, so it is the name that is refused. Otherwise a file outside the
         // publisher's naming would be taken as a backup and used up.
         f.record.recipe_old_hash = put(f.record.recipe_backup, "old recipe");
       },
       "Paired-sidecar recovery temporary name is invalid"},
      {"destination in another folder",
       [](SidecarFixture& f) {
         fs::create_directory(f.folder / "sub");
         f.record.recipe_path = f.folder / "sub" / "a.ambrisa.json";
         // The content matches the new hash, so the refusal rests on the folder. The file at the
         // usual path stays as well.
         put(f.record.recipe_path, "new recipe");
       },
       "Paired-sidecar recovery files must stay beside the receipt"},
      {"relative path", [](SidecarFixture& f) { f.record.xmp_path = "a.xmp"; },
       "Paired-sidecar recovery files must stay beside the receipt"},
      {"journal of another id",
       [](SidecarFixture& f) { f.journal = f.folder / ".ambrisa-sidecar-recovery-other.jsonl"; put(f.journal, "{}"); },
       "Paired-sidecar recovery receipt name does not match its identifier"},
  };
  for (const auto& c : cases) {
    SidecarFixture f;
    // Unchanged, this state is accepted for the action requested below, as the first sidecar test
    // shows. A refusal therefore comes from the one change.
    f.recipe_published_over_previous_pair();
    c.change(f);
    // Records the regular files with their content after the change, subfolders included, since
    // one case puts a file in a new folder.
    std::map<fs::path, std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(f.folder.path())) {
      if (entry.is_regular_file()) before[entry.path()] = content(entry.path());
    }
    std::string expected = c.message;
    // Two cases use the placeholder: one edits the recipe backup, the other the recipe itself.
    if (const auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, c.name == "recipe backup edited" ? f.record.recipe_backup.string() : f.record.recipe_path.string());
    }
    EXPECT_EQ(failure(restore_previous_sidecar(f.journal, f.record, SidecarRecoveryAction::restore_previous_pair)),
              expected)
        << c.name;
    std::map<fs::path, std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(f.folder.path())) {
      if (entry.is_regular_file()) after[entry.path()] = content(entry.path());
    }
    // Comparing the whole maps catches a file that was removed, added, renamed or rewritten, and
    // the journal is among them.
    EXPECT_EQ(after, before) << c.name;
  }
}

}  // namespace
}  // namespace ambrisa::editing

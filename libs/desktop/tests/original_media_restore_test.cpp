/*
 * Exercises restoring a backup of original media into a new root folder, against a real migrated
 * database and real files. Each test fills the fixture's in-memory manifest through add(), which
 * also archives the bytes; restore() then saves that manifest and runs the library call on it. The
 * tests check the files written under sources/<source id>, the report, and the library rows and
 * scan jobs in the database. Refused restores must leave the library rows pointing at their old
 * roots.
 */
#include "ambrisa/library/original_media_restore.hpp"

#include <gtest/gtest.h>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/library/original_media_manifest.hpp"
#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "desktop_test_support.hpp"

namespace ambrisa::desktop {
namespace {

// The original-media backup lives in the library layer; the desktop runs it.
using namespace ambrisa::library;

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempFolder;
using desktop_test::write_file;
using platform::Uuid;

// A migrated catalog with one space and two file-system sources, and a backup
// folder whose originals are real files.
class OriginalMediaRestoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    sql("INSERT INTO spaces (space_id) VALUES ($1)", {space});
    for (const Uuid& id : {first, second}) {
      // Both sources start under /old/, a prefix the refusal test later counts to prove that no
      // source was rebound.
      sql("INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config) "
          "VALUES ($1, $2, '/old/' || $1::text, 'filesystem', '{\"type\":\"filesystem\"}'::jsonb)",
          {id, space});
    }
    manifest.space_id = space;
    manifest.destination = backup.string();
    manifest.complete = true;
  }

  // ASSERT_TRUE needs a void function, and a failure leaves only this helper: the calling test
  // keeps running with the failure recorded.
  void sql(const std::string& text, const db::Params& params = {}) {
    auto conn = database.pool().acquire();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(text, params);
    ASSERT_TRUE(done) << done.error().message();
  }
  // The query must name its single text column "value". A failed query comes back as "error: ..."
  // text, so the caller's EXPECT_EQ fails and shows the database message.
  std::string scalar(const std::string& text, const db::Params& params = {}) {
    auto conn = database.pool().acquire();
    auto row = (*conn)->query_one(text, params);
    if (!row) return "error: " + row.error().message();
    db::RowReader r(*row);
    return r.get<std::string>("value");
  }

  // An archived original and a verified entry for it.
  OriginalMediaBackupEntry add(const Uuid& source, const std::string& relative, const std::string& bytes,
                               const std::string& kind = "filesystem") {
    // The staged file exists only to be hashed. Archive files are named by that hash, so equal
    // bytes added twice share one archive file while each entry gets its own asset id.
    const fs::path staged = temp.path / "staged";
    write_file(staged, bytes);
    const std::string hash = *library::ingest_file_sha256(staged);
    write_file(backup / "originals" / hash, bytes);
    OriginalMediaBackupEntry entry{Uuid::random_v4(), source, kind, relative, hash, bytes.size(), "originals/" + hash,
                                   "verified"};
    manifest.entries.push_back(entry);
    // The caller gets a copy; to alter what is restored, a test must change manifest.entries
    // itself.
    return entry;
  }
  void save() { write_file(backup / kOriginalMediaManifestFile, write_original_media_manifest(manifest)); }
  // Saving first means that whatever a test changed in the manifest since the last call takes
  // effect.
  std::expected<OriginalMediaRestoreReport, std::string> restore(const fs::path& root) {
    save();
    library::LibraryContext context(database.pool(), temp.path / "cache");
    return restore_original_media(context, space, backup.string(), root.string());
  }

  testsupport::MigratedDatabase database;
  TempFolder temp;
  Uuid space = Uuid::random_v4();
  Uuid first = Uuid::random_v4();
  Uuid second = Uuid::random_v4();
  // Initialized from temp, so it must stay declared after it.
  fs::path backup = temp.path / "backup";
  OriginalMediaBackupManifest manifest;
};

TEST_F(OriginalMediaRestoreTest, RestoresEachSourceAndRebindsIt) {
  add(first, "a/one.jpg", "first original");
  // The outer slashes are trimmed, so this lands at two.jpg directly under the source's folder.
  add(first, "/two.jpg/", "second original, longer");
  add(second, "x/one-copy.jpg", "first original");
  auto again = add(first, "a/one.jpg", "first original");  // a second asset of the same file
  const fs::path root = temp.path / "restored";
  auto report = restore(root);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->source_count, 2u);
  EXPECT_EQ(report->restored_asset_count, 4u);
  // Bytes count once per distinct content: 14 + 23 = 37, although the four entries add up to 65
  // and "first original" is written under both sources.
  EXPECT_EQ(report->restored_bytes, std::string("first original").size() + std::string("second original, longer").size());
  EXPECT_EQ(report->space_id, space);
  const fs::path first_root = root / "sources" / first.to_string();
  EXPECT_EQ(read_file(first_root / "a" / "one.jpg"), "first original");
  EXPECT_EQ(read_file(first_root / "two.jpg"), "second original, longer");
  EXPECT_EQ(read_file(root / "sources" / second.to_string() / "x" / "one-copy.jpg"), "first original");
  EXPECT_FALSE(fs::exists(first_root / "a" / "one.jpg.partial"));
  // The stored root is the resolved path, which differs from first_root when the temporary folder
  // is reached through a symbolic link.
  EXPECT_EQ(scalar("SELECT root_path AS value FROM managed_libraries WHERE library_id = $1", {first}),
            fs::canonical(first_root).string());
  EXPECT_EQ(scalar("SELECT availability AS value FROM managed_libraries WHERE library_id = $1", {second}), "unknown");
  // One scan is queued per source, not per entry: two jobs for four entries.
  EXPECT_EQ(scalar("SELECT count(*)::text AS value FROM jobs WHERE kind = 'import_scan' AND space_id = $1", {space}), "2");
  EXPECT_EQ(json::write_text(*report).substr(0, 18), R"({"schemaVersion":1)");

  // A second run copies nothing and counts the same.
  const auto written = fs::last_write_time(first_root / "two.jpg");
  auto second_run = restore(root);
  ASSERT_TRUE(second_run) << second_run.error();
  // The count covers entries already in place, not files copied in this run; the unchanged write
  // time below shows that the file was left alone.
  EXPECT_EQ(second_run->restored_asset_count, 4u);
  EXPECT_EQ(fs::last_write_time(first_root / "two.jpg"), written);
  (void)again;
}

TEST_F(OriginalMediaRestoreTest, Refusals) {
  struct Case {
    const char* name;
    // The lambdas reach the fixture through a base-class reference, which is why its members are
    // public: protected ones would not compile here.
    std::function<void(OriginalMediaRestoreTest&)> prepare;
    std::string error;  // the start of the message; "@" stands for the temporary folder
    // False only for the manifest's own complete flag, which is checked before anything is
    // created. The other refusals come after the sources folder exists, so its presence does not
    // mean that a restore succeeded.
    bool sources_created;
  };
  const Case cases[] = {
      {"incomplete backup", [](auto& t) { t.add(t.first, "a.jpg", "x"); t.manifest.complete = false; },
       "original-media backup is incomplete: @/backup/original-media-manifest.json", false},
      {"missing entry", [](auto& t) { t.add(t.first, "a.jpg", "x"); t.manifest.entries[0].state = "missing"; },
       "original-media backup is incomplete: ", true},
      {"remote provider", [](auto& t) { t.add(t.first, "a.jpg", "x"); t.add(t.second, "b.jpg", "y", "s3-compatible"); },
       "source provider is not supported by the local import executor: s3-compatible", true},
      {"parent component", [](auto& t) { t.add(t.first, "a/../../b.jpg", "x"); },
       "discovered path escaped its managed-library root: a/../../b.jpg", true},
      {"backslash", [](auto& t) { t.add(t.first, "a\\b.jpg", "x"); }, "discovered path escaped its managed-library root: ", true},
      {"two slashes", [](auto& t) { t.add(t.first, "a//b.jpg", "x"); }, "discovered path escaped its managed-library root: ", true},
      {"only slashes", [](auto& t) { t.add(t.first, "///", "x"); }, "discovered path escaped its managed-library root: ///", true},
      {"altered archive",
       [](auto& t) {
         auto entry = t.add(t.first, "a.jpg", "x");
         // "y" is as long as "x", so a length check alone would pass; only the hash reveals the
         // change.
         write_file(t.backup / "originals" / entry.blob_hash, "y");
       },
       "original-media backup bytes failed verification: @/backup/originals/", true},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so entries and the complete flag left by the previous case must
    // be reset.
    manifest.entries.clear();
    manifest.complete = true;
    c.prepare(*this);
    // The case's index in the table gives it a fresh root (restore-0, restore-1 and so on); a
    // shared one would already hold sources from an earlier case.
    const fs::path root = temp.path / ("restore-" + std::to_string(&c - cases));
    auto report = restore(root);
    ASSERT_FALSE(report) << c.name;
    std::string expected = c.error;
    if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, temp.path.string());
    EXPECT_TRUE(report.error().starts_with(expected)) << c.name << ": " << report.error();
    EXPECT_EQ(fs::exists(root / "sources"), c.sources_created) << c.name;
    // Both rows must still have their old root, even in the remote provider case, where the first
    // source alone could have been restored.
    EXPECT_EQ(scalar("SELECT count(*)::text AS value FROM managed_libraries WHERE space_id = $1 AND root_path LIKE '/old/%'",
                     {space}),
              "2")
        << c.name;
  }
  // Calls the library directly with the altered backup of the last case still on disk. The
  // relative root is reported instead of the failed verification, so the root is checked first.
  library::LibraryContext context(database.pool(), temp.path / "cache");
  EXPECT_EQ(restore_original_media(context, space, backup.string(), "relative").error(),
            "folder import root must be an absolute path: relative");
}

TEST(OriginalMediaPaths, NormalizeRelativePath) {
  EXPECT_EQ(normalize_relative_path("/a/b.jpg/"), "a/b.jpg");
  EXPECT_EQ(normalize_relative_path("originals/abc"), "originals/abc");
  // Only outer slashes are forgiven. Text that is empty after trimming, dot components,
  // backslashes and doubled inner slashes are refused, and the message quotes the input as given,
  // before trimming.
  for (const char* bad : {"", "/", "a/./b", "a/../b", "..", "a\\b", "a//b"}) {
    auto normalized = normalize_relative_path(bad);
    ASSERT_FALSE(normalized) << bad;
    EXPECT_EQ(normalized.error(), std::string("discovered path escaped its managed-library root: ") + bad);
  }
}

}  // namespace
}  // namespace ambrisa::desktop

// The Phone Backups library against a real catalog and real folders: made in
// the first folder the user chose and found again, a source that already is
// one, the sources that are passed over, and a space with nothing to offer.
#include "ambrisa/sync/phone_backups_library.hpp"

#include <fstream>
#include <functional>

#include "ambrisa/sync/mobile_storage_settings.hpp"
#include "phone_storage_fixture.hpp"

namespace ambrisa::sync {
namespace {

namespace fs = std::filesystem;

using PhoneBackupsLibraryTest = PhoneStorageTest;

// Registers sources for a space, calls ensure_phone_backups_library and checks the returned
// library against both the disk and the managed_libraries rows. The order of registration matters
// in these tests: the oldest source that is eligible decides where "Phone Backups" goes, and later
// ones are not tried. The fixture gives each test its own base folder and catalog, so the row
// counts are exact.
TEST_F(PhoneBackupsLibraryTest, MadeInsideTheUsersFolderAndFoundAgain) {
  add_source(folder("Photos").string());
  auto first = ensure_phone_backups_library(pool(), space, storage());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->root, base / "Photos" / "Phone Backups");
  EXPECT_TRUE(fs::is_directory(first->root));
  // source_root joins path and kind with a space, so one comparison covers both.
  EXPECT_EQ(source_root(first->library_id), first->root.string() + " local");
  EXPECT_EQ(testsupport::sql_text(pool(),
                                  "SELECT count(*) FROM library_source_bindings b JOIN zevir_libraries l USING (library_id) "
                                  "WHERE b.source_id = $1 AND l.is_system",
                                  {first->library_id}),
            "1");

  auto second = ensure_phone_backups_library(pool(), space, storage());
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->library_id, first->library_id);
  EXPECT_EQ(second->root, first->root);
  // Photos and the new library: the second call found the existing row and added none.
  EXPECT_EQ(sources(), "2");
}

TEST_F(PhoneBackupsLibraryTest, TheOldestSourcePassedOverForEachReason) {
  // Each case has its own folder with a data root, its storage folder and a
  // user folder Photos; the older source named by `older` is passed over and
  // Photos decides.
  struct Case {
    std::string name;
    // A function, because the path depends on the home folder made for each case.
    std::function<std::string(const fs::path& home)> older;
    bool is_received_folder = false;
  };
  const Case cases[] = {
      {"inside the data root", [](const fs::path& home) { return (home / "data" / "Old").string(); }},
      {"the storage folder itself", [](const fs::path& home) { return (home / "data" / "mobile-sync").string(); }},
      {"the received folder", [](const fs::path& home) { return (home / "Inbox").string(); }, true},
      {"a Received from phone folder",
       [](const fs::path& home) { return (home / "Elsewhere" / "Received from phone").string(); }},
      {"a vanished folder", [](const fs::path& home) { return (home / "gone").string(); }},
      {"a remote store", [](const fs::path&) { return std::string("s3://bucket/photos"); }},
      {"a file", [](const fs::path& home) { return (home / "note.txt").string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one catalog, so a new space keeps the sources of earlier cases out of the
    // choice.
    const platform::Uuid case_space = platform::Uuid::random_v4();
    const fs::path home = folder("case-" + case_space.to_string());
    const fs::path case_storage = home / "data" / "mobile-sync";
    // "gone" is left out on purpose: its source is registered without a folder on disk.
    for (const char* made : {"data/mobile-sync", "data/Old", "Inbox", "Elsewhere/Received from phone", "Photos"}) {
      fs::create_directories(home / made);
    }
    std::ofstream(home / "note.txt") << "x";
    const std::string older = c.older(home);
    if (c.is_received_folder) {
      MobileStorageSettings settings;
      settings.received_folder = older;
      // Saved in the same storage folder that is passed to the call below, which is how the
      // received folder becomes known to it.
      ASSERT_TRUE(save_mobile_storage_settings(case_storage, settings).has_value());
    }
    // Registered before Photos, so it would win if it were not passed over. A failed setup throws
    // from value() and ends the test.
    db::catalog::upsert_managed_library(pool(), case_space, platform::Uuid::random_v4(), older, "local").value();
    db::catalog::upsert_managed_library(pool(), case_space, platform::Uuid::random_v4(), (home / "Photos").string(), "local")
        .value();

    auto found = ensure_phone_backups_library(pool(), case_space, case_storage);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(found->root, home / "Photos" / "Phone Backups");
    // Nothing may be made in the skipped source; for the remote store this reads the address as a
    // relative local path.
    EXPECT_FALSE(fs::exists(fs::path(older) / "Phone Backups"));
  }
}

TEST_F(PhoneBackupsLibraryTest, ASourceNamedPhoneBackupsIsTakenAsItIs) {
  const fs::path backups = folder("Phone Backups");
  // With the trailing slash the last path component is empty, so the name has to be recognised
  // despite it, and the root comes back without it.
  const platform::Uuid id = add_source(backups.string() + "/");
  auto found = ensure_phone_backups_library(pool(), space, storage());
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->library_id, id);
  EXPECT_EQ(found->root, backups);
  EXPECT_FALSE(fs::exists(backups / "Phone Backups"));

  // Another letter case is an ordinary folder of the user's.
  const platform::Uuid other_space = platform::Uuid::random_v4();
  // Kept below "Other" so it stays a separate folder where the file system ignores letter case.
  const fs::path lower = folder("Other/phone backups");
  db::catalog::upsert_managed_library(pool(), other_space, platform::Uuid::random_v4(), lower.string(), "local").value();
  auto made = ensure_phone_backups_library(pool(), other_space, storage());
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(made->root, lower / "Phone Backups");
}

TEST_F(PhoneBackupsLibraryTest, NoFolderToOffer) {
  auto none = ensure_phone_backups_library(pool(), space, storage());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), kNoManagedStorageFolder);
  // A space whose only source is ineligible gets the same answer as a space without sources.
  add_source("s3://bucket/photos");
  auto remote = ensure_phone_backups_library(pool(), space, storage());
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().text(), kNoManagedStorageFolder);
}

TEST_F(PhoneBackupsLibraryTest, TheFirstEligibleSourceDecidesEvenWhenItFails) {
  // "Phone Backups" cannot be made where a file of that name stands.
  const fs::path blocked = folder("Blocked");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // call.
  std::ofstream(blocked / "Phone Backups") << "x";
  add_source(blocked.string());
  add_source(folder("Photos").string());
  auto failed = ensure_phone_backups_library(pool(), space, storage());
  ASSERT_FALSE(failed.has_value());
  // The kind shows that making the folder failed, not a catalog statement.
  EXPECT_EQ(failed.error().kind(), SyncErrorKind::io);
  // Photos is eligible, but the failure of the older source is returned without falling back to
  // it.
  EXPECT_FALSE(fs::exists(base / "Photos" / "Phone Backups"));
  // Only the two sources added above: no library is registered for a folder that could not be
  // made.
  EXPECT_EQ(sources(), "2");
}

}  // namespace
}  // namespace ambrisa::sync

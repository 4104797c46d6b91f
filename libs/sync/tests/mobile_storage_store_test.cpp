// Settling the received folder against a real catalog and real folders: the
// chosen folder in canonical form with its source, the default folder beside
// the Phone Backups library, the Phone Backups folder made beside a chosen
// folder in an empty space, and the folders refused with nothing written.
#include "ambrisa/sync/mobile_storage_store.hpp"

#include <fstream>

#include "ambrisa/sync/phone_backups_library.hpp"
#include "phone_storage_fixture.hpp"

namespace ambrisa::sync {
namespace {

namespace fs = std::filesystem;

// Adds two helpers to the phone storage fixture: one runs the store for a given folder, the other
// reads the settings file.
class MobileStorageStoreTest : public PhoneStorageTest {
 protected:
  // No value takes the default branch, while an empty text counts as a chosen folder and is
  // refused.
  std::expected<MobileStorageSettings, SyncError> store(const std::optional<std::string>& folder) {
    MobileStorageSettings settings;
    settings.received_folder = folder;
    settings.received_source_id = platform::Uuid::random_v4();  // ignored
    // Differs from the default of true, so a test can tell that the store passes the choice
    // through.
    settings.group_received_by_date = false;
    return store_mobile_storage_settings(pool(), space, storage(), settings);
  }
  // Gives an empty text when the file does not exist.
  std::string file() {
    std::ifstream in(storage() / "mobile-storage.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(MobileStorageStoreTest, AChosenFolderIsStoredCanonicalWithItsSource) {
  // With a source in the space, the Phone Backups library is made inside Photos and not beside the
  // chosen folder.
  add_source(folder("Photos").string());
  const fs::path inbox = folder("Inbox");
  // Detours through Photos and "..", and ends in a separator. The canonical form of all this is
  // the plain path of the inbox.
  auto stored = store((base / "Photos" / ".." / "Inbox" / "").string());
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_EQ(stored->received_folder, inbox.string());
  ASSERT_TRUE(stored->received_source_id.has_value());
  // The source's root is the same canonical text as in the settings, and its kind is "local".
  EXPECT_EQ(source_root(*stored->received_source_id), inbox.string() + " local");
  EXPECT_TRUE(stored->show_received_in_gallery);
  EXPECT_FALSE(stored->group_received_by_date);
  // The returned settings, the file's text and what a load gives must all agree.
  EXPECT_EQ(file(), mobile_storage_settings_file_text(*stored).value());
  EXPECT_EQ(load_mobile_storage_settings(storage()).value(), *stored);
  // Photos, its Phone Backups and the inbox.
  EXPECT_TRUE(fs::is_directory(base / "Photos" / "Phone Backups"));
  EXPECT_EQ(sources(), "3");

  // Storing the same folder again finds its source by the root path: the id stays and no row is
  // added.
  auto again = store(inbox.string());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->received_source_id, stored->received_source_id);
  EXPECT_EQ(sources(), "3");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(storage())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"mobile-storage.json"});
}

TEST_F(MobileStorageStoreTest, WithoutAFolderTheDefaultLiesBesideThePhoneBackups) {
  add_source(folder("Photos").string());
  auto stored = store(std::nullopt);
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  // The library is made at Photos/Phone Backups, and the default is its sibling, so it lies inside
  // Photos.
  const fs::path received = base / "Photos" / "Received from phone";
  EXPECT_TRUE(fs::is_directory(received));
  EXPECT_EQ(stored->received_folder, received.string());
  EXPECT_EQ(source_root(stored->received_source_id.value()), received.string() + " local");
  // By now the received folder is a source itself. The library search skips it, so the second call
  // settles on the same folder and not on one nested deeper.
  auto again = store(std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->received_source_id, stored->received_source_id);
  EXPECT_EQ(load_mobile_storage_settings(storage()).value(), *again);
}

// With no source the library search fails with its "no folder" error, and the store makes "Phone
// Backups" next to the inbox.
TEST_F(MobileStorageStoreTest, AnEmptySpaceGetsItsPhoneBackupsBesideTheChosenFolder) {
  const fs::path inbox = folder("Other/Inbox");
  auto stored = store(inbox.string());
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_TRUE(fs::is_directory(base / "Other" / "Phone Backups"));
  // Sorted by creation, the rows show the order of the steps: the backups folder is registered
  // before the chosen one.
  EXPECT_EQ(testsupport::sql_text(pool(), "SELECT string_agg(root_path, ',' ORDER BY created_at, library_id) FROM managed_libraries"),
            (base / "Other" / "Phone Backups").string() + "," + inbox.string());

  // A space with nothing at all and no folder chosen has nowhere to put them.
  space = platform::Uuid::random_v4();
  // The first store left a settings file here. It is removed so that the last check sees only what
  // the failed call does.
  fs::remove_all(storage());
  auto none = store(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), kNoManagedStorageFolder);
  EXPECT_FALSE(fs::exists(storage() / "mobile-storage.json"));
}

TEST_F(MobileStorageStoreTest, RefusedFoldersWriteNothing) {
  add_source(folder("Photos").string());
  // Makes the library in advance. Otherwise a refused case could be the one that creates it, and
  // the row count would change; the cases in and under "Phone Backups" also need it to exist.
  ASSERT_TRUE(ensure_phone_backups_library(pool(), space, storage()).has_value());
  std::ofstream(base / "note.txt") << "x";
  const std::string unavailable(kStorageRootUnavailable);
  // The cases follow the order of the checks: not absolute, missing, not a folder, overlapping the
  // data root in either direction, then overlapping the library in either direction. A path that
  // is not absolute is named as given, the later ones in canonical form, and a missing one yields
  // the system's error.
  const std::pair<std::string, std::string> cases[] = {
      {"Photos/Inbox", unavailable + "Photos/Inbox"},
      {"", unavailable},
      {(base / "missing").string(), "No such file or directory"},
      {(base / "note.txt").string(), unavailable + (base / "note.txt").string()},
      {data_root().string(), unavailable + data_root().string()},
      {storage().string(), unavailable + storage().string()},
      {folder("data/Inside").string(), unavailable + (data_root() / "Inside").string()},
      {base.string(), unavailable + base.string()},
      {(base / "Photos" / "Phone Backups").string(), unavailable + (base / "Photos" / "Phone Backups").string()},
      {folder("Photos/Phone Backups/2024").string(), unavailable + (base / "Photos" / "Phone Backups" / "2024").string()},
      {(base / "Photos").string(), unavailable + (base / "Photos").string()},
  };
  // Taken after the set-up, so Photos and its library are already counted.
  const std::string rows = sources();
  for (const auto& [given, message] : cases) {
    SCOPED_TRACE(given);
    auto refused = store(given);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), message);
    // Checked after each case, so a failure points to the folder that caused a write.
    EXPECT_FALSE(fs::exists(storage() / "mobile-storage.json"));
    EXPECT_EQ(sources(), rows);
  }
  // A chosen folder has to exist already; the store never creates it.
  EXPECT_FALSE(fs::exists(base / "missing"));
}

}  // namespace
}  // namespace ambrisa::sync

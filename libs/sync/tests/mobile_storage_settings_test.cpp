// The mobile storage settings: the record's reading rules, its two written
// forms, and the settings file in a real folder.
#include "ambrisa/sync/mobile_storage_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ambrisa::sync {
namespace {

namespace fs = std::filesystem;

// Writes what was read back as JSON, so a single text comparison covers all four fields. A failed
// read gives its message instead, without the "ok" in front.
std::string outcome(std::string_view text) {
  auto read = json::read_text<MobileStorageSettings>(text);
  return read ? "ok " + json::write_text(*read) : read.error().message;
}

TEST(MobileStorageSettingsRecord, ReadingRules) {
  const std::string defaults =
      R"(ok {"receivedFolder":null,"receivedSourceId":null,"showReceivedInGallery":true,"groupReceivedByDate":true})";
  // An object may leave fields out and carry unknown ones. An array is read by position: missing
  // entries at its end take their defaults, and a fifth is refused. Null is fine for the folder
  // and the source id but not for the booleans, and a repeated field is an error even though each
  // value is valid.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", defaults},
      {"[]", defaults},
      {R"({"other":[1,{"x":2}],"receivedFolder":null})", defaults},
      {R"({"showReceivedInGallery":false})",
       R"(ok {"receivedFolder":null,"receivedSourceId":null,"showReceivedInGallery":false,"groupReceivedByDate":true})"},
      {R"(["/photos/in","67e55044-10b1-426f-9247-bb680e5fe0c9"])",
       R"(ok {"receivedFolder":"/photos/in","receivedSourceId":"67e55044-10b1-426f-9247-bb680e5fe0c9","showReceivedInGallery":true,"groupReceivedByDate":true})"},
      {R"({"showReceivedInGallery":null})", "invalid type: null, expected a boolean"},
      {R"({"groupReceivedByDate":true,"groupReceivedByDate":false})", "duplicate field `groupReceivedByDate`"},
      {R"({"receivedSourceId":"not-a-uuid"})", "UUID parsing failed: "},
      {R"([null,null,true,true,1])", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct MobileStorageSettings"},
  };
  for (const auto& [text, expected] : cases) {
    // Only the start is compared, so a message may go on after the expected part, as the UUID one
    // does.
    EXPECT_EQ(outcome(text).substr(0, expected.size()), expected) << text;
  }
}

TEST(MobileStorageSettingsRecord, ReplyAndFileForms) {
  MobileStorageSettings settings;
  // The reply form is compact JSON on one line; absent values are written as null and not left
  // out.
  EXPECT_EQ(write_mobile_storage_settings(settings).value(),
            R"({"receivedFolder":null,"receivedSourceId":null,"showReceivedInGallery":true,"groupReceivedByDate":true})");
  settings.received_folder = "/photos/\"in\"";
  settings.received_source_id = platform::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c9").value();
  settings.group_received_by_date = false;
  // The file form has one field per line, indented by two spaces, and no line break at the end.
  // The quotes in the folder name show that escaping works here too.
  EXPECT_EQ(mobile_storage_settings_file_text(settings).value(),
            "{\n"
            "  \"receivedFolder\": \"/photos/\\\"in\\\"\",\n"
            "  \"receivedSourceId\": \"67e55044-10b1-426f-9247-bb680e5fe0c9\",\n"
            "  \"showReceivedInGallery\": true,\n"
            "  \"groupReceivedByDate\": false\n"
            "}");
  // The byte 0xFF never occurs in UTF-8, so neither form can be written.
  settings.received_folder = "/photos/\xFF";
  for (const auto& written : {write_mobile_storage_settings(settings), mobile_storage_settings_file_text(settings)}) {
    // Has to be an ASSERT: error() on the next line may only be called when there is no value.
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), "path contains invalid UTF-8 characters");
  }
}

// Gives each test a root path of its own under the system's temporary folder and removes it
// afterwards.
class MobileStorageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only names the folder and does not create it. The missing-file test depends on that, and
    // tests that write a file directly must create the root first.
    root = fs::temp_directory_path() / ("mobile-storage-" + platform::Uuid::random_v4().to_string());
  }
  // Removing a path that was never created is no error, so tests that make nothing pass here too.
  void TearDown() override { fs::remove_all(root); }

  // Reads in binary mode, so the comparison sees the exact bytes.
  static std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the test loads it.
  static void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  fs::path file() const { return root / "mobile-storage.json"; }

  fs::path root;
};

TEST_F(MobileStorageFile, AMissingFileGivesTheDefaultsAndCreatesNothing) {
  auto loaded = load_mobile_storage_settings(root);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, MobileStorageSettings{});
  // Loading must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(MobileStorageFile, SavedSettingsReadBackAndReplaceTheFileWhole) {
  MobileStorageSettings settings;
  settings.received_folder = "/photos/in";
  settings.show_received_in_gallery = false;
  // Neither the root nor "nested" exists yet, so this also shows that saving creates the folders
  // it needs.
  ASSERT_TRUE(save_mobile_storage_settings(root / "nested", settings).has_value());
  EXPECT_EQ(load_mobile_storage_settings(root / "nested").value(), settings);
  EXPECT_EQ(content(root / "nested" / "mobile-storage.json"), mobile_storage_settings_file_text(settings).value());

  // The second text is shorter: null takes 4 characters where the quoted path took 12. An
  // overwrite that kept the old length would leave a tail behind, and the file would not read
  // back.
  settings.received_folder.reset();
  ASSERT_TRUE(save_mobile_storage_settings(root / "nested", settings).has_value());
  EXPECT_EQ(load_mobile_storage_settings(root / "nested").value(), settings);
  // Lists the whole folder to show that no temporary file stays beside the settings after two
  // saves.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root / "nested")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"mobile-storage.json"});
}

TEST_F(MobileStorageFile, ABadFileIsReportedAndLeftAsItIs) {
  fs::create_directories(root);
  // One value of the wrong type and one text that breaks off. Both are reported as serialization
  // errors, with the parser's message after the prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"showReceivedInGallery\": \"yes\"}", "serialization failed: invalid type: string \"yes\", expected a boolean"},
      {"{\"receivedFolder\": ", "serialization failed: EOF while parsing a value"},
  };
  for (const auto& [bytes, message] : cases) {
    put(file(), bytes);
    auto loaded = load_mobile_storage_settings(root);
    ASSERT_FALSE(loaded.has_value()) << bytes;
    EXPECT_EQ(loaded.error().kind(), SyncErrorKind::serialization);
    EXPECT_EQ(loaded.error().text().substr(0, message.size()), message);
    // A load that fails must not repair or replace the file.
    EXPECT_EQ(content(file()), bytes);
  }
  // A file that cannot be read: the system's error.
  fs::remove(file());
  // A folder under the file's name exists but can't be read as a file. That must give an io error
  // and not the defaults, which are for a missing file only.
  fs::create_directory(file());
  auto unreadable = load_mobile_storage_settings(root);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), SyncErrorKind::io);
}

TEST_F(MobileStorageFile, AFailedSaveKeepsThePreviousFileAndNoTemporary) {
  MobileStorageSettings settings;
  ASSERT_TRUE(save_mobile_storage_settings(root, settings).has_value());
  // The text of the valid save, which the refused one must leave byte for byte.
  const std::string before = content(file());
  // The settings can't be turned into text with this path, so the save fails before the file is
  // replaced.
  settings.received_folder = "/photos/\xFF";
  auto refused = save_mobile_storage_settings(root, settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(content(file()), before);

  // The rename fails when the file's name is taken by a folder with content.
  settings.received_folder.reset();
  const fs::path taken = root / "taken";
  fs::create_directories(taken / "mobile-storage.json" / "inside");
  auto failed = save_mobile_storage_settings(taken, settings);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), SyncErrorKind::io);
  // Only the blocking folder is left, so the temporary file was removed after the failed rename.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(taken)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"mobile-storage.json"});

  // A root below a plain file cannot be made.
  put(root / "plain", "x");
  EXPECT_EQ(save_mobile_storage_settings(root / "plain" / "sync", settings).error().kind(), SyncErrorKind::io);
}

}  // namespace
}  // namespace ambrisa::sync

/*
 * Reads recipe files from a temporary folder and compares the outcome, reduced to "ok" or the
 * error text, with the expected message. A document made by the writer serves as the valid
 * content, so that the file name, the size, the encoding, trailing text or the caller's check is
 * what decides each case. The second test pins the extension rule for merge destinations and the
 * exact JSON of several small records.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ambrisa/editing/recipe_files.hpp"
#include "ambrisa/editing/write.hpp"

#include "temp_folder.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

using Folder = testing::TempFolder;

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next read.
void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string message_of(const std::expected<ZevirEditDocument, EditingError>& read) {
  return read ? "ok" : read.error().text();
}

TEST(RecipeFiles, NamesSizesAndTheEngineCheck) {
  Folder folder;
  ZevirEditDocument document;
  document.version = 1;
  document.revision = 4;
  const std::string text = *write_edit_document(document, TextLayout::indented);
  const std::string bad_path = "Ambrisa recipe path must be an existing absolute .ambrisa.json file";
  // The ending is compared without regard to case, and nothing needs to stand before it. The third
  // file has the same valid content and fails on its name.
  for (const auto& [name, answer] : {std::pair<std::string, std::string>{"Look.AMBRISA.JSON", "ok"},
                                     {".ambrisa.json", "ok"}, {"look.json", bad_path}}) {
    put(folder.path / name, text);
    EXPECT_EQ(message_of(read_recipe_file(folder.path / name, nullptr)), answer) << name;
  }
  EXPECT_EQ(message_of(read_recipe_file("relative.ambrisa.json", nullptr)), bad_path);
  EXPECT_EQ(read_recipe_file(folder.path / "Look.AMBRISA.JSON", nullptr)->revision, 4u);

  // Exactly 32 MiB is read (white space after the document), one byte more is refused.
  std::string padded = text;
  // Padding with spaces keeps the document valid, so the size is the one thing that differs
  // between the two reads.
  padded.resize(recipe_file_limit, ' ');
  put(folder.path / "big.ambrisa.json", padded);
  EXPECT_EQ(message_of(read_recipe_file(folder.path / "big.ambrisa.json", nullptr)), "ok");
  padded.push_back(' ');
  put(folder.path / "big.ambrisa.json", padded);
  EXPECT_EQ(message_of(read_recipe_file(folder.path / "big.ambrisa.json", nullptr)),
            "Ambrisa recipe JSON exceeds the 32 MiB size limit");

  // The byte 0xFF cannot occur in UTF-8, so the read fails on the encoding before the value of the
  // version matters.
  put(folder.path / "bad.ambrisa.json", "{\"version\":\"\xff\"}");
  EXPECT_EQ(message_of(read_recipe_file(folder.path / "bad.ambrisa.json", nullptr)),
            "Ambrisa recipe JSON could not be read as UTF-8: stream did not contain valid UTF-8");
  put(folder.path / "trail.ambrisa.json", text + " x");
  EXPECT_TRUE(message_of(read_recipe_file(folder.path / "trail.ambrisa.json", nullptr)).starts_with("trailing characters"));

  // The caller's check runs on a document that has been read, and its error comes back unchanged.
  // Passing nullptr, as above, skips it.
  const DocumentCheck refuse = [](const ZevirEditDocument&) -> std::expected<void, EditingError> {
    return editing_failure("edit document revision is too old");
  };
  EXPECT_EQ(message_of(read_recipe_file(folder.path / ".ambrisa.json", refuse)), "edit document revision is too old");
}

TEST(RecipeFiles, SmallRecords) {
  // The answer is the extension in lower case without its dot, and the path may be relative.
  EXPECT_EQ(*validate_hdr_merge_destination("merge.TIFF"), "tiff");
  EXPECT_EQ(*validate_hdr_merge_destination("/a/b.exr"), "exr");
  // The last extension decides, so a .tif in the middle of the name does not help.
  for (const char* refused : {"merge.tif.png", "merge", "merge.jpg"}) {
    EXPECT_EQ(validate_hdr_merge_destination(refused).error().message,
              "HDR merge destination must use .tif, .tiff, or .exr");
  }
  EXPECT_EQ(write_edit_snapshot_summary({"s", "Before", 0, "2024-05-01T10:20:30Z"}),
            R"({"snapshotId":"s","name":"Before","revision":0,"createdAt":"2024-05-01T10:20:30Z"})");
  // Optional members without a value are written as null and are not left out.
  EXPECT_EQ(write_export_recovery_item({"/r", std::nullopt, false, std::nullopt, "Nothing to do."}),
            R"({"receiptPath":"/r","destination":null,"hasPrevious":false,"action":null,"message":"Nothing to do."})");
  EXPECT_EQ(write_export_recovery_item({"/r", "/d.jpg", true, ZevirExportRecoveryAction::restore, "m"}),
            R"({"receiptPath":"/r","destination":"/d.jpg","hasPrevious":true,"action":"restore","message":"m"})");
  // The action is read from a JSON string, quotes included, and a capital letter makes it unknown.
  EXPECT_EQ(*read_export_recovery_action(R"("clear")"), ZevirExportRecoveryAction::clear);
  EXPECT_FALSE(read_export_recovery_action(R"("Finish")"));
  // The values are given by position. The four numbers differ, so a swapped pair would show in the
  // text.
  EXPECT_EQ(write_sdxl_profile_import_progress({"op", "copying", 10, 20, std::nullopt, 1, 3}),
            R"({"operationId":"op","phase":"copying","copiedBytes":10,"totalBytes":20,"currentAsset":null,"completedAssets":1,"totalAssets":3})");
}

}  // namespace
}  // namespace ambrisa::editing

/*
 * Checks two kinds of recovery record on disk: an export receipt, one JSON object that is replaced
 * whole, and a sidecar journal, to which one JSON line is appended for each record. receipt_in and
 * journal_record build records that the tests change, write to a temporary folder and read back,
 * comparing the text that failure gives, "ok" or the error. The shared UUIDs matter, since the
 * file names carry id and the record must agree with them. One test forks a writer and kills it to
 * see what is left.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/export_receipts.hpp"
#include "ambrisa/platform/sha256.hpp"

#include "temp_folder.hpp"
#include "test_files.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

using testing::content;
using testing::failure;
using testing::put;

const platform::Uuid id = *platform::Uuid::parse("0e3c4a2b-1f5d-4c6e-9a7b-8c9d0e1f2a3b");
// The owner's space, and also a second id for the cases in which a name or record must not match
// id.
const platform::Uuid space = *platform::Uuid::parse("11111111-2222-4333-8444-555555555555");
const platform::Uuid asset = *platform::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");

// Without with_backup this is a receipt that check_export_receipt accepts in folder under the name
// made from id. Both backup fields then stay unset, since one without the other is refused.
// Neither the image nor the backup is created as a file.
Receipt receipt_in(const fs::path& folder, bool with_backup) {
  Receipt r;
  r.phase = "prepared";
  r.artifact_id = *platform::Uuid::parse("abcdefab-cdef-4abc-8def-abcdefabcdef");
  r.destination = folder / "photo.jpg";
  r.output_blob = platform::sha256_hex("new");
  if (with_backup) {
    r.backup = folder / export_backup_name(id);
    r.backup_blob = platform::sha256_hex("old");
  }
  r.owner = ZevirExportRecoveryOwner{space, asset};
  r.byte_length = 3;
  return r;
}

// The owners' ids are read only once both receipts are known to have an owner, so no empty
// optional is dereferenced.
bool same(const Receipt& a, const Receipt& b) {
  return a.version == b.version && a.phase == b.phase && a.artifact_id == b.artifact_id &&
         a.destination == b.destination && a.backup == b.backup && a.output_blob == b.output_blob &&
         a.backup_blob == b.backup_blob && a.owner.has_value() == b.owner.has_value() &&
         (!a.owner || (a.owner->space_id == b.owner->space_id && a.owner->asset_id == b.owner->asset_id)) &&
         a.byte_length == b.byte_length;
}

TEST(ExportReceipt, WrittenWithSortedKeysAndReadBack) {
  testing::TempFolder folder;
  const auto path = folder / export_receipt_name(id);
  const Receipt r = receipt_in(folder.path, true);
  ASSERT_EQ(failure(write_export_receipt(path, r)), "ok");
  const std::string text = content(path);
  const std::string f = folder.path.string();
  // The text is pinned to the byte: keys in alphabetical order at both levels, two spaces per
  // level, no line feed at the end. The folder path is pasted in without JSON escapes, so it must
  // hold no quote or backslash.
  EXPECT_EQ(text, "{\n  \"artifactId\": \"abcdefab-cdef-4abc-8def-abcdefabcdef\",\n  \"backup\": \"" + f +
                      "/.ambrisa-export-recovery-0e3c4a2b-1f5d-4c6e-9a7b-8c9d0e1f2a3b.bak\",\n  \"backupBlob\": \"" +
                      platform::sha256_hex("old") + "\",\n  \"byteLength\": 3,\n  \"destination\": \"" + f +
                      "/photo.jpg\",\n  \"outputBlob\": \"" + platform::sha256_hex("new") +
                      "\",\n  \"owner\": {\n    \"assetId\": \"66666666-7777-4888-9999-aaaaaaaaaaaa\",\n    \"spaceId\": "
                      "\"11111111-2222-4333-8444-555555555555\"\n  },\n  \"phase\": \"prepared\",\n  \"version\": 2\n}");
  auto back = read_export_receipt(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(same(*back, r));
  // No temporary is left beside it, and a second phase replaces it whole.
  Receipt next = r;
  next.phase = "registrationPending";
  ASSERT_EQ(failure(write_export_receipt(path, next)), "ok");
  EXPECT_TRUE(same(*read_export_receipt(content(path)), next));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator{}), 1);
}

TEST(ExportReceipt, ReaderRules) {
  const std::string hash = platform::sha256_hex("new");
  // The reader judges form only: an outputBlob of "x" is read. Unknown keys such as extra are
  // skipped, while the array form needs all nine places, with null for an absent value. A fault in
  // a key that is present is reported before a missing one: the text with "not-a-uuid" also lacks
  // phase and destination.
  struct Case {
    std::string text;
    std::string expected;  // "ok" or a part of the message
  } cases[] = {
      {R"({"version":2,"phase":"prepared","artifactId":"abcdefab-cdef-4abc-8def-abcdefabcdef","destination":"/a/b.jpg",)"
       R"("outputBlob":"x","byteLength":1,"extra":[1,2]})",
       "ok"},
      {R"([2,"prepared","abcdefab-cdef-4abc-8def-abcdefabcdef","/a/b.jpg",null,"x",null,null,1])", "ok"},
      {R"([2,"prepared","abcdefab-cdef-4abc-8def-abcdefabcdef","/a/b.jpg",null,"x",null,null])",
       "invalid length 8, expected struct Receipt with 9 elements"},
      {R"({"version":2,"version":2})", "duplicate field `version`"},
      {R"({"version":2,"phase":"prepared"})", "missing field `artifactId`"},
      {R"({"version":256})", "invalid value"},
      {R"({"version":2,"artifactId":"not-a-uuid"})", "UUID parsing failed"},
      {"7", "invalid type: integer `7`, expected struct Receipt"},
  };
  for (const auto& c : cases) {
    const auto read = read_export_receipt(c.text);
    if (c.expected == "ok") {
      // The streamed part runs only when the check fails, so error() is not called on a good
      // result.
      EXPECT_TRUE(read) << c.text << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().message.find(c.expected), std::string::npos) << c.text << ": " << read.error().message;
    }
  }
  // null, with blanks around it, is a good result that holds no owner, so the arrow reaches the
  // optional inside the result.
  EXPECT_FALSE(read_export_recovery_owner("  null \n")->has_value());
  EXPECT_EQ((*read_export_recovery_owner(R"({"spaceId":"11111111-2222-4333-8444-555555555555",
      "assetId":"66666666-7777-4888-9999-aaaaaaaaaaaa"})"))->asset_id, asset);
  EXPECT_NE(failure(read_export_recovery_owner("[]")).find("struct ZevirExportRecoveryOwner"), std::string::npos);
}

TEST(ExportReceipt, ChecksOfAReceiptFoundOnDisk) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas capture nothing: id and space are at namespace
    // scope and the folder comes in as an argument.
    void (*change)(Receipt&, const fs::path& folder);
    std::string file_name;  // empty: the receipt's own name
    std::string expected;
  } cases[] = {
      {"valid", [](Receipt&, const fs::path&) {}, "", "ok"},
      {"upper-case extension", [](Receipt& r, const fs::path& f) { r.destination = f / "photo.JPG"; }, "", "ok"},
      {"no uuid in the name", [](Receipt&, const fs::path&) {}, ".ambrisa-export-recovery-.json",
       "Not a Ambrisa export recovery record"},
      {"owner null", [](Receipt& r, const fs::path&) { r.owner.reset(); }, "",
       "This recovery record lacks ownership or file identity; inspect its files manually"},
      {"nil artifact", [](Receipt& r, const fs::path&) { r.artifact_id = platform::Uuid{}; }, "",
       "This recovery record lacks ownership or file identity; inspect its files manually"},
      {"version 1", [](Receipt& r, const fs::path&) { r.version = 1; }, "",
       "This recovery record lacks ownership or file identity; inspect its files manually"},
      {"unknown phase", [](Receipt& r, const fs::path&) { r.phase = "done"; }, "",
       "This recovery record lacks ownership or file identity; inspect its files manually"},
      {"webp", [](Receipt& r, const fs::path& f) { r.destination = f / "photo.webp"; }, "",
       "Recovery destination is not a supported zevir export"},
      {"destination elsewhere", [](Receipt& r, const fs::path&) { r.destination = "/tmp/photo.jpg"; }, "",
       "Recovery destination is outside the selected directory"},
      {"relative destination", [](Receipt& r, const fs::path&) { r.destination = "photo.jpg"; }, "",
       "Recovery destination is outside the selected directory"},
      {"blob without backup", [](Receipt& r, const fs::path&) { r.backup_blob = "x"; }, "",
       "Recovery backup identity is inconsistent"},
      {"backup without blob",
       [](Receipt& r, const fs::path& f) { r.backup = f / export_backup_name(id); }, "",
       "Recovery backup does not belong to this export"},
      {"backup of another id",
       [](Receipt& r, const fs::path& f) {
         // The backup lies in the right folder under a well-formed name, but the name carries
         // another id than the receipt's file name. The blob is set so that the id is the only
         // thing wrong.
         r.backup = f / export_backup_name(space);
         r.backup_blob = "x";
       },
       "", "Recovery backup does not belong to this export"},
  };
  for (const auto& c : cases) {
    testing::TempFolder folder;
    Receipt r = receipt_in(folder.path, false);
    c.change(r, folder.path);
    const auto path = folder / (c.file_name.empty() ? export_receipt_name(id) : c.file_name);
    // The text is made without the checks, so a wrong version or phase gets to the disk for
    // check_export_receipt to find. photo.jpg is never created and the valid case still passes:
    // the check does not need the image.
    put(path, *export_receipt_text(r));
    EXPECT_EQ(failure(check_export_receipt(path)), c.expected) << c.name;
  }
}

TEST(ExportReceipt, SizeLimitAndKinds) {
  testing::TempFolder folder;
  const auto path = folder / export_receipt_name(id);
  std::string text = *export_receipt_text(receipt_in(folder.path, false));
  // Spaces after the closing brace are still valid JSON, so the text can be padded to exactly the
  // limit; the second write is one byte over it.
  text.resize(export_receipt_limit, ' ');
  put(path, text);
  EXPECT_EQ(failure(check_export_receipt(path)), "ok");
  put(path, text + " ");
  EXPECT_EQ(failure(check_export_receipt(path)), "Invalid export recovery record");
  // create_symlink fails on a path that exists, so the file goes first. The link's target is never
  // created.
  fs::remove(path);
  fs::create_symlink(folder / "elsewhere.json", path);
  EXPECT_EQ(failure(check_export_receipt(path)), "Invalid export recovery record");
}

// A receipt rewritten again and again by a child that is killed at a random
// moment is always one whole receipt: the previous one or the new one.
TEST(ExportReceipt, KilledWriterLeavesAWholeReceipt) {
  testing::TempFolder folder;
  const auto path = folder / export_receipt_name(id);
  // The two receipts differ in phase, output_blob and backup, so a mixture of them would equal
  // neither.
  Receipt a = receipt_in(folder.path, false);
  Receipt b = receipt_in(folder.path, true);
  b.phase = "registrationPending";
  b.output_blob = std::string(4000, 'b');  // a longer text takes more than one write
  ASSERT_EQ(failure(write_export_receipt(path, a)), "ok");
  // The wait grows from 2 ms in round 0 to 18.5 ms in round 11 (2000 + 1500 * 11 microseconds), so
  // the kills fall at different points of the writer's work. Each round starts from the file the
  // last killed writer left.
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child stays in this loop until the signal ends it, so it never runs the rest of the
      // test. Its first write is b, as i starts at 0.
      for (int i = 0;; ++i) (void)write_export_receipt(path, i % 2 ? a : b);
    }
    ::usleep(2000 + 1500 * round);
    ::kill(child, SIGKILL);
    // kill only sends the signal. Waiting for the child makes sure that it cannot replace the file
    // while it is being read, and leaves no zombie.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto read = read_export_receipt(content(path));
    ASSERT_TRUE(read) << "round " << round << ": " << read.error().text();
    EXPECT_TRUE(same(*read, a) || same(*read, b)) << "round " << round;
  }
}

// Builds a record that read_sidecar_journal accepts from a journal named for id in folder: all six
// paths lie beside the journal, and the four temporary names carry the record's own id. The
// placement test breaks these rules one at a time.
SidecarReceiptRecord journal_record(const fs::path& folder) {
  SidecarReceiptRecord r;
  r.id = id;
  r.phase = "staged";
  const std::string prefix = ".ambrisa-sidecar-" + id.to_string() + "-";
  r.recipe_path = folder / "IMG_1.ambrisa.json";
  r.xmp_path = folder / "IMG_1.xmp";
  r.recipe_stage = folder / (prefix + "recipe-stage");
  r.xmp_stage = folder / (prefix + "xmp-stage");
  r.recipe_backup = folder / (prefix + "recipe-backup");
  r.xmp_backup = folder / (prefix + "xmp-backup");
  r.recipe_new_hash = platform::sha256_hex("recipe");
  r.xmp_new_hash = platform::sha256_hex("xmp");
  return r;
}

TEST(SidecarJournal, AppendsWholeLinesAndReadsTheLastCompleteOne) {
  testing::TempFolder folder;
  const auto journal = folder / sidecar_journal_name(id);
  auto r = journal_record(folder.path);
  r.phase = "prepared";
  // The last argument is true for the first record, which must create the journal; on an existing
  // journal true is refused. With false the line is added to the file.
  ASSERT_EQ(failure(append_sidecar_receipt(journal, r, true)), "ok");
  EXPECT_EQ(failure(append_sidecar_receipt(journal, r, true)), "File exists");
  r.phase = "staged";
  ASSERT_EQ(failure(append_sidecar_receipt(journal, r, false)), "ok");
  const std::string text = content(journal);
  EXPECT_EQ(std::ranges::count(text, '\n'), 2);
  EXPECT_TRUE(text.ends_with("}\n"));
  // Compact JSON has no spaces; this holds only while the temporary folder's path has none either.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(read_sidecar_journal(journal)->phase, "staged");

  // A torn last line gives the record before it; a last line without its line feed still counts.
  put(journal, text + text.substr(0, text.size() / 3));
  // The added third is shorter than the first line, so it holds no line feed and no complete
  // object.
  EXPECT_EQ(read_sidecar_journal(journal)->phase, "staged");
  std::string crlf = text.substr(0, text.find('\n')) + "\r\n" + text.substr(text.find('\n') + 1);
  // Drops the last line feed, while the first line now ends in a carriage return and a line feed.
  crlf.pop_back();
  put(journal, crlf);
  EXPECT_EQ(read_sidecar_journal(journal)->phase, "staged");
  put(journal, "{\"version\":1");
  EXPECT_EQ(failure(read_sidecar_journal(journal)), "Paired-sidecar recovery journal has no complete record");

  // The same record as an array of its 13 values.
  auto array = nlohmann::json::parse(text.substr(0, text.find('\n')));
  nlohmann::json values = nlohmann::json::array();
  // This is the order of the array form. nlohmann::json keeps an object's keys sorted by name, so
  // its values cannot be copied in turn. For a key that is not there [] gives null, which keeps
  // the count at 13.
  for (const char* key : {"version", "id", "phase", "recipePath", "xmpPath", "recipeStage", "xmpStage", "recipeBackup",
                          "xmpBackup", "recipeNewHash", "xmpNewHash", "recipeOldHash", "xmpOldHash"}) {
    values.push_back(array[key]);
  }
  auto from_array = read_sidecar_receipt_record(values.dump());
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(from_array->recipe_stage, r.recipe_stage);
  // Takes off xmpOldHash: the array form does not fill in a missing last value.
  values.erase(values.size() - 1);
  EXPECT_NE(failure(read_sidecar_receipt_record(values.dump())).find("struct SidecarReceiptRecord with 13 elements"),
            std::string::npos);
}

TEST(SidecarJournal, LimitsAndPlacement) {
  testing::TempFolder folder;
  const auto journal = folder / sidecar_journal_name(id);
  std::string line = *sidecar_receipt_line(journal_record(folder.path));
  // Empty lines before the record bring the file to exactly the limit, which is accepted; one more
  // line feed is over it.
  std::string text = std::string(sidecar_journal_limit - line.size(), '\n') + line;
  put(journal, text);
  EXPECT_EQ(failure(read_sidecar_journal(journal)), "ok");
  put(journal, "\n" + text);
  EXPECT_EQ(failure(read_sidecar_journal(journal)), "Paired-sidecar recovery journal exceeds the 1 MiB safety limit");
  // The bad byte is in an earlier line and the last line is a good record, yet the read fails: the
  // whole file must be UTF-8.
  put(journal, "\xff\n" + line);
  EXPECT_EQ(failure(read_sidecar_journal(journal)), "stream did not contain valid UTF-8");

  // Where a case moves a path its file name stays, and where it changes a name the folder stays,
  // so that placement and naming are tested apart.
  struct Case {
    std::string name;
    void (*change)(SidecarReceiptRecord&);
    std::string expected;
  } cases[] = {
      {"version 2", [](SidecarReceiptRecord& r) { r.version = 2; }, "Unsupported paired-sidecar recovery receipt version"},
      {"stage elsewhere", [](SidecarReceiptRecord& r) { r.recipe_stage = "/tmp" / r.recipe_stage.filename(); },
       "Paired-sidecar recovery files must stay beside the receipt"},
      {"relative path", [](SidecarReceiptRecord& r) { r.xmp_path = "IMG_1.xmp"; },
       "Paired-sidecar recovery files must stay beside the receipt"},
      {"backup of another id",
       [](SidecarReceiptRecord& r) {
         r.xmp_backup = r.xmp_backup.parent_path() / (".ambrisa-sidecar-" + space.to_string() + "-xmp-backup");
       },
       "Paired-sidecar recovery temporary name is invalid"},
      {"another id", [](SidecarReceiptRecord& r) { r.id = space; },
       "Paired-sidecar recovery receipt name does not match its identifier"},
  };
  for (const auto& c : cases) {
    auto r = journal_record(folder.path);
    c.change(r);
    put(journal, *sidecar_receipt_line(r));
    EXPECT_EQ(failure(read_sidecar_journal(journal)), c.expected) << c.name;
  }
  // A path can hold a byte that is not UTF-8, but a JSON line cannot, so the record is refused and
  // no line is made.
  EXPECT_EQ(failure(sidecar_receipt_line([&] {
              auto r = journal_record(folder.path);
              r.recipe_path = folder.path / "\xff.ambrisa.json";
              return r;
            }())),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace ambrisa::editing

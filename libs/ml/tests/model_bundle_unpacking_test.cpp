// The three bundle unpackers over real ZIP archives the tests write: accepted
// members, refused names, folder entries, replaced files, damaged entries and
// files that are no archive at all.
#include "ambrisa/ml/model_bundle_unpacking.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ambrisa/platform/uuid.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

using ambrisa::ml::testing::read_file;
using ambrisa::ml::testing::write_file;

// Lists one level only, so a subfolder shows up under its own name. The iterator throws when the
// folder does not exist, which also makes each comparison fail if the folder was never made. A set
// drops the unspecified listing order.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

struct ZipEntry {
  std::string name;  // ending in "/" for a folder entry
  std::string bytes;
  bool stored = false;  // kept uncompressed, so a test can find and damage its bytes
};

// Each test works under its own random folder in the temp directory, so parallel runs cannot meet,
// and the destructor removes it with all archives and unpacked files.
class BundleUnpacking : public ::testing::Test {
 protected:
  BundleUnpacking() {
    root = fs::temp_directory_path() / ("ambrisa-bundles-" + platform::Uuid::random_v4().to_string());
    fs::create_directories(root);
    // Two levels that do not exist yet: the constructor makes only the root, so a test can tell
    // whether an unpacker created the destination.
    destination = root / "models" / "rawdenoise-nind";
  }
  ~BundleUnpacking() override { fs::remove_all(root); }

  // Writes one archive per call under a counted name, so two bundles in one test never overwrite
  // each other. Entries are added in the order given, which the tests rely on when they check what
  // happened before and after a refused entry.
  fs::path archive_of(const std::vector<ZipEntry>& entries) {
    const fs::path path = root / ("bundle-" + std::to_string(++archives) + ".dtmodel");
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const ZipEntry& entry : entries) {
      if (entry.name.ends_with("/")) {
        EXPECT_GE(zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8), 0) << entry.name;
        continue;
      }
      // The final 0 leaves the buffer with the caller: libzip keeps only the pointer and reads the
      // bytes in zip_close, so the entries must stay alive and unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
      const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      EXPECT_GE(index, 0) << entry.name;
      // Without this the entry would be deflated, and a search for its plain bytes in the file
      // would find nothing.
      if (entry.stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    // Nothing is written to disk before this call, so the path is of use only afterwards.
    EXPECT_EQ(zip_close(archive), 0);
    return path;
  }

  fs::path root;
  fs::path destination;
  int archives = 0;
};

// The same bundle is unpacked with and without an entry for its own folder, since archivers differ
// in whether they write one.
TEST_F(BundleUnpacking, AcceptedMembersLandInTheDestinationAndNothingElse) {
  for (const bool folder_entry : {true, false}) {
    // Clears the first round's files, which would otherwise satisfy the second round's checks.
    fs::remove_all(destination);
    std::vector<ZipEntry> entries;
    if (folder_entry) entries.push_back({"rawdenoise-nind/", ""});
    entries.push_back({"rawdenoise-nind/config.json", "{}"});
    entries.push_back({"rawdenoise-nind\\model_bayer.onnx", std::string(70'000, 'b')});  // a backslash separator
    entries.push_back({"rawdenoise-nind/model_linear.onnx", "linear"});
    auto unpacked = extract_raw_nind_bundle(archive_of(entries), destination);
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    // Comparing the whole set also catches a leftover temporary file or a nested folder, not just
    // an absent model.
    EXPECT_EQ(names_in(destination), (std::set<std::string>{"config.json", "model_bayer.onnx", "model_linear.onnx"}));
    EXPECT_EQ(read_file(destination / "model_bayer.onnx"), std::string(70'000, 'b'));
    EXPECT_EQ(read_file(destination / "model_linear.onnx"), "linear");
  }
}

TEST_F(BundleUnpacking, EachPackHasItsOwnFolderAndNames) {
  const fs::path sam = root / "sam";
  auto unpacked = extract_sam_bundle(
      archive_of({{"mask-object-sam21-tiny/encoder.onnx", "enc"}, {"mask-object-sam21-tiny/decoder.onnx", "dec"}}),
      sam);
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  EXPECT_EQ(names_in(sam), (std::set<std::string>{"decoder.onnx", "encoder.onnx"}));

  const fs::path upscale = root / "upscale";
  unpacked = extract_realplksr_bundle(archive_of({{"upscale-realplksr/model_x2.onnx", "x2"}}), upscale);
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  EXPECT_EQ(read_file(upscale / "model_x2.onnx"), "x2");

  // A bundle that its own unpacker accepts is refused by another pack's, because each one demands
  // its own folder name as prefix.
  auto crossed = extract_sam_bundle(archive_of({{"upscale-realplksr/model_x2.onnx", "x2"}}), sam);
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().message(), "SAM bundle path has an unexpected prefix");
}

// Every case puts the entry under test between two good ones: the first shows that earlier work is
// kept, the last that the call stops at the refusal instead of skipping it.
TEST_F(BundleUnpacking, RefusedNamesStopTheCallAndWriteNothingForThemselves) {
  const std::string prefix = "RawNIND bundle path has an unexpected prefix";
  const std::string unsafe = "RawNIND bundle contains an unsafe or unsupported file";
  // The cases separate the two refusals. A name without the exact folder and separator, such as
  // "rawdenoise-nin" one letter short, fails on the prefix; one with the right prefix but a parent
  // step, a subfolder, other letter case or an unlisted name fails on the member.
  const struct {
    std::string entry;
    std::string failure;
  } cases[] = {
      {"model_bayer.onnx", prefix},
      {"upscale-realplksr/model_x2.onnx", prefix},
      {"rawdenoise-nin", prefix},
      {"rawdenoise-nind/../model_bayer.onnx", unsafe},
      {"rawdenoise-nind/sub/model_bayer.onnx", unsafe},
      {"rawdenoise-nind/Model_Bayer.onnx", unsafe},
      {"rawdenoise-nind/readme.txt", unsafe},
      {"rawdenoise-nind/", "(a folder entry is no failure)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root / "models");
    const fs::path archive = archive_of({{"rawdenoise-nind/config.json", "first"},
                                         {c.entry, "payload"},
                                         {"rawdenoise-nind/model_linear.onnx", "after"}});
    auto unpacked = extract_raw_nind_bundle(archive, destination);
    // The folder entry is in the table as the counterexample: the call succeeds, so its failure
    // text is never compared.
    if (c.entry.ends_with("/")) {
      EXPECT_TRUE(unpacked) << c.entry;
      continue;
    }
    ASSERT_FALSE(unpacked) << c.entry;
    EXPECT_EQ(unpacked.error().message(), c.failure) << c.entry;
    EXPECT_EQ(unpacked.error().kind(), MlErrorKind::Io) << c.entry;
    // The earlier entry stays; the refused one and the later one leave nothing.
    EXPECT_EQ(names_in(destination), std::set<std::string>{"config.json"}) << c.entry;
    // Lists the parent as well, because "rawdenoise-nind/../model_bayer.onnx" would resolve to a
    // file right beside the destination.
    EXPECT_EQ(names_in(root / "models"), std::set<std::string>{"rawdenoise-nind"}) << c.entry;
  }
}

// Neither the foreign prefix of "elsewhere/" nor the extra level of "deeper/" counts for a folder
// entry, and no folder is created for it.
TEST_F(BundleUnpacking, FolderEntriesAnywhereAreSkipped) {
  auto unpacked = extract_raw_nind_bundle(
      archive_of({{"elsewhere/", ""}, {"rawdenoise-nind/deeper/", ""}, {"rawdenoise-nind/config.json", "{}"}}),
      destination);
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  EXPECT_EQ(names_in(destination), std::set<std::string>{"config.json"});
}

// The two entries spell one member with different separators, because libzip refuses to add the
// same name twice. Both lead to the same target file, so the later one overwrites the earlier.
TEST_F(BundleUnpacking, TheLastCopyOfAMemberWinsAndAnOlderFileIsReplaced) {
  write_file(destination / "model_bayer.onnx", "old");
  auto unpacked = extract_raw_nind_bundle(
      archive_of({{"rawdenoise-nind/model_bayer.onnx", "first"}, {"rawdenoise-nind\\model_bayer.onnx", "second"}}),
      destination);
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  EXPECT_EQ(read_file(destination / "model_bayer.onnx"), "second");
  EXPECT_EQ(names_in(destination), std::set<std::string>{"model_bayer.onnx"});
}

// Damages an archive on disk: the first occurrence of `find` becomes `replace`.
void patch(const fs::path& path, std::string_view find, std::string_view replace) {
  std::string bytes = read_file(path);
  const auto at = bytes.find(find);
  // A fatal assertion in a helper returns from the helper only; the test itself would run on with
  // the archive unchanged.
  ASSERT_NE(at, std::string::npos);
  // Callers pass a replacement of equal length, so the offsets and sizes recorded in the archive
  // still hold.
  bytes.replace(at, find.size(), replace);
  write_file(path, bytes);
}

// Both entries are stored uncompressed, so their content can be changed or misdescribed without
// upsetting a compressed stream first.
TEST_F(BundleUnpacking, ADamagedEntryFailsAndLeavesTheOlderFileUntouched) {
  fs::create_directories(destination);
  const std::string fresh(4'096, 'n');
  {
    SCOPED_TRACE("CRC-32 mismatch");
    write_file(destination / "model_linear.onnx", "old model");
    const fs::path archive = archive_of({{"rawdenoise-nind/model_linear.onnx", fresh, true}});
    // Turns the eighth n of the content into X. The length stays 4096, so only the checksum can
    // reveal the change.
    patch(archive, "nnnnnnnn", "nnnnnnnX");
    auto unpacked = extract_raw_nind_bundle(archive, destination);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().kind(), MlErrorKind::Io);
    EXPECT_NE(unpacked.error().message().find("CRC"), std::string::npos) << unpacked.error().message();
    EXPECT_EQ(read_file(destination / "model_linear.onnx"), "old model");
  }
  {
    SCOPED_TRACE("an entry longer than the directory records");
    const fs::path archive = archive_of({{"rawdenoise-nind/model_bayer.onnx", fresh, true}});
    // The central directory's uncompressed size (4096, 0x1000) becomes 16.
    std::string bytes = read_file(archive);
    const auto central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    // Offset 24 of a central directory header holds the uncompressed size, little-endian, so 4096
    // reads 00 10 00 00. Checking it first makes sure the overwrite hits that field; the explicit
    // length is needed because the literals contain zero bytes.
    ASSERT_EQ(std::memcmp(bytes.data() + central + 24, "\x00\x10\x00\x00", 4), 0);
    std::memcpy(bytes.data() + central + 24, "\x10\x00\x00\x00", 4);
    write_file(archive, bytes);
    auto unpacked = extract_raw_nind_bundle(archive, destination);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().kind(), MlErrorKind::Io);
    EXPECT_NE(unpacked.error().message().find("inconsistent"), std::string::npos) << unpacked.error().message();
    // No older file existed here, so a failed entry must leave nothing at all under the member's
    // name.
    EXPECT_FALSE(fs::exists(destination / "model_bayer.onnx"));
  }
}

// Checking for "models" rather than the destination shows that not even the parent folder is made
// before the archive has been opened.
TEST_F(BundleUnpacking, NoArchiveFailsBeforeTheDestinationIsMade) {
  write_file(root / "not-a-zip.dtmodel", "this is plain text, not a ZIP archive");
  auto refused = extract_raw_nind_bundle(root / "not-a-zip.dtmodel", destination);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), MlErrorKind::Io);
  EXPECT_FALSE(refused.error().message().empty());
  EXPECT_FALSE(fs::exists(root / "models"));

  auto missing = extract_raw_nind_bundle(root / "absent.dtmodel", destination);
  ASSERT_FALSE(missing);
  // An absent file keeps its system error code, so a caller can tell it from a file that is there
  // but is no archive.
  EXPECT_EQ(missing.error().io_code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(root / "models"));
}

// The record is 22 bytes, a 4-byte signature and 18 zero bytes, meaning no entries and no comment.
// It opens as a valid archive, so the call succeeds and makes the folder.
TEST_F(BundleUnpacking, AnEmptyArchiveMakesOnlyTheDestination) {
  // The end-of-central-directory record alone: the whole of an empty archive.
  write_file(root / "empty.dtmodel", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  auto unpacked = extract_raw_nind_bundle(root / "empty.dtmodel", destination);
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  EXPECT_TRUE(fs::is_directory(destination));
  EXPECT_TRUE(names_in(destination).empty());
}

}  // namespace
}  // namespace ambrisa::ml

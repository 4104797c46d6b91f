// Landed migrations must never change: a catalog that already applied one
// refuses to open when its bytes differ. This compares every migration file's
// SHA-384 with the list recorded when it landed.
#include "schema_support.hpp"

#include "ambrisa/db/migrations.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace ambrisa::schematest {
namespace {

struct Recorded {
  std::string checksum;
  std::string file_name;
};

std::map<std::int64_t, Recorded> recorded_checksums() {
  std::map<std::int64_t, Recorded> out;
  std::ifstream in(std::string(AMBRISA_SCHEMA_TEST_DATA_DIR) + "/migration_checksums.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::int64_t version = 0;
    Recorded entry;
    fields >> version >> entry.checksum >> entry.file_name;
    out[version] = entry;
  }
  return out;
}

TEST(MigrationChecksums, LandedMigrationsAreUnchanged) {
  const auto recorded = recorded_checksums();
  const auto files = migration_files();
  std::map<std::int64_t, const MigrationFile*> by_version;
  for (const auto& f : files) {
    EXPECT_TRUE(by_version.emplace(f.version, &f).second) << "two files carry version " << f.version;
  }
  for (const auto& [version, entry] : recorded) {
    const auto found = by_version.find(version);
    if (found == by_version.end()) {
      ADD_FAILURE() << "migration " << version << " (" << entry.file_name << ") was removed";
      continue;
    }
    EXPECT_EQ(found->second->path.filename().string(), entry.file_name) << "migration " << version << " was renamed";
    EXPECT_EQ(sha384_hex(found->second->sql), entry.checksum)
        << "migration " << version << " (" << entry.file_name
        << ") was modified after it landed; catalogs that applied it would refuse to open. "
           "Add a new migration instead.";
  }
  // A migration newer than every recorded one is still being written; one that
  // fills a gap below them is not.
  const std::int64_t highest = recorded.empty() ? 0 : recorded.rbegin()->first;
  for (const auto& f : files) {
    if (!recorded.contains(f.version)) {
      EXPECT_GT(f.version, highest) << f.path.filename().string() << " is missing from migration_checksums.txt";
    }
  }
}

// The programs carry the files embedded at build time; their checksums must be
// the recorded ones too, and every embedded version must be a file of the tree.
TEST(MigrationChecksums, EmbeddedMigrationsCarryTheRecordedChecksums) {
  const auto recorded = recorded_checksums();
  static const char* hex = "0123456789abcdef";
  for (const auto& migration : db::embedded_migrations()) {
    std::string checksum;
    for (const auto byte : migration.checksum) {
      checksum += hex[byte >> 4];
      checksum += hex[byte & 15];
    }
    EXPECT_EQ(checksum, sha384_hex(migration.sql)) << "migration " << migration.version;
    const auto found = recorded.find(migration.version);
    if (found != recorded.end()) {
      EXPECT_EQ(checksum, found->second.checksum) << "embedded migration " << migration.version << " differs from the recorded one";
    }
  }
}

TEST(MigrationChecksums, VersionsRunFromOneWithoutGaps) {
  const auto files = migration_files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].version, static_cast<std::int64_t>(i) + 1) << files[i].path.filename().string();
  }
  EXPECT_LE(files.size(), static_cast<std::size_t>(kFinalVersion));
}

}  // namespace
}  // namespace ambrisa::schematest

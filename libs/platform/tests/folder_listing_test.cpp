/*
 * Lists a scratch folder that holds one entry of several kinds and compares each reported name,
 * kind, size and time with what std::filesystem says about the same path. The fixture makes a
 * fresh folder per test and removes it afterwards, so the tests share no files. The second test
 * covers the failing side, where the listing as a whole gives an error instead of entries.
 */
#include "ambrisa/platform/folder_listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

namespace ambrisa::platform {
namespace {

namespace fs = std::filesystem;

class FolderListing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "folder-listing-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it gets the string's own buffer, and
    // pattern holds the real name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FolderListing, EachEntryOnceWithItsOwnStatusLinksNotFollowed) {
  std::ofstream(dir_ / "photo.jpg", std::ios::binary) << "0123456789";
  std::ofstream(dir_ / "empty", std::ios::binary);
  fs::create_directories(dir_ / "folder" / "inner");
  fs::create_symlink(dir_ / "photo.jpg", dir_ / "link.jpg");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  // The time has a nonzero nanosecond part, so a listing that rounds to whole seconds would fail
  // the comparison of modified times below.
  fs::last_write_time(dir_ / "photo.jpg", fs::file_time_type(std::chrono::nanoseconds(1'600'000'000'987'654'321)));

  auto listed = list_folder(dir_);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  std::map<std::string, FolderEntry> by_name;
  for (auto& entry : *listed) by_name.emplace(entry.name, entry);
  // emplace ignores a name that is already in the map, so a repeated entry leaves the map smaller
  // than the list.
  ASSERT_EQ(by_name.size(), listed->size()) << "an entry came twice";

  const std::map<std::string, EntryKind> kinds = {
      {"photo.jpg", EntryKind::Regular}, {"empty", EntryKind::Regular},  {"folder", EntryKind::Directory},
      {"link.jpg", EntryKind::Symlink},  {"dangling", EntryKind::Symlink}, {"pipe", EntryKind::Other}};
  ASSERT_EQ(by_name.size(), kinds.size());
  for (const auto& [name, kind] : kinds) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(by_name.contains(name));
    const FolderEntry& entry = by_name.at(name);
    EXPECT_FALSE(entry.error);
    EXPECT_EQ(entry.kind, kind);
    const fs::path path = dir_ / name;
    if (kind == EntryKind::Regular) {
      EXPECT_EQ(entry.size, fs::file_size(path));
    }
    // last_write_time follows links: for link.jpg it would give the time of photo.jpg, and for
    // dangling it would throw.
    if (kind != EntryKind::Symlink) {
      EXPECT_EQ(entry.modified, fs::last_write_time(path));
    }
  }
  EXPECT_EQ(by_name.at("photo.jpg").size, 10u);
  EXPECT_EQ(by_name.at("empty").size, 0u);
}

TEST_F(FolderListing, AFolderThatCannotBeReadIsTheOpeningError) {
  auto missing = list_folder(dir_ / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  std::ofstream(dir_ / "file") << "x";
  auto not_folder = list_folder(dir_ / "file");
  ASSERT_FALSE(not_folder.has_value());
  EXPECT_EQ(not_folder.error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace ambrisa::platform

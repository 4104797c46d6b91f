/*
 * Writes, replaces, syncs and reads small files in a scratch folder, checking contents, permission
 * bits and the exact error each failure gives. Creating refuses a name that is already taken,
 * replacing goes through a caller-named temporary beside the target, and reading enforces a size
 * limit and UTF-8. The writing calls report errno values, while the reading call reports
 * ready-made text.
 */
#include "ambrisa/platform/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace ambrisa::platform {
namespace {

namespace fs = std::filesystem;

class PrivateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "private-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file that cannot be opened gives an empty string, so comparing with nonempty text also
  // proves that the file exists.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // lstat describes the name itself, so a link left in place of the file would show its own mode.
  // The mask keeps the permission, set-id and sticky bits and drops the file type.
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST_F(PrivateFile, NewFileIsOwnerOnlyAndNeverReplacesOrFollows) {
  const fs::path file = dir_ / "secret";
  ASSERT_TRUE(write_new_private_file(file, "one"));
  EXPECT_EQ(read(file), "one");
  EXPECT_EQ(mode(file), 0600U);
  EXPECT_EQ(write_new_private_file(file, "two").error(), EEXIST);
  EXPECT_EQ(read(file), "one");
  std::ofstream(dir_ / "victim") << "keep";
  fs::create_symlink(dir_ / "victim", dir_ / "link");
  // The link counts as an existing name, so the call fails before its target is touched.
  EXPECT_EQ(write_new_private_file(dir_ / "link", "x").error(), EEXIST);
  EXPECT_EQ(read(dir_ / "victim"), "keep");
}

TEST_F(PrivateFile, ReplaceGoesThroughTheTemporaryAndDropsAPlantedLink) {
  const fs::path target = dir_ / "material.json";
  const fs::path temporary = dir_ / ".material.json.partial";
  std::ofstream(target) << "old";
  std::ofstream(dir_ / "victim") << "keep";
  // A link planted at the temporary name is removed itself; what it points at stays.
  fs::create_symlink(dir_ / "victim", temporary);
  ASSERT_TRUE(replace_private_file(target, temporary, "new"));
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(mode(target), 0600U);
  EXPECT_EQ(read(dir_ / "victim"), "keep");
  // symlink_status does not follow links, so a leftover link would count as existing wherever it
  // pointed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  // A leftover temporary of an interrupted run does not block the next one.
  std::ofstream(temporary) << "stale";
  ASSERT_TRUE(replace_private_file(target, temporary, "newer"));
  EXPECT_EQ(read(target), "newer");
  // A folder that cannot take the file reports the system's error.
  EXPECT_EQ(replace_private_file(dir_ / "none" / "x", dir_ / "none" / ".x", "y").error(), ENOENT);
  EXPECT_EQ(sync_folder(dir_ / "none").error(), ENOENT);
  EXPECT_TRUE(sync_folder(dir_));
}

TEST_F(PrivateFile, ReadWithALimit) {
  const fs::path file = dir_ / "profile.json";
  std::ofstream(file) << std::string(10, 'a');
  struct Case {
    std::uint64_t limit;
    std::string result;  // the text, or the failure
    bool ok;
  };
  // The limit is inclusive: ten bytes pass at 10 and fail at 9. The message gives 9 in bytes but 0
  // in MiB. The largest 64-bit value must still work, which a plain limit + 1 would break by
  // wrapping to 0.
  const Case cases[] = {
      {10, std::string(10, 'a'), true},
      {9, "lens profile JSON exceeds the 9-byte size limit", false},
      {0, "lens profile JSON exceeds the 0 MiB size limit", false},
      {1048576, std::string(10, 'a'), true},
      {std::numeric_limits<std::uint64_t>::max(), std::string(10, 'a'), true},
  };
  for (const Case& c : cases) {
    auto read = read_file_with_limit(file, c.limit, "lens profile JSON");
    EXPECT_EQ(read.has_value(), c.ok) << c.limit;
    EXPECT_EQ(read ? *read : read.error(), c.result) << c.limit;
  }
  // The byte FF cannot occur in UTF-8. The file is far below the limit, so the failure comes from
  // the encoding check, and its message starts with the caller's label.
  std::ofstream(dir_ / "bad", std::ios::binary) << "\xff\xfe";
  EXPECT_EQ(read_file_with_limit(dir_ / "bad", 100, "profile registry JSON").error(),
            "profile registry JSON could not be read as UTF-8: stream did not contain valid UTF-8");
  // A failed open gives the system's text alone, without the label.
  EXPECT_EQ(read_file_with_limit(dir_ / "none", 100, "x").error(), "No such file or directory");
}

}  // namespace
}  // namespace ambrisa::platform

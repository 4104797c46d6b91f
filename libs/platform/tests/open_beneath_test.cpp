// Opening below a folder: both forms (openat2 and the component walk) against
// one table of real files, folders and links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ambrisa/platform/open_beneath.hpp"

namespace ambrisa::platform {
namespace {

namespace fs = std::filesystem;

// Builds a root folder with a file two levels down, a sibling folder outside that root, and links
// of each sort the tests need: to a folder, to a file, to nothing, out of the root, and to the
// root itself.
class OpenBeneathTest : public ::testing::Test {
 protected:
  fs::path dir;
  fs::path root;

  void SetUp() override {
    // A writable array is needed, since mkdtemp puts the final name into it.
    char templ[] = "/tmp/open-beneath-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
    root = dir / "root";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(dir / "outside");
    std::ofstream(root / "a" / "b" / "file.txt") << "inside";
    std::ofstream(dir / "outside" / "secret.txt") << "secret";
    // A relative target is resolved from the folder holding the link, so a/folder_link leads to
    // a/b and stays inside the root.
    fs::create_directory_symlink("b", root / "a" / "folder_link");
    fs::create_symlink("file.txt", root / "a" / "b" / "file_link");
    fs::create_symlink("nowhere", root / "a" / "b" / "dangling");
    // This target is an absolute path outside the root: following it would reach secret.txt.
    fs::create_directory_symlink(dir / "outside", root / "a" / "out");
    // The link to the root lies beside it, not below it, so it can serve as a starting folder as
    // well as a link in the middle of a whole path.
    fs::create_directory_symlink(root, dir / "root_link");
  }
  void TearDown() override {
    // With an error code remove_all does not throw on a file system error, so a failed cleanup
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Reads until end of file or an error. An error just ends the loop, so it shows up as text that is
// shorter than the caller expects.
std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  return out;
}

// std::errc{}: the open succeeds and reads "inside"; else it fails with that error.
void expect_answer(const std::expected<UniqueFd, std::error_code>& opened, std::errc error, const std::string& label) {
  if (error == std::errc{}) {
    ASSERT_TRUE(opened) << label << ": " << opened.error().message();
    EXPECT_EQ(read_all(opened->get()), "inside") << label;
  } else {
    ASSERT_FALSE(opened) << label;
    // Two error codes are equal when both number and category match, so this demands the generic
    // category that make_error_code gives. Comparing with a bare std::errc, as later tests do,
    // goes through error conditions and is looser.
    EXPECT_EQ(opened.error(), std::make_error_code(error)) << label << ": " << opened.error().message();
  }
}

TEST_F(OpenBeneathTest, BothFormsGiveTheSameAnswers) {
  struct Case {
    std::string relative;
    std::errc error;  // std::errc{} : opens, and reads "inside"
  };
  // Links are refused even when they stay inside the root, as a/folder_link does. Parent steps are
  // refused even when the path ends inside, as in a/../a/b/file.txt, and so is an absolute path to
  // a file that is in the root.
  const std::vector<Case> cases = {
      {"a/b/file.txt", std::errc{}},
      {"./a/b/file.txt", std::errc{}},
      {"a/folder_link/file.txt", std::errc::too_many_symbolic_link_levels},
      {"a/b/file_link", std::errc::too_many_symbolic_link_levels},
      {"a/b/dangling", std::errc::too_many_symbolic_link_levels},
      {"a/out/secret.txt", std::errc::too_many_symbolic_link_levels},
      {"a/../a/b/file.txt", std::errc::cross_device_link},
      {"../root/a/b/file.txt", std::errc::cross_device_link},
      {(dir / "root" / "a" / "b" / "file.txt").string(), std::errc::cross_device_link},
      {"a/missing/file.txt", std::errc::no_such_file_or_directory},
      {"a/b/missing.txt", std::errc::no_such_file_or_directory},
      {"a/b/file.txt/more", std::errc::not_a_directory},
  };
  // The starting folder may itself be reached through a link: open_folder follows root_link, and
  // the ban on links applies to what comes after it.
  for (const fs::path& start : {root, dir / "root_link"}) {
    auto folder = open_folder(start);
    ASSERT_TRUE(folder) << folder.error().message();
    // The walk is tested by calling it directly, so it is covered whichever way open_beneath does
    // its work on this kernel.
    for (const bool walk : {false, true}) {
      for (const auto& c : cases) {
        const std::string label = c.relative + (walk ? " (walk)" : "") + " from " + start.string();
        auto opened = walk ? open_beneath_by_walk(folder->get(), c.relative, O_RDONLY)
                           : open_beneath(folder->get(), c.relative, O_RDONLY);
        expect_answer(opened, c.error, label);
      }
    }
  }
}

// A whole path with no link anywhere on it, the folders above the root
// included: the same answers as below a folder, and a link in the root's own
// path refuses the open as well.
TEST_F(OpenBeneathTest, WholePathsWithoutLinks) {
  // The temporary folder could itself lie behind a link, which would turn each expected success
  // into a link error. The canonical path has none.
  const fs::path base = fs::canonical(dir);
  struct Case {
    fs::path path;
    std::errc error;  // std::errc{} : opens, and reads "inside"
  };
  // The link is reported before anything beyond it is looked at: root_link/a/b/missing.txt gives
  // the link error, not the missing file. Unlike below a folder, absolute paths are the normal
  // input here, while a parent step is still refused.
  const std::vector<Case> cases = {
      {base / "root/a/b/file.txt", std::errc{}},
      {base / "root/./a/b/file.txt", std::errc{}},
      {base / "root/a/folder_link/file.txt", std::errc::too_many_symbolic_link_levels},
      {base / "root/a/b/file_link", std::errc::too_many_symbolic_link_levels},
      {base / "root/a/b/dangling", std::errc::too_many_symbolic_link_levels},
      {base / "root/a/out/secret.txt", std::errc::too_many_symbolic_link_levels},
      {base / "root_link/a/b/file.txt", std::errc::too_many_symbolic_link_levels},
      {base / "root_link/a/b/missing.txt", std::errc::too_many_symbolic_link_levels},
      {base / "root/a/../a/b/file.txt", std::errc::cross_device_link},
      {base / "root/a/missing/file.txt", std::errc::no_such_file_or_directory},
      {base / "root/a/b/missing.txt", std::errc::no_such_file_or_directory},
      {base / "root/a/b/file.txt/more", std::errc::not_a_directory},
  };
  for (const bool walk : {false, true}) {
    for (const auto& c : cases) {
      const std::string label = c.path.string() + (walk ? " (walk)" : "");
      auto opened = walk ? open_without_links_by_walk(c.path, O_RDONLY) : open_without_links(c.path, O_RDONLY);
      expect_answer(opened, c.error, label);
    }
  }
}

TEST_F(OpenBeneathTest, OpensForWritingWithoutCreating) {
  auto folder = open_folder(root);
  ASSERT_TRUE(folder);
  for (const bool walk : {false, true}) {
    // Both functions have the same signature, so one pointer can select either and the checks are
    // written once.
    const auto open = walk ? open_beneath_by_walk : open_beneath;
    auto missing = open(folder->get(), "a/b/new.txt", O_WRONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    // The error alone would not show whether a file had been left behind, so the folder is checked
    // too.
    EXPECT_FALSE(fs::exists(root / "a" / "b" / "new.txt"));
    // With O_APPEND each pass adds its plus sign at the end. Without it both passes would
    // overwrite the first letter, and the final text would be "+nside" instead of "inside++".
    auto writable = open(folder->get(), "a/b/file.txt", O_WRONLY | O_APPEND);
    ASSERT_TRUE(writable) << writable.error().message();
    ASSERT_EQ(::write(writable->get(), "+", 1), 1);
  }
  std::ifstream in(root / "a" / "b" / "file.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "inside++");
}

TEST_F(OpenBeneathTest, FolderOpeningFailures) {
  // Reading error() requires that the call failed, so these lines rest on open_folder refusing
  // both a missing path and a plain file.
  EXPECT_EQ(open_folder(dir / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(open_folder(root / "a" / "b" / "file.txt").error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace ambrisa::platform

/*
 * Checks the search for local files to ingest, from its parts up to the whole walk. Glob patterns
 * come first, then the loading of .ambrisaignore and the verdict on single paths. The later tests
 * call discover_local_files, which combines those rules with its own filter on hidden, linked and
 * uncatalogued names. They work on real folders made by TempTree, and several compare whole error
 * messages, so a change of wording breaks them.
 */
#include "ambrisa/tessit/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace ambrisa::tessit;

// Owns a randomly named folder in the system's temporary directory and deletes it with everything
// inside on destruction, so paths taken from it are of use only while the object lives.
class TempTree {
 public:
  TempTree() {
    std::random_device device;
    root_ = fs::temp_directory_path() / ("ambrisa-walk-" + std::to_string(device()));
    fs::create_directories(root_);
  }
  ~TempTree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }
  // Missing parent folders are created, and an existing file is overwritten. One test relies on
  // the latter to swap its ignore rules between two walks.
  void file(const std::string& relative, const std::string& bytes = "x") const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Results are reduced to relative paths with forward slashes in a set, so the order of the walk
  // does not matter to the tests. A failed walk is reported and then gives an empty set.
  std::set<std::string> found() const {
    std::atomic<bool> canceled{false};
    auto files = discover_local_files(root_, canceled);
    EXPECT_TRUE(files.has_value()) << files.error().message();
    std::set<std::string> relative;
    if (files) {
      for (const auto& f : *files) relative.insert(f.path.lexically_relative(root_).generic_string());
    }
    return relative;
  }

 private:
  fs::path root_;
};

TEST(Glob, MatchesWholePathsSegmentWise) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*.tif", "scan.tif", true},        {"*.tif", "2024/scan.tif", false}, {"**/*.tif", "2024/scan.tif", true},
      {"**/*.tif", "scan.tif", true},     {"raw/**", "raw/a/b.dng", true},   {"raw/**", "raw.cr2", false},
      {"RAW/**", "raw/x/b.cr2", true},    {"a/**/b", "a/b", true},           {"a/**/b", "a/x/y/b", true},
      {"IMG_?.jpg", "img_1.JPG", true},   {"IMG_?.jpg", "IMG_10.jpg", false}, {"[ab].png", "b.png", true},
      {"[!ab].png", "b.png", false},      {"[a-c]x", "Bx", true},             {"*.{jpg,png}", "a.PNG", true},
      {"*.{jpg,png}", "a.gif", false},    {"\\*.jpg", "*.jpg", true},        {"\\*.jpg", "a.jpg", false},
      {"#tmp", "#tmp", true},             {"a?c", "a/c", false},
  };
  for (const auto& c : cases) {
    auto glob = Glob::compile(c.pattern);
    ASSERT_TRUE(glob.has_value()) << c.pattern << ": " << glob.error();
    EXPECT_EQ(glob->matches(c.path), c.matches) << c.pattern << " vs " << c.path;
  }
  // Refused are an unclosed class, a brace without its partner, ** sharing a segment with other
  // text, and a backslash with nothing after it.
  for (const char* bad : {"[abc", "a{b", "a}b", "a**b", "trailing\\"}) {
    EXPECT_FALSE(Glob::compile(bad).has_value()) << bad;
  }
}

TEST(IgnoreRules, LoadingLimitsAndMessages) {
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  std::string rules_256, rules_257;
  // Each pass adds a comment, an empty line and a rule. The 768 lines thus hold 256 rules and
  // still load, which shows that only rules count towards the limit.
  for (int i = 0; i < 256; ++i) rules_256 += "# comment\n\nr" + std::to_string(i) + "\n";
  rules_257 = rules_256 + "one-more\n";
  // The two long rows are a single comment line each, so size alone decides: 65536 bytes load and
  // 65537 do not. A lone ! has no pattern left after the negation, and absolute paths and ..
  // segments are refused.
  const Case cases[] = {
      {"raw/\n!raw/keep.dng\n", ""},
      {"  # indented comment\n!#pattern\n", ""},
      {rules_256, ""},
      {rules_257, "too many .ambrisaignore rules"},
      {"!\n", "invalid .ambrisaignore pattern"},
      {"/abs\n", "invalid .ambrisaignore pattern"},
      {"a/../b\n", "invalid .ambrisaignore pattern"},
      {"[unclosed\n", "error parsing glob '[unclosed': unclosed character class; missing ']'"},
      {std::string(65536, '#'), ""},
      {std::string(65537, '#'), "invalid .ambrisaignore file"},
      {"\xff\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempTree tree;
    tree.file(".ambrisaignore", c.text);
    auto rules = load_ignore_rules(tree.root());
    if (c.error.empty()) {
      EXPECT_TRUE(rules.has_value()) << rules.error();
    } else {
      ASSERT_FALSE(rules.has_value()) << c.error;
      EXPECT_EQ(rules.error(), c.error);
    }
  }
  TempTree folder;
  // A folder in place of the rules file gives the same error as a file that is too large, whereas
  // a missing file is no error and yields no rules.
  fs::create_directories(folder.root() / ".ambrisaignore");
  EXPECT_EQ(load_ignore_rules(folder.root()).error(), "invalid .ambrisaignore file");
  TempTree none;
  EXPECT_TRUE(load_ignore_rules(none.root())->rules.empty());
}

TEST(IgnoreRules, ReservedAndRecycleFolders) {
  TempTree tree;
  // This rule un-ignores every path, so whatever stays ignored below cannot be overridden by the
  // user's rules.
  tree.file(".ambrisaignore", "!**\n");
  auto bring_back = load_ignore_rules(tree.root());
  ASSERT_TRUE(bring_back.has_value());
  IgnoreRules none;
  // The reserved folder is recognised below another folder and in capitals.
  EXPECT_TRUE(is_ignored_path(none, "a/.AMBRISA-LIBRARY/x.jpg"));
  EXPECT_TRUE(is_ignored_path(*bring_back, ".ambrisa-trash/x.jpg"));  // no rule brings it back
  EXPECT_TRUE(is_ignored_path(none, "share/@eaDir/x.jpg"));
  EXPECT_FALSE(is_ignored_path(*bring_back, "share/@eaDir/x.jpg"));  // a negated rule does
  EXPECT_FALSE(is_ignored_path(none, "2024/x.jpg"));
}

TEST(DiscoveryWalk, FindsCataloguedVisibleFilesOnly) {
  TempTree tree;
  // JPEG and MTS show that extensions match in either case. The text file, the database and the
  // name without extension are left out by type, and names starting with a dot are left out as
  // files and as folders. #recycle is dropped although no rule written below mentions it.
  for (const char* f : {"IMG_1.JPEG", "clip.MTS", "a/b/c.dng", "a/side.xmp", "notes.TXT", "cat.db", "noext",
                        ".hidden.jpg", ".thumbs/IMG_1.JPG", ".git/x.jpg", ".AMBRISA-LIBRARY/x.jpg",
                        "deep/.ambrisa-trash/x.jpg", "#recycle/old.jpg", "raw/a.dng", "raw/keep.dng",
                        "top.tif", "2024/scan.tif", ".jpg"}) {
    tree.file(f);
  }
  // The order of the lines matters: raw/ hides the folder and the negated line after it brings
  // back keep.dng. *.tif has no ** and so reaches only top.tif, not 2024/scan.tif.
  tree.file(".ambrisaignore", "raw/\n!raw/keep.dng\n*.tif\n");
  // Neither link is followed. Otherwise the files of a would turn up a second time below
  // link-to-a, and link.jpg would be listed beside its target.
  fs::create_symlink(tree.root() / "a", tree.root() / "link-to-a");
  fs::create_symlink(tree.root() / "IMG_1.JPEG", tree.root() / "link.jpg");
  EXPECT_EQ(tree.found(), (std::set<std::string>{"IMG_1.JPEG", "clip.MTS", "a/b/c.dng", "a/side.xmp",
                                                 "raw/keep.dng", "2024/scan.tif"}));
}

TEST(DiscoveryWalk, AnIgnoredFolderIsNotEnteredWithoutNegation) {
  TempTree tree;
  tree.file("2024/a.jpg");
  tree.file("2024/keep/b.jpg");
  tree.file("2025/c.jpg");
  // A bare folder name is enough to leave out its whole content, here both files below 2024.
  tree.file(".ambrisaignore", "2024\n");
  EXPECT_EQ(tree.found(), (std::set<std::string>{"2025/c.jpg"}));
  tree.file(".ambrisaignore", "2024\n2024/**\n!2024/keep/**\n");
  EXPECT_EQ(tree.found(), (std::set<std::string>{"2024/keep/b.jpg", "2025/c.jpg"}));
}

TEST(DiscoveryWalk, RootErrorsAndCancellation) {
  std::atomic<bool> canceled{false};
  TempTree tree;
  auto missing = discover_local_files(tree.root() / "nope", canceled);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IngestError::Kind::Io);
  tree.file("file.jpg");
  auto file_root = discover_local_files(tree.root() / "file.jpg", canceled);
  ASSERT_FALSE(file_root.has_value());
  EXPECT_EQ(file_root.error().message(), "selected ingest root is not a directory: " + (tree.root() / "file.jpg").string());
  // One bad rule fails the whole walk, even though file.jpg could have been listed.
  tree.file(".ambrisaignore", "/abs\n");
  auto bad_rules = discover_local_files(tree.root(), canceled);
  ASSERT_FALSE(bad_rules.has_value());
  EXPECT_EQ(bad_rules.error().message(), "invalid .ambrisaignore pattern");
  // The bad rules file is still in place, yet the next error is the cancellation, so the flag
  // takes precedence over faulty rules.
  canceled = true;
  auto stopped = discover_local_files(tree.root(), canceled);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "ingest discovery was canceled");
}

TEST(DiscoveryWalk, SizesAndTimesAreThoseTheFileSystemReports) {
  TempTree tree;
  tree.file("a.jpg", "12345");
  tree.file("deep/er/b.heic", std::string(70000, 'b'));
  tree.file("c.png", "");
  // The digits below a second would be lost if the walk kept whole seconds only.
  fs::last_write_time(tree.root() / "a.jpg", fs::file_time_type(std::chrono::nanoseconds(1'700'000'000'123'456'789)));
  std::atomic<bool> canceled{false};
  auto files = discover_local_files(tree.root(), canceled);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  // The empty c.png counts as a file too and must be reported with size 0.
  ASSERT_EQ(files->size(), 3u);
  for (const auto& file : *files) {
    SCOPED_TRACE(file.path.string());
    EXPECT_EQ(file.size, fs::file_size(file.path));
    EXPECT_EQ(file.modified, fs::last_write_time(file.path));
  }
}

TEST(DiscoveryWalk, ACataloguedNameThatIsNoRegularFileFailsTheWalk) {
  TempTree tree;
  tree.file("a.jpg");
  const fs::path pipe = tree.root() / "sub" / "pipe.jpg";
  fs::create_directories(pipe.parent_path());
  // A named pipe carries a catalogued extension without being a regular file. Opening one for
  // reading normally blocks until a writer appears, so the walk has to judge it by its type.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::atomic<bool> canceled{false};
  auto files = discover_local_files(tree.root(), canceled);
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().kind, IngestError::Kind::Walk);
  // The end of the text is taken from the standard library's own error code, so the test does not
  // depend on how the platform words it.
  EXPECT_EQ(files.error().message(), "IO error for operation on " + pipe.string() + ": " +
                                         std::make_error_code(std::errc::not_supported).message());
  // A pipe whose name is not catalogued is passed over.
  fs::rename(pipe, tree.root() / "sub" / "pipe.txt");
  // After the rename the same pipe no longer stops the walk, so the name is what makes its type
  // matter.
  EXPECT_EQ(tree.found(), (std::set<std::string>{"a.jpg"}));
}

}  // namespace

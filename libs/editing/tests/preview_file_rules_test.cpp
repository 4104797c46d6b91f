/*
 * Tests the file rules behind previews: which names count as HEIF, which paths may be rendered
 * directly, and which files make up a Lensfun database. The name rule works on text alone, while
 * the other two are tried against real files, folders and links in a temporary folder. The error
 * text for an unreadable directory is checked by itself and then reused as the expected answer for
 * a missing one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "ambrisa/editing/preview_file_rules.hpp"

#include "temp_folder.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the file is complete before the next
// step looks at it.
void touch(const fs::path& path) { std::ofstream(path) << "<lensdatabase/>"; }

TEST(PreviewFileRules, HeifFamilyNames) {
  // The extension is what follows the last dot of the last path component, in any letter case. A
  // name that starts with its only dot has none, and neither has a path ending in a slash. The
  // literal with \xff is split because a hex escape would otherwise take the following c as
  // another digit.
  struct Case {
    std::string path;
    bool expected;
  } cases[] = {
      {"IMG_0001.HEIC", true}, {"a.heif", true},    {"b.AvIf", true},     {"dir.x/photo.heic", true},
      {"c.heics", false},      {"d.hei", false},    {"e", false},         {"f.", false},
      {".heic", false},        {"heic", false},     {"x.heic/", false},   {"dir.heic/name", false},
      {"g.jpg.heic", true},    {"h.heic.jpg", false}, {"i.he\xff" "c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_heif_family_path(c.path), c.expected) << c.path;
}

TEST(PreviewFileRules, DirectRenderNeedsARegularFileOfItsOwn) {
  testing::TempFolder folder;
  touch(folder / "real.heic");
  fs::create_directory(folder / "folder.heic");
  // The link's target is a regular file that passes by itself, so the refusal must come from the
  // link.
  fs::create_symlink(folder / "real.heic", folder / "link.heic");
  touch(folder / "plain.jpg");
  EXPECT_TRUE(is_direct_heif_render_path(folder / "real.heic"));
  EXPECT_FALSE(is_direct_heif_render_path(folder / "folder.heic"));
  EXPECT_FALSE(is_direct_heif_render_path(folder / "link.heic"));
  EXPECT_FALSE(is_direct_heif_render_path(folder / "missing.heic"));
  EXPECT_FALSE(is_direct_heif_render_path(folder / "plain.jpg"));
}

TEST(PreviewFileRules, DirectoryMessageCarriesFolderAndSystemText) {
  const auto error = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(lensfun_directory_read_error("C:\\lensfun", error),
            "cannot read Lensfun directory C:\\lensfun: " + error.message());
  // The extension is matched without regard to case, and the path comes back unchanged.
  EXPECT_EQ(lensfun_single_source("/db/lenses.XML"), std::vector<fs::path>{"/db/lenses.XML"});
}

TEST(PreviewFileRules, DatabaseSourcesOfAFileOrAFolder) {
  testing::TempFolder folder;
  fs::create_directories(folder / "version_1" / "nested");
  touch(folder / "version_1" / "slr-canon.xml");
  touch(folder / "version_1" / "compact.XML");
  touch(folder / "version_1" / "nested" / "mil.xml");
  touch(folder / "version_1" / "readme.txt");
  // Points to a database file already in the folder; following it would list the same content
  // twice.
  fs::create_symlink(folder / "version_1" / "slr-canon.xml", folder / "version_1" / "linked.xml");

  // An XML path is the one source, whether it exists or not: loading reports its own errors.
  const auto single = lensfun_database_sources(folder / "only.Xml");
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, std::vector<fs::path>{folder / "only.Xml"});

  const auto walked = lensfun_database_sources(folder / "version_1");
  ASSERT_TRUE(walked) << walked.error();
  // The walk goes into subfolders, skips the text file and the link, and returns sorted paths:
  // compact, nested, slr. The vectors are compared in order, so an unsorted walk would fail.
  const std::vector<fs::path> expected{folder / "version_1" / "compact.XML", folder / "version_1" / "nested" / "mil.xml",
                                       folder / "version_1" / "slr-canon.xml"};
  EXPECT_EQ(*walked, expected);

  const auto missing = lensfun_database_sources(folder / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), lensfun_directory_read_error(folder / "absent",
                                                          std::make_error_code(std::errc::no_such_file_or_directory)));
}

}  // namespace
}  // namespace ambrisa::editing

/*
 * Checks the step that turns a HEIF picture into a PNG for rendering: which files qualify, where
 * the output goes and how the tool's result is judged. The caller first asks for an output path
 * and then passes it to the transcode, which answers that same path or an error text. One test
 * runs the real vips from start to finish; another puts small shell scripts in its place, so that
 * exit code, messages and output file can be chosen.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ambrisa/desktop/heif_render_transcode.hpp"
#include "ambrisa/platform/process.hpp"
#include "desktop_test_support.hpp"

namespace ambrisa::desktop {
namespace {

namespace fs = std::filesystem;
using desktop_test::TempFolder;
using desktop_test::write_file;

// A stand-in tool: a shell script that gets the three arguments.
fs::path tool(const fs::path& folder, const std::string& body) {
  // The name is fixed, so a second call in the same folder replaces the earlier script.
  const fs::path path = folder / "vips-standin";
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(HeifRenderTranscode, OnlyHeifFamilyFilesQualify) {
  TempFolder temp;
  for (const char* name : {"IMG_0001.HEIC", "a.heif", "b.Avif", "IMG_0001.jpg", "c.heic.png", "heic"})
    write_file(temp.path / name, "x");
  // The name alone would qualify; being a folder rules it out.
  fs::create_directories(temp.path / "folder.heic");
  EXPECT_TRUE(heif_render_source(temp.path / "IMG_0001.HEIC"));
  EXPECT_TRUE(heif_render_source(temp.path / "a.heif"));
  EXPECT_TRUE(heif_render_source(temp.path / "b.Avif"));
  EXPECT_FALSE(heif_render_source(temp.path / "IMG_0001.jpg"));
  EXPECT_FALSE(heif_render_source(temp.path / "c.heic.png"));
  EXPECT_FALSE(heif_render_source(temp.path / "heic"));
  EXPECT_FALSE(heif_render_source(temp.path / "folder.heic"));
  EXPECT_FALSE(heif_render_source(temp.path / "missing.heic"));
}

TEST(HeifRenderTranscode, TheRealToolMakesAPngInTheStagingFolder) {
  TempFolder temp;
  const fs::path source = temp.path / "IMG_0001.HEIC";
  // vips itself makes the input, a black 32 by 24 picture, so this test needs a vips on the PATH
  // that can write and read HEIC.
  platform::ProcessRequest black;
  black.program = "vips";
  black.args = {"black", source.string(), "32", "24"};
  auto made = platform::run_process(black);
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_bytes : made.error().message);
  auto output = heif_render_output(temp.path / "cache" / "edit-staging");
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(fs::is_directory(temp.path / "cache" / "edit-staging"));
  EXPECT_EQ(output->parent_path(), temp.path / "cache" / "edit-staging");
  EXPECT_TRUE(output->filename().string().starts_with(".ambrisa-heif-render-"));
  EXPECT_EQ(output->extension(), ".png");
  // Two requests for the same folder must not share a name, or one render could overwrite another.
  EXPECT_NE(*output, *heif_render_output(temp.path / "cache" / "edit-staging"));
  auto done = transcode_heif_for_render("vips", source, *output);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, *output);
  EXPECT_EQ(desktop_test::read_file(*output).substr(1, 3), "PNG");
}

TEST(HeifRenderTranscode, TheToolsOutcomeDecides) {
  TempFolder temp;
  const fs::path output = temp.path / "out.png";
  // Arguments arrive one by one, spaces and all; a warning with exit 0 and a file is a success.
  const fs::path args = temp.path / "args.txt";
  // The script writes each argument on its own line, so a path split at its spaces or expanded by
  // a shell would show up in args.txt. The third argument is the output path.
  auto ok = transcode_heif_for_render(
      tool(temp.path, "printf '%s\\n' \"$@\" > '" + args.string() + "'\necho warning: odd >&2\nprintf x > \"$3\"\n"),
      temp.path / "a b; $(x).heic", output);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(desktop_test::read_file(args), "copy\n" + (temp.path / "a b; $(x).heic").string() + "\n" + output.string() + "\n");
  // Without this the script that exits 0 and writes nothing would find the old file and count as a
  // success.
  fs::remove(output);
  auto failed = transcode_heif_for_render(tool(temp.path, "printf '  error: unsupported \\n' >&2\nexit 1\n"),
                                          temp.path / "a.heic", output);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "libvips HEIF transcode failed: error: unsupported");
  auto nothing = transcode_heif_for_render(tool(temp.path, "exit 0\n"), temp.path / "a.heic", output);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "libvips HEIF transcode produced no render file");
  auto missing = transcode_heif_for_render(temp.path / "no-such-tool", temp.path / "a.heic", output);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot start libvips HEIF transcode: ")) << missing.error();
}

}  // namespace
}  // namespace ambrisa::desktop

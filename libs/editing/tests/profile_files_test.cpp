/*
 * Tests loading camera profiles, lens profiles and profile registries from disk. Each test writes
 * the exact bytes to a temporary file and compares the loader's result or error text. The size
 * limit comes before decoding and parsing, and from there on errors carry a label for the kind of
 * file. The registry adds rules on its schema version and on repeated profile ids.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ambrisa/editing/profile_files.hpp"
#include "temp_folder.hpp"

namespace ambrisa::editing {
namespace {

const std::string camera = R"({"profileId":"cam","matrix":[[1,0,0],[0,1,0],[0,0,1]],"exposureBias":0})";
const std::string lens = R"({"profileId":"lens","distortion":0,"chromaticAberration":0,"vignette":0})";

// Binary mode keeps line ends untranslated, so the size on disk equals the size given, which the
// limit tests depend on. The stream is closed before the path is returned.
std::filesystem::path file_with(const testing::TempFolder& folder, std::string_view name, std::string_view bytes) {
  const auto path = folder / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Trailing spaces are JSON whitespace, so the record stays valid at any larger size; a size below
// the text's length would cut it.
std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

TEST(ProfileFiles, SizeLimitsAndLabels) {
  const testing::TempFolder folder;
  // Exactly 1 MiB, 1024 x 1024 = 1,048,576 bytes, still loads; the next call adds one byte and
  // fails.
  const auto at_limit = load_lens_profile_task(file_with(folder, "a.json", padded(lens, 1'048'576)));
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->profile_id, "lens");
  EXPECT_EQ(load_lens_profile_task(file_with(folder, "b.json", padded(lens, 1'048'577))).error().text(),
            "lens profile JSON exceeds the 1 MiB size limit");
  // The content is not JSON at all, yet the size is what gets reported, so the limit is tested
  // before parsing.
  EXPECT_EQ(load_camera_profile_task(file_with(folder, "c.json", std::string(1'048'577, 'x'))).error().text(),
            "camera profile JSON exceeds the 1 MiB size limit");
  // Registries have their own limit of 16 MiB, 16,777,216 bytes, again inclusive.
  const auto registry = padded(R"({"schemaVersion":1})", 16'777'216);
  EXPECT_TRUE(load_profile_registry_task(file_with(folder, "r.json", registry)));
  EXPECT_EQ(load_profile_registry_task(file_with(folder, "s.json", registry + " ")).error().text(),
            "profile registry JSON exceeds the 16 MiB size limit");
  // UTF-16 text is refused with the label, a missing file with the system's words alone.
  EXPECT_EQ(load_camera_profile_task(file_with(folder, "u.json", std::string("\xff\xfe{\0}\0", 6))).error().text(),
            "camera profile JSON could not be read as UTF-8: stream did not contain valid UTF-8");
  const auto missing = load_camera_profile_task(folder / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

TEST(ProfileFiles, RecordsAndTheirPrefixes) {
  const testing::TempFolder folder;
  // A final line break after the record is accepted, whereas the stray x further down is not.
  const auto loaded = load_camera_profile_task(file_with(folder, "cam.json", camera + "\n"));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->profile_id, "cam");
  // An empty file passes the size and UTF-8 steps and fails only as JSON, hence the "invalid"
  // prefix.
  const auto empty = load_camera_profile_task(file_with(folder, "empty.json", ""));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("invalid camera profile JSON: ")) << empty.error().text();
  const auto trailing = load_lens_profile_task(file_with(folder, "t.json", lens + " x"));
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().text().starts_with("invalid lens profile JSON: trailing characters"))
      << trailing.error().text();

  // The same camera twice in one list is a duplicate id. An unsupported schema version ends in the
  // same message, so the text alone does not tell the two apart.
  const auto twice = R"({"schemaVersion":1,"cameraProfiles":[)" + camera + "," + camera + "]}";
  EXPECT_EQ(load_profile_registry_task(file_with(folder, "d.json", twice)).error().text(),
            "invalid profile registry JSON: profile registry contains invalid or duplicate profiles");
  EXPECT_EQ(load_profile_registry_task(file_with(folder, "v.json", R"({"schemaVersion":2})")).error().text(),
            "invalid profile registry JSON: profile registry contains invalid or duplicate profiles");
  // Ids need to be unique only within their own list, so a camera and a lens may share one. The
  // registry also loads without a schemaVersion.
  const auto shared = R"({"cameraProfiles":[{"profileId":"same","matrix":[[1,0,0],[0,1,0],[0,0,1]],"exposureBias":0}],)"
                      R"("lensProfiles":[{"profileId":"same","distortion":0,"chromaticAberration":0,"vignette":0}]})";
  EXPECT_TRUE(load_profile_registry_task(file_with(folder, "shared.json", shared)));
}

}  // namespace
}  // namespace ambrisa::editing

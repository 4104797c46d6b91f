/*
 * Checks how two desktop settings records are read from JSON, written back and kept on disk. The
 * reader tests feed raw text straight to the parser and look for a fragment of the error message.
 * The file tests work in a fresh temporary folder and compare both the returned record and the
 * text left on disk. Between them they fix when a load or store may touch the file: an old size or
 * an accepted list writes it, while a missing file, a damaged file or a refused list leaves the
 * disk as it was.
 */
#include "ambrisa/desktop/settings_files.hpp"

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"

namespace ambrisa::desktop {
namespace {

using desktop_test::read_file;
using desktop_test::TempFolder;
using desktop_test::write_file;
namespace fs = std::filesystem;

// One row for both reader tables. Matching a fragment leaves the rest of the message, such as the
// position, free to vary.
struct ReadCase {
  const char* text;
  const char* error;  // a part of the message, or nullptr when the read succeeds
};

TEST(DesktopSettingsReader, Cases) {
  // Number rows sit on the edges of their types: 4294967295 still fits 32 bits and 4294967296 does
  // not, and 65536 is one past the largest 16-bit port. 5e2 equals 500 but is refused for its
  // form. Null is accepted for syncPort yet is a type error for backendProfiles and
  // groupRawJpegPairs. Unknown keys are skipped, while a repeated known key is an error.
  const ReadCase cases[] = {
      {"{}", nullptr},
      {"{}\n\n \t\r\n", nullptr},
      {R"({"gridThumbnailSize":4294967295,"syncPort":null,"unknown":{"a":[1,2]}})", nullptr},
      {R"({"backendProfiles":[{"id":"a","name":"A","kind":"remote_https","token":"secret"}]})", nullptr},
      {R"({"gridThumbnailSize":-1})", "invalid value"},
      {R"({"gridThumbnailSize":1.5})", "invalid type"},
      {R"({"gridThumbnailSize":5e2})", "invalid type"},
      {R"({"gridThumbnailSize":4294967296})", "invalid value"},
      {R"({"syncPort":65536})", "invalid value"},
      {R"({"computerApiPort":"80"})", "invalid type"},
      {R"({"thumbnailCacheLimitBytes":18446744073709551616})", "invalid"},
      {R"({"backendProfiles":null})", "invalid type"},
      {R"({"groupRawJpegPairs":null})", "invalid type"},
      {R"({"syncPort":1,"syncPort":2})", "duplicate field `syncPort`"},
      {R"({"backendProfiles":[{"id":"a","name":"A"}]})", "missing field `kind`"},
      {R"({"backendProfiles":[{"kind":"remote_https"}]})", "missing field `id`"},
      {R"({} {})", "trailing characters"},
      {R"([])", "invalid length 0, expected struct TevDesktopSettings with 10 elements"},
      {R"(3)", "struct TevDesktopSettings"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    auto read = parse_settings_record<TevDesktopSettings>(c.text);
    if (c.error == nullptr) {
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      // Must be an ASSERT: the next lines call error(), which a successful result does not have.
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << ": " << read.error();
      // Every refusal also carries a position, including the one for empty text.
      EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
    }
  }
}

TEST(DesktopSettingsReader, EmptyObjectIsTheDefaults) {
  auto read = parse_settings_record<TevDesktopSettings>("{}");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, TevDesktopSettings{});
  // Tests that the optional is unset. An empty list would be a different state, written as [] and
  // not as null.
  EXPECT_FALSE(read->analysis_capabilities);
  EXPECT_EQ(read->grid_thumbnail_size, 500u);
  EXPECT_EQ(read->preview_thumbnail_size, 1440u);
  EXPECT_TRUE(read->backend_profiles.empty());
}

TEST(BackendLocationReader, Cases) {
  // dataRoot is required and may not be null; libraryRoot may be absent or null. A repeated key is
  // refused instead of the last one winning.
  const ReadCase cases[] = {
      {"{}", "missing field `dataRoot`"},
      {R"({"dataRoot":"/d"})", nullptr},
      {R"({"dataRoot":"/d","libraryRoot":null})", nullptr},
      {R"({"dataRoot":"/d","libraryRoot":"/l","extra":true})", nullptr},
      {R"({"dataRoot":null})", "invalid type"},
      {R"({"dataRoot":"/d","dataRoot":"/e"})", "duplicate field `dataRoot`"},
      {R"("/d")", "struct BackendLocationConfig"},
      {R"({"dataRoot":"/d"}x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = parse_settings_record<BackendLocationConfig>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << ": " << read.error();
    }
  }
}

TEST(DesktopSettingsFile, WrittenFormReadsBackAndIsPretty) {
  TempFolder temp;
  const auto file = temp.path / kDesktopSettingsFile;
  TevDesktopSettings settings;
  settings.analysis_capabilities = std::vector<std::string>{"video", "ai"};
  // The quotes inside the name make the round trip depend on escaping, and the two nullopt fields
  // make it depend on null being written and read back.
  settings.backend_profiles.push_back({"p1", "Studio \"A\"", "remote_https", "https://a.example", std::nullopt,
                                       "backend/p1", std::nullopt});
  settings.sync_port = 8443;
  ASSERT_TRUE(save_tev_desktop_settings(file, settings));
  const std::string text = read_file(file);
  // The 35 characters cover the opening brace, the first key and the start of its first element,
  // which fixes both the key order and the two-space indent.
  EXPECT_EQ(text.substr(0, 35), "{\n  \"analysisCapabilities\": [\n    \"");
  EXPECT_NE(text.find("\"thumbnailCacheRoot\": null,\n"), std::string::npos) << text;
  // Six spaces are three levels deep: record, list, profile. An unset field is written as null
  // instead of being left out.
  EXPECT_NE(text.find("      \"backendId\": null,\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  // No temporary file may be left beside the settings after a successful save.
  EXPECT_FALSE(fs::exists(temp.path / "tev-desktop-settings.json.tmp"));
  auto loaded = load_tev_desktop_settings(file);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, settings);

  TevDesktopSettings empty;
  // Saves over the file written above, so this also covers replacing existing content. An empty
  // list stays on one line in the indented form.
  ASSERT_TRUE(save_tev_desktop_settings(file, empty));
  EXPECT_NE(read_file(file).find("\"backendProfiles\": [],\n"), std::string::npos) << read_file(file);

  // This serializer gives the compact form, unlike the saved file, while the backend location one
  // below indents. Both texts are compared whole, so a new or moved field must be changed here
  // too.
  EXPECT_EQ(serialize_tev_desktop_settings(empty),
            R"({"analysisCapabilities":null,"groupRawJpegPairs":false,"gridThumbnailSize":500,)"
            R"("previewThumbnailSize":1440,"thumbnailCacheRoot":null,"thumbnailCacheLimitBytes":null,)"
            R"("backendProfiles":[],"activeBackendId":null,"syncPort":null,"computerApiPort":null})");
  EXPECT_EQ(serialize_backend_location_config({"/d", std::nullopt}), "{\n  \"dataRoot\": \"/d\",\n  \"libraryRoot\": null\n}");
}

TEST(DesktopSettingsFile, MissingFileGivesDefaultsAndWritesNothing) {
  TempFolder temp;
  auto loaded = load_tev_desktop_settings(temp.path / kDesktopSettingsFile);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, TevDesktopSettings{});
  EXPECT_FALSE(fs::exists(temp.path / kDesktopSettingsFile));
}

// The old sizes are rewritten on load; other sizes stay.
TEST(DesktopSettingsFile, OldSizesAreMigratedAndSaved) {
  struct Case {
    const char* text;
    std::uint32_t grid;
    std::uint32_t preview;
    bool rewritten;
  };
  // 384 becomes 500 and 1920 becomes 1440, each on its own. In the first row the preview size is
  // absent and 1440 is simply its default. The last two rows hold sizes that are not the old ones
  // and must pass through.
  const Case cases[] = {
      {R"({"gridThumbnailSize":384})", 500, 1440, true},
      {R"({"previewThumbnailSize":1920})", 500, 1440, true},
      {R"({"gridThumbnailSize":384,"previewThumbnailSize":1920})", 500, 1440, true},
      {R"({"gridThumbnailSize":256,"previewThumbnailSize":2160})", 256, 2160, false},
      {R"({"gridThumbnailSize":512,"previewThumbnailSize":1080})", 512, 1080, false},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    const auto file = temp.path / kDesktopSettingsFile;
    write_file(file, c.text);
    auto loaded = load_tev_desktop_settings(file);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->grid_thumbnail_size, c.grid) << c.text;
    EXPECT_EQ(loaded->preview_thumbnail_size, c.preview) << c.text;
    // The rows are one-line JSON, so any save would change the text even if the values stayed
    // equal. Identical text therefore shows that nothing was written.
    EXPECT_EQ(read_file(file) != c.text, c.rewritten) << c.text;
    if (c.rewritten) {
      auto again = parse_settings_record<TevDesktopSettings>(read_file(file));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *loaded);
    }
  }
}

TEST(DesktopSettingsFile, DamagedFileIsReportedAndLeftAlone) {
  TempFolder temp;
  const auto file = temp.path / kDesktopSettingsFile;
  // The text breaks off after an old size, so a load that migrated before the parse had fully
  // succeeded would show up as a changed file.
  write_file(file, R"({"gridThumbnailSize":384,)");
  auto loaded = load_tev_desktop_settings(file);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("line 1"), std::string::npos) << loaded.error();
  EXPECT_EQ(read_file(file), R"({"gridThumbnailSize":384,)");
}

TEST(DesktopSettingsFile, AnalysisCapabilities) {
  TempFolder temp;
  const auto file = temp.path / kDesktopSettingsFile;
  // A repeated name, wrong letter case and an unknown name. Each is refused before the file is
  // created.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"ai", "ai"}, {"AI"}, {"faces"}}) {
    auto stored = store_analysis_capabilities(file, bad);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "Choose each supported analysis capability once.");
    EXPECT_FALSE(fs::exists(file));
  }
  // An empty list is a valid choice and is stored as [], which keeps it apart from the null of a
  // record where nothing was chosen.
  auto stored = store_analysis_capabilities(file, {});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_NE(read_file(file).find("\"analysisCapabilities\": [],"), std::string::npos);
  stored = store_analysis_capabilities(file, {"pets", "ai"});
  ASSERT_TRUE(stored);
  // The order given by the caller is kept, not sorted.
  EXPECT_EQ(stored->analysis_capabilities, (std::vector<std::string>{"pets", "ai"}));
}

}  // namespace
}  // namespace ambrisa::desktop

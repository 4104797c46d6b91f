// Lens profiles matched in Lensfun databases: Debian's own data, and small
// trees written here for the walk's limits, the lens choice and the way the
// files' outcomes combine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ambrisa/editing/lensfun_matching.hpp"
#include "ambrisa/editing/profile_resolution.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "temp_folder.hpp"
#include "test_files.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

// Makers and models are passed as whole elements, so a case can supply several or none, and the
// numbers are text so that a case can pass an invalid one. Both calibration terms sit at 50 mm,
// and the vignetting at f/2.8 and distance 10, the same shot that request() asks for.
std::string lens_xml(const std::string& makers, const std::string& models, const std::string& k1 = "0.01",
                     const std::string& crop = "1.5") {
  return "<lensdatabase version=\"2\"><lens>" + makers + models + "<cropfactor>" + crop +
         "</cropfactor><calibration><distortion model=\"poly3\" focal=\"50\" k1=\"" + k1 +
         "\"/><vignetting model=\"pa\" focal=\"50\" aperture=\"2.8\" distance=\"10\" k1=\"-0.3\" k2=\"0\" k3=\"0\"/>"
         "</calibration></lens></lensdatabase>";
}
// The model is spelled unlike the one in request(), in lower case and without the slash. Both
// normalize to "brandef50mmf18stm", so each use of this lens also relies on name normalization.
std::string brand_lens(const std::string& k1 = "0.01") {
  return lens_xml("<maker>Brand</maker>", "<model>brand ef 50mm f1.8 stm</model>", k1);
}

// The defaults describe the shot that brand_lens() is calibrated for; a test then changes the one
// field it is about.
LensfunRequest request(fs::path source, std::string model = "Brand EF 50mm f/1.8 STM", std::string make = "Brand") {
  LensfunRequest r;
  r.source = std::move(source);
  r.lens_make = std::move(make);
  r.lens_model = std::move(model);
  r.focal_length_mm = 50;
  r.aperture = 2.8f;
  r.distance = 10;
  return r;
}

// Turns either result into one string, so a test that expects a refusal prints the profile id if a
// profile comes back instead.
std::string outcome(const std::expected<ZevirLensProfile, std::string>& profile) {
  return profile ? "ok " + profile->profile_id : profile.error();
}

TEST(LensfunMatching, DebianDataGivesTheCalibrationOfItsFile) {
  const fs::path folder = "/usr/share/lensfun/version_1";
  ASSERT_TRUE(fs::is_directory(folder)) << "liblensfun-data-v1 is not installed (scripts/setup installs it)";
  auto shot = request(folder, "Canon EF 24-105mm f/4L IS USM", "Canon");
  shot.aperture = 5.6f;
  const auto profile = match_lensfun_profile(shot);
  ASSERT_TRUE(profile) << profile.error();
  // The id joins the make, the model and the focal length with three decimals. The model loses its
  // spaces and punctuation but keeps its case, so "24-105mm f/4L" becomes "24105mmf4L".
  EXPECT_EQ(profile->profile_id, "lensfun/Canon-CanonEF24105mmf4LISUSM-50.000");
  EXPECT_EQ(profile->make, "Canon");
  EXPECT_EQ(profile->focal_length_mm, 50.0f);
  // Both levels must be present before the checks below dereference them.
  ASSERT_TRUE(profile->lensfun && profile->lensfun->provenance);
  EXPECT_EQ(profile->lensfun->provenance->source_file_name, "slr-canon.xml");
  // The provenance names the file without its folder and carries the hash of that file, so a
  // stored profile can be tied to the exact data it came from.
  EXPECT_EQ(profile->lensfun->provenance->source_sha256, platform::sha256_file(folder / "slr-canon.xml")->sha256);
  EXPECT_EQ(profile->lensfun->crop_factor, 1.0f);
  ASSERT_TRUE(profile->lensfun->distortion);
  EXPECT_EQ(profile->lensfun->distortion->focal, 50.0f);
  EXPECT_TRUE(profile->lensfun->vignetting);
  // Without a distance there is no vignetting; the one file gives the same answer.
  shot.distance.reset();
  shot.source = folder / "slr-canon.xml";
  const auto single = match_lensfun_profile(shot);
  ASSERT_TRUE(single) << single.error();
  EXPECT_FALSE(single->lensfun->vignetting);
  // Searching the folder and reading the one file must give the same distortion; the removed
  // distance affects the vignetting alone.
  EXPECT_EQ(single->lensfun->distortion, profile->lensfun->distortion);
  shot.lens_model = "No Such Lens 12mm";
  // The message repeats the lens model as it was requested, not in normalized form, and gives the
  // focal length with two decimals.
  EXPECT_EQ(outcome(match_lensfun_profile(shot)),
            "no Lensfun XML source matched lens model \"No Such Lens 12mm\" at 50.00 mm");
}

TEST(LensfunMatching, NamesAndTheChoiceAmongMatchingLenses) {
  // Case, spaces and punctuation drop out of a name, so "EF 50mm f/1.8" and "ef50MM F1.8" compare
  // equal. Letters outside ASCII are kept and lowered too: Ñ becomes ñ.
  EXPECT_EQ(normalize_lens_name("EF 50mm f/1.8"), "ef50mmf18");
  EXPECT_EQ(normalize_lens_name("ef50MM F1.8"), "ef50mmf18");
  EXPECT_EQ(normalize_lens_name("Ñikkör Z"), "ñikkörz");
  const testing::TempFolder folder;
  struct Case {
    std::string what;
    std::string xml;
    std::string make;
    std::string expected;  // "crop <factor>" of the chosen lens, or the message
  };
  // Three lenses whose names all match, told apart by crop factors 2, 3 and 4. The first has two
  // model names, the second one model but two makers, and the third one of each, so the third must
  // win although it comes last in the file.
  const std::string two =
      "<lensdatabase version=\"2\"><lens><maker>Brand</maker><model>brand ef 50mm f1.8 stm</model><model>other</model><cropfactor>2"
      "</cropfactor><calibration><distortion model=\"poly3\" focal=\"50\" k1=\"0.01\"/></calibration></lens>"
      "<lens><maker>Brand</maker><maker>Alias</maker><model>BRAND EF50MM F/1.8 STM</model><cropfactor>3</cropfactor>"
      "<calibration><distortion model=\"poly3\" focal=\"50\" k1=\"0.01\"/></calibration></lens>"
      "<lens><maker>Brand</maker><model>BRAND EF50MM F/1.8 STM</model><cropfactor>4</cropfactor>"
      "<calibration><distortion model=\"poly3\" focal=\"50\" k1=\"0.01\"/></calibration></lens></lensdatabase>";
  // When the source is a single file, a parse failure is reported under the file's name. A lens
  // that matches by name but has no calibration terms counts as no match. A crop factor of -1
  // parses as a number and is refused only once the profile has been put together.
  const Case cases[] = {
      {"fewest model names, then makers", two, "Brand", "crop 4"},
      {"a blank make ignores makers", lens_xml("<maker>Other</maker>", "<model>Brand EF 50mm f/1.8 STM</model>"), " ",
       "crop 1.5"},
      {"another maker is skipped", lens_xml("<maker>Other</maker>", "<model>Brand EF 50mm f/1.8 STM</model>"), "Brand",
       "no Lensfun XML source matched lens model \"Brand EF 50mm f/1.8 STM\" at 50.00 mm"},
      {"no terms at all", "<lensdatabase version=\"2\"><lens><maker>Brand</maker><model>Brand EF 50mm f/1.8 STM</model></lens></lensdatabase>",
       "Brand", "no Lensfun XML source matched lens model \"Brand EF 50mm f/1.8 STM\" at 50.00 mm"},
      {"malformed", "<lensdatabase version=\"2\"><lens>", "Brand", "one.xml: invalid Lensfun XML: "},
      {"out of bounds", lens_xml("<maker>Brand</maker>", "<model>Brand EF 50mm f/1.8 STM</model>", "0.01", "-1"), "Brand",
       "one.xml: resolved Lensfun profile is outside Ambrisa bounds"},
  };
  for (const auto& c : cases) {
    testing::put(folder / "one.xml", c.xml);
    const auto profile = match_lensfun_profile(request(folder / "one.xml", "Brand EF 50mm f/1.8 STM", c.make));
    // Cuts the printed crop factor to the length of the expected one: "crop 1.5" has 8 characters,
    // so 3 are kept of "1.500000". If a message was expected, the cut leaves the number in place
    // and the comparison below fails.
    const std::string got =
        profile ? "crop " + std::to_string(*profile->lensfun->crop_factor).substr(0, c.expected.size() - 5) : profile.error();
    EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
  }
  // Aperture without distance: the lens's vignetting is left out.
  testing::put(folder / "one.xml", brand_lens());
  auto no_distance = request(folder / "one.xml");
  no_distance.distance.reset();
  const auto profile = match_lensfun_profile(no_distance);
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_FALSE(profile->make->empty());
  EXPECT_FALSE(profile->lensfun->vignetting);
  EXPECT_TRUE(profile->lensfun->distortion);
}

TEST(LensfunMatching, FilesOfATreeCombine) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;  // "ok <file of the provenance>" or the message
  };
  // Files without the lens add nothing, and equal calibrations count as one: a/z.xml sorts before
  // b.xml, so it is the one named although it is listed second. Calibrations that differ, here
  // 0.01 against 0.02 for k1, are refused instead of letting one file win. Eight folders below the
  // source are searched; a ninth refuses the whole tree.
  const Case cases[] = {
      {"one matches, one has no such lens",
       {{"a.xml", lens_xml("<maker>X</maker>", "<model>Y</model>")}, {"b/c.XML", brand_lens()}}, "ok c.XML"},
      {"a malformed file beside a match is ignored", {{"a.xml", "<lensdatabase>"}, {"b.xml", brand_lens()}}, "ok b.xml"},
      {"the same calibration twice: the first file", {{"b.xml", brand_lens()}, {"a/z.xml", brand_lens()}}, "ok z.xml"},
      {"different calibrations",
       {{"a.xml", brand_lens()}, {"b.xml", brand_lens("0.02")}},
       "multiple Lensfun XML files contain conflicting calibration for \"Brand EF 50mm f/1.8 STM\" at 50.00 mm"},
      {"nothing but other files", {{"a.txt", "x"}}, "Lensfun database directory contains no XML files"},
      {"nine levels", {{"1/2/3/4/5/6/7/8/9/a.xml", brand_lens()}}, "Lensfun database directory nesting exceeds the import limit"},
      {"eight levels", {{"1/2/3/4/5/6/7/8/a.xml", brand_lens()}}, "ok a.xml"},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's files out of the next one's search.
    const testing::TempFolder folder;
    for (const auto& [name, xml] : c.files) {
      fs::create_directories((folder / name).parent_path());
      testing::put(folder / name, xml);
    }
    const auto profile = match_lensfun_profile(request(folder.path));
    const std::string got = profile ? "ok " + profile->lensfun->provenance->source_file_name : profile.error();
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// The order matters, because each step leaves its file in the shared folder. The link is made only
// after lenses.Xml has been accepted; from then on the folder as a source is refused, although
// single files in it can still be read.
TEST(LensfunMatching, SourcesAndLimits) {
  const testing::TempFolder folder;
  testing::put(folder / "lenses.xml.bak", brand_lens());
  EXPECT_EQ(outcome(match_lensfun_profile(request(folder / "lenses.xml.bak"))),
            "Lensfun source file must have an .xml extension");
  testing::put(folder / "lenses.Xml", brand_lens());
  EXPECT_TRUE(match_lensfun_profile(request(folder / "lenses.Xml")));
  // The link points to a file that was just accepted, so the refusal is about the link and not
  // about its target.
  fs::create_symlink(folder / "lenses.Xml", folder / "link.xml");
  EXPECT_EQ(outcome(match_lensfun_profile(request(folder / "link.xml"))), "Lensfun source cannot be a symbolic link");
  // A link found during the walk refuses the whole folder and is not simply skipped.
  EXPECT_EQ(outcome(match_lensfun_profile(request(folder.path))),
            "Lensfun database directory contains a symbolic link: " + (folder / "link.xml").string());
  EXPECT_FALSE(match_lensfun_profile(request(folder / "missing.xml")));

  // Needs a folder of its own, as the link in the first one would be reported before any file
  // limit.
  const testing::TempFolder many;
  for (int i = 0; i < 512; ++i) testing::put(many / ("f" + std::to_string(i) + ".xml"), "<lensdatabase version=\"2\"/>");
  testing::put(many / "notes.txt", "not a lens file");
  // 512 XML files are still allowed, and the text file does not count towards them. The files are
  // well formed but empty, so the search runs to its end and finds no lens. One more file, the
  // 513th, changes the message.
  EXPECT_EQ(outcome(match_lensfun_profile(request(many.path))),
            "no Lensfun XML source matched lens model \"Brand EF 50mm f/1.8 STM\" at 50.00 mm");
  testing::put(many / "f512.xml", "<lensdatabase version=\"2\"/>");
  EXPECT_EQ(outcome(match_lensfun_profile(request(many.path))), "Lensfun database exceeds the 512-file import limit");

  // The lone byte E9 followed by "<" is not valid UTF-8, as E9 must be followed by two
  // continuation bytes.
  testing::put(folder / "latin1.xml", "<lensdatabase version=\"2\"><lens><model>\xE9</model></lens></lensdatabase>");
  EXPECT_TRUE(outcome(match_lensfun_profile(request(folder / "latin1.xml"))).starts_with("Lensfun XML could not be read as UTF-8: "));
}

}  // namespace
}  // namespace ambrisa::editing

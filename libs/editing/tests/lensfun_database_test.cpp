/*
 * Checks the reading of Lensfun XML and the interpolation of its calibration terms for one shot.
 * Small documents go through parse_lensfun_database and are compared field by field or by exact
 * message, while the interpolation tests build LensfunLens values directly and need no XML. The
 * last test joins both halves: it parses an installed copy of the Lensfun data, picks out one lens
 * and asks interpolate_lensfun_calibration for its terms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "ambrisa/editing/lensfun_database.hpp"

#include "test_files.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

// Folds success into "ok", so one string comparison both checks the result and prints the parser's
// message when it fails.
std::string error_of(const std::expected<LensfunDatabase, std::string>& db) { return db ? "ok" : db.error(); }

// The wrapper is a complete document of version 2 with one lens, so a refusal can come only from
// the calibration fragment passed in.
std::string lens_with(std::string_view calibration) {
  return R"(<lensdatabase version="2"><lens><maker>M</maker><model>L</model><calibration>)" + std::string(calibration) +
         "</calibration></lens></lensdatabase>";
}

// Signs, exponents and a bare leading or trailing point are accepted, but not surrounding space.
// Quotes and backslashes in the text come back escaped in the message. Text that parses to a value
// which is not finite gets a message of its own: 1e39 is beyond the largest float, about 3.4e38,
// and so counts as infinite.
TEST(LensfunNumber, Table) {
  struct Case {
    std::string text;
    std::string expected;  // a number's text or the message
  } cases[] = {
      {"-0.01", "-0.01"},
      {"+2.5e1", "25"},
      {"1.", "1"},
      {".5", "0.5"},
      {" -0.01", "invalid Lensfun numeric value \" -0.01\": invalid float literal"},
      {"1e", "invalid Lensfun numeric value \"1e\": invalid float literal"},
      {"a\"b\\", "invalid Lensfun numeric value \"a\\\"b\\\\\": invalid float literal"},
      {"", "invalid Lensfun numeric value \"\": cannot parse float from empty string"},
      {"inf", "non-finite Lensfun numeric value \"inf\""},
      {"NaN", "non-finite Lensfun numeric value \"NaN\""},
      {"1e39", "non-finite Lensfun numeric value \"1e39\""},
  };
  for (const auto& c : cases) {
    const auto read = read_lensfun_number(c.text);
    // The outcome picks how the expected text is used. If a text that should be refused were read,
    // std::stof would throw on the message and fail the test.
    if (read) {
      EXPECT_EQ(*read, std::stof(c.expected)) << c.text;
    } else {
      EXPECT_EQ(read.error(), c.expected) << c.text;
    }
  }
  EXPECT_EQ(*read_lensfun_number("-0.01"), -0.01f);
}

// The fragment leaves out some attributes on purpose. A poly3 distortion without k1 reads as one
// zero coefficient, and a poly3 tca with just vr and vb fills its other four places with zeros,
// while the linear tca keeps two. The model "none" stays in the list with no coefficients. The
// real-focal-length element is passed over without an error.
TEST(LensfunDatabase, TermsOfEachModel) {
  const auto db = parse_lensfun_database(lens_with(R"(
    <distortion model="poly3" focal="24"/>
    <distortion model="none" focal="30"/>
    <distortion model="ptlens" focal="35" a="0.1" b="-0.2" c="0.3"/>
    <tca model="poly3" focal="24" vr="1.001" vb="0.999"/>
    <tca model="linear" focal="50" kr="1" kb="1"/>
    <real-focal-length focal="24" real-focal="23.5"/>
    <vignetting model="pa" focal="24" aperture="2.8" distance="10" k1="-0.5" k2="0.1" k3="0"/>)"));
  ASSERT_EQ(error_of(db), "ok");
  EXPECT_EQ(db->version, "2");
  ASSERT_EQ(db->lenses.size(), 1u);
  const auto& c = db->lenses[0].calibrations.at(0);
  ASSERT_EQ(c.distortion.size(), 3u);
  EXPECT_EQ(c.distortion[0], (ZevirLensfunDistortion{"poly3", 24, {0}}));
  EXPECT_EQ(c.distortion[1], (ZevirLensfunDistortion{"none", 30, {}}));
  EXPECT_EQ(c.distortion[2], (ZevirLensfunDistortion{"ptlens", 35, {0.1f, -0.2f, 0.3f}}));
  EXPECT_EQ(c.tca[0], (ZevirLensfunTca{"poly3", 24, {1.001f, 0.999f, 0, 0, 0, 0}}));
  EXPECT_EQ(c.tca[1].coefficients, (std::vector<float>{1, 1}));
  EXPECT_EQ(c.vignetting[0], (ZevirLensfunVignetting{"pa", 24, 2.8f, 10, {-0.5f, 0.1f, 0}}));
}

// Absent and empty are different things here: a distortion may lack k1, but a vignetting must have
// k3 and the root must have a version. An empty focal attribute is read as a number and refused as
// one. A bad number deep in a lens, such as the crop factor 1.5x, refuses the whole document.
TEST(LensfunDatabase, Refusals) {
  struct Case {
    std::string xml;
    std::string expected;
  } cases[] = {
      {"<lensdatabase><lens/></lensdatabase>", "missing field `@version`"},
      {lens_with(R"(<vignetting model="pa" focal="24" aperture="2.8" distance="10" k1="0" k2="0"/>)"),
       "missing field `@k3`"},
      {lens_with(R"(<distortion model="poly3" focal="inf" k1="0"/>)"), "non-finite Lensfun numeric value \"inf\""},
      {lens_with(R"(<distortion model="poly3" focal="" k1="0"/>)"),
       "invalid Lensfun numeric value \"\": cannot parse float from empty string"},
      {lens_with(R"(<crop left="0"/>)"), "unknown variant `crop`, expected one of `distortion`, `tca`, `vignetting`"},
      {R"(<lensdatabase version="1"><mount><compat>M42</compat></mount></lensdatabase>)",
       "Lensfun mount is missing a name"},
      {R"(<lensdatabase version="1"><lens><cropfactor>1.5x</cropfactor></lens></lensdatabase>)",
       "invalid Lensfun numeric value \"1.5x\": invalid float literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_lensfun_database(c.xml)), c.expected) << c.xml;
  // Only the start of the message is compared, so the detail after the colon is free to change.
  EXPECT_TRUE(error_of(parse_lensfun_database("<lensdatabase version='1'>")).starts_with("Lensfun XML is not well-formed: "));
}

// Repeated elements keep their document order: the first mount name becomes the name and later
// ones go to other_names, while camera models stay in one list whatever their lang attribute. The
// empty calibration element still counts, which gives the first lens two calibrations and the
// second lens none.
TEST(LensfunDatabase, ListsMountsAndCameras) {
  const auto db = parse_lensfun_database(R"(<lensdatabase version="1">
    <mount><name>A</name><name>A2</name><compat>B</compat><compat>C</compat></mount>
    <camera><maker>Canon</maker><model>EOS</model><model lang="en">EOS en</model><mount>A</mount><cropfactor>1.6</cropfactor></camera>
    <lens><maker>X</maker><model>Y</model><focal min="10" max="20"/><aperture value="2.8"/>
      <calibration/><calibration><distortion model="poly3" focal="10" k1="0.1"/></calibration></lens>
    <lens><maker>Z</maker></lens></lensdatabase>)");
  ASSERT_EQ(error_of(db), "ok");
  EXPECT_EQ(db->mounts[0].name, "A");
  EXPECT_EQ(db->mounts[0].other_names, std::vector<std::string>{"A2"});
  EXPECT_EQ(db->mounts[0].compat, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(db->cameras[0].models, (std::vector<std::string>{"EOS", "EOS en"}));
  EXPECT_EQ(db->cameras[0].mount, "A");
  EXPECT_EQ(db->cameras[0].crop_factor, 1.6f);
  EXPECT_EQ(db->lenses[0].focal->min, 10.0f);
  // A focal range given by min and max leaves the single value unset; the aperture shows the
  // opposite form.
  EXPECT_FALSE(db->lenses[0].focal->value);
  EXPECT_EQ(db->lenses[0].aperture->value, 2.8f);
  EXPECT_EQ(db->lenses[0].calibrations.size(), 2u);
  EXPECT_TRUE(db->lenses[1].calibrations.empty());
}

// Puts the terms in a single calibration and gives it no tca terms, so a test sees just the kind
// it passes in.
LensfunLens lens_of(std::vector<ZevirLensfunDistortion> d, std::vector<ZevirLensfunVignetting> v = {}) {
  LensfunLens lens;
  lens.calibrations.push_back({std::move(d), {}, std::move(v)});
  return lens;
}

TEST(LensfunInterpolation, DistortionBetweenCalibratedFocalLengths) {
  const ZevirLensfunDistortion wide{"poly3", 24, {0.01f}};
  const ZevirLensfunDistortion tele{"poly3", 70, {-0.02f}};
  const ZevirLensfunDistortion other{"poly5", 35, {0.1f, 0.2f}};
  // The result is dereferenced unchecked, so this helper suits finite shot values only. The
  // distortion inside may still be empty, as with a poly3 term that has two coefficients or a
  // ptlens term that also has two.
  const auto at = [](const LensfunLens& lens, float f) { return interpolate_lensfun_calibration(lens, f, 4, 10)->distortion; };
  // 47 lies halfway between 24 and 70, so the coefficient is the mean of 0.01 and -0.02, which is
  // -0.005.
  auto mid = at(lens_of({wide, tele}), 47);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->model, "poly3");
  EXPECT_EQ(mid->focal, 47.0f);
  EXPECT_NEAR(mid->coefficients[0], -0.005f, 1e-7);
  // The poly5 term at 35 is closer to 47 than either poly3 term, yet the answer must not change:
  // coefficients of different models cannot be mixed.
  EXPECT_NEAR(at(lens_of({wide, other, tele}), 47)->coefficients[0], -0.005f, 1e-7);
  // Below the calibrated range the nearest term comes back whole, with its own focal length of 24
  // and not the requested 18.
  EXPECT_EQ(*at(lens_of({wide, tele}), 18), wide);
  EXPECT_EQ(*at(lens_of({wide, tele}), 70), tele);
  // Unusable terms are ignored everywhere.
  EXPECT_FALSE(at(lens_of({{"poly3", 24, {0.1f, 0.2f}}, {"ptlens", 30, {1, 2}}}), 30));
  // A shot value that is not finite gives no result at all, even though the lens has a usable
  // distortion term.
  EXPECT_FALSE(interpolate_lensfun_calibration(lens_of({wide}), NAN, 4, 10));
  EXPECT_FALSE(interpolate_lensfun_calibration(lens_of({wide}), 30, 4, INFINITY));
}

TEST(LensfunInterpolation, VignettingByInverseDistance) {
  const ZevirLensfunVignetting one{"pa", 24, 2.8f, 10, {-0.5f, 0.2f, -0.1f}};
  EXPECT_EQ(interpolate_lensfun_calibration(lens_of({}, {one}), 24, 2.8f, 10)->vignetting, one);
  // A lone vignetting term keeps its coefficients but is relabelled with the requested focal
  // length, aperture and distance, unlike a distortion term outside its range.
  EXPECT_EQ(interpolate_lensfun_calibration(lens_of({}, {one}), 30, 4, 0)->vignetting,
            (ZevirLensfunVignetting{"pa", 30, 4, 0, {-0.5f, 0.2f, -0.1f}}));
  // Two terms at distance 0 and 1000 (log spans -2 to 3: divisor 5), equally far from the request.
  const ZevirLensfunVignetting near{"pa", 24, 2.8f, 0, {-1, 0, 0}};
  const ZevirLensfunVignetting far{"pa", 24, 2.8f, 1000, {-0.2f, 0, 0}};
  // The request has log10 0.5, which is 2.5 from both ends, or 2.5 / 5 = 0.5 after the division.
  // Equal distances mean equal weights, so the first coefficient is (-1 - 0.2) / 2 = -0.6.
  const auto between = interpolate_lensfun_calibration(lens_of({}, {near, far}), 24, 2.8f, std::pow(10.0f, 0.5f));
  ASSERT_TRUE(between->vignetting);
  EXPECT_NEAR(between->vignetting->coefficients[0], -0.6f, 1e-5);
  // An unknown model leaves the vignetting empty, but the calibration itself is still returned.
  EXPECT_FALSE(interpolate_lensfun_calibration(lens_of({}, {{"xx", 24, 2.8f, 0, {0, 0, 0}}}), 24, 2.8f, 1)->vignetting);
}

// Every file of Debian's Lensfun data reads, and a known lens gives terms for a shot.
TEST(LensfunDatabase, ReadsDebianData) {
  const fs::path folder = "/usr/share/lensfun/version_1";
  // Stops here with a hint, because directory_iterator would throw on a missing folder.
  ASSERT_TRUE(fs::is_directory(folder)) << "liblensfun-data-v1 is not installed (scripts/setup installs it)";
  std::size_t files = 0;
  std::size_t lenses = 0;
  std::optional<LensfunLens> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".xml") continue;
    const auto db = parse_lensfun_database(testing::content(entry.path()));
    ASSERT_EQ(error_of(db), "ok") << entry.path();
    ++files;
    lenses += db->lenses.size();
    for (const auto& lens : db->lenses) {
      for (const auto& model : lens.models) {
        // Copies the lens, since its database is destroyed at the end of this pass over the files.
        if (!found && model == "Canon EF 24-105mm f/4L IS USM") found = lens;
      }
    }
  }
  // Lower bounds instead of exact counts leave room for the installed data to grow.
  EXPECT_GE(files, 40u);
  EXPECT_GE(lenses, 1000u);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->crop_factor, 1.0f);
  EXPECT_EQ(found->makers, std::vector<std::string>{"Canon"});
  const auto terms = interpolate_lensfun_calibration(*found, 50, 5.6f, 10);
  ASSERT_TRUE(terms);
  ASSERT_TRUE(terms->distortion);
  EXPECT_EQ(terms->distortion->focal, 50.0f);
  EXPECT_TRUE(terms->vignetting);
  EXPECT_EQ(terms->vignetting->model, "pa");
}

}  // namespace
}  // namespace ambrisa::editing

/*
 * Checks three pieces around camera noise data: parsing the noise database with its error texts,
 * finding a denoise profile for a camera and ISO, and telling raw files by name. Parsing gives a
 * tree of makers, models and ISO samples; resolve_noise_profile searches that tree and either
 * gives a filled profile or nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "ambrisa/editing/noise_database.hpp"

#include "test_files.hpp"

namespace ambrisa::editing {
namespace {

using testing::failure;

TEST(NoiseDatabase, ReadingRules) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"noiseprofiles":[]})", "ok"},
      {R"({"version":0,"noiseprofiles":[{"maker":"Nikon","models":[{"model":"D850","profiles":[
          {"comment":"x","iso":100,"a":[1e-5,2e-5,3e-5],"b":[0,0,0]}]}]}]})",
       "ok"},
      {"[0,[]]", "ok"},
      {"{}", "missing field `noiseprofiles`"},
      {R"({"version":1,"noiseprofiles":[]})", "unsupported noise profile database version 1 (expected 0)"},
      {R"({"noiseprofiles":[{"maker":"N","models":[{"model":"D","profiles":[{"iso":100,"a":[1,2],"b":[0,0,0]}]}]}]})",
       "invalid length 2"},
      {R"({"noiseprofiles":[{"maker":"N","models":[{"model":"D","profiles":[{"iso":100.5,"a":[1,2,3],"b":[0,0,0]}]}]}]})",
       "invalid type: floating point `100.5`"},
      {R"({"noiseprofiles":[{"maker":"N","models":[{"model":"D","profiles":[{"a":[1,2,3]}]}]}]})", "missing field `iso`"},
      {R"({"noiseprofiles":[]} x)", "trailing characters"},
      {"[]", "invalid length 1, expected struct NoiseDatabase with 2 elements"},
  };
  for (const auto& c : cases) {
    // Only the start of the message is compared, so any text after the expected part, such as a
    // position, may change freely.
    const std::string got = failure(parse_noise_database(c.text));
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text;
  }
  // Index 1 is the full Nikon entry, so the order of the table matters here. Its sample has no
  // skip key, which must read as false.
  const auto db = parse_noise_database(cases[1].text);
  EXPECT_FALSE(db->noiseprofiles[0].models[0].profiles[0].skip);
}

// Wraps samples into a database with one Nikon D850. The result is dereferenced unchecked, so
// samples must parse, and extra must begin with a comma because it follows the first maker in the
// list.
NoiseDatabase database(const std::string& samples, const std::string& extra = "") {
  return *parse_noise_database(R"({"noiseprofiles":[{"maker":"Nikon","models":[{"model":"D850","profiles":[)" + samples +
                               "]}]}" + extra + "]}");
}

TEST(NoiseDatabase, ResolvesAProfileByInterpolation) {
  // ISO 400 stands before ISO 100, so resolving cannot rely on the samples being sorted.
  const std::string samples = R"({"iso":400,"a":[0.004,0,0],"b":[0.0004,0,0]},{"iso":100,"a":[0.001,0,0],"b":[0.0001,0,0]})";
  const auto db = database(samples);
  const auto p = resolve_noise_profile(db, " NIKON CORPORATION ", "NIKON D850", 200);
  ASSERT_TRUE(p);
  // Interpolation is linear in ISO: 200 lies a third of the way from 100 to 400, so 0.001 + 0.003
  // / 3 = 0.002. Noise B follows the same way from 0.0001 to 0.0002.
  EXPECT_NEAR(p->noise_a[0], 0.002f, 1e-7);
  EXPECT_NEAR(p->noise_b[0], 0.0002f, 1e-8);
  EXPECT_EQ(p->strength, 1.0f);
  EXPECT_EQ(p->shadows, 0.0f);
  EXPECT_EQ(p->edge_threshold, 0.08f);
  // The names are matched loosely against Nikon and D850, but the profile keeps the caller's own
  // spelling, with only the outer spaces removed.
  EXPECT_EQ(p->profile_source->camera_make, "NIKON CORPORATION");
  EXPECT_EQ(p->profile_source->camera_model, "NIKON D850");
  EXPECT_EQ(p->profile_source->iso, 200u);
  EXPECT_EQ(resolve_noise_profile(db, "Nikon", "D850", 100)->noise_a[0], 0.001f);
  // Values outside the sampled range of 100 to 400 give nothing; there is no extrapolation or
  // clamping.
  EXPECT_FALSE(resolve_noise_profile(db, "Nikon", "D850", 50));
  EXPECT_FALSE(resolve_noise_profile(db, "Nikon", "D850", 409600));
  EXPECT_FALSE(resolve_noise_profile(db, "!!!", "D850", 200));
  EXPECT_FALSE(resolve_noise_profile(db, "Nikon", "D850", 0));
  // Equal ISO: the later sample in database order is the lower one.
  const auto twice = database(R"({"iso":200,"a":[1,0,0],"b":[0,0,0]},{"iso":200,"a":[2,0,0],"b":[0,0,0]})");
  EXPECT_EQ(resolve_noise_profile(twice, "Nikon", "D850", 200)->noise_a[0], 2.0f);
  // Duplicates must agree; skipped samples are never used.
  const std::string same = R"(,{"maker":"Nikon Corp.","models":[{"model":"D850","profiles":[)" + samples + "]}]}";
  EXPECT_TRUE(resolve_noise_profile(database(samples, same), "Nikon", "D850", 200));
  const std::string differs = R"(,{"maker":"Nikon","models":[{"model":"D850","profiles":[{"iso":100,"a":[1,0,0],"b":[0,0,0]}]}]})";
  // The second D850 entry has other samples than the first, and with two answers to choose from
  // the lookup gives none.
  EXPECT_FALSE(resolve_noise_profile(database(samples, differs), "Nikon", "D850", 200));
  EXPECT_FALSE(resolve_noise_profile(database(R"({"skip":true,"iso":100,"a":[1,0,0],"b":[0,0,0]})"), "Nikon", "D850", 100));
}

TEST(RawFileName, Table) {
  for (const char* yes : {"IMG_0001.CR3", "img_0001.cr3", "/a/b/x.NeF", "p.x3f"}) EXPECT_TRUE(is_raw_file_name(yes)) << yes;
  // Only the last extension counts, so archive.nef.bak is refused. A name needs both a stem and an
  // extension: dng, .nef and a. each lack one.
  for (const char* no : {"IMG_0002.JPEG", "scan.tif", "scan.fff", "file.3fr", "archive.nef.bak", "dng", ".nef", "a."}) {
    EXPECT_FALSE(is_raw_file_name(no)) << no;
  }
}

}  // namespace
}  // namespace ambrisa::editing

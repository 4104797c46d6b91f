/*
 * Looks up cameras in the built-in database and parses small broken database texts, fixing both
 * the values returned and the wording of the errors. The lookups only read the shared database,
 * while each broken text is parsed into a result of its own.
 */
#include <gtest/gtest.h>

#include "ambrisa/raw/camera.hpp"

namespace ambrisa::raw {
namespace {

TEST(CameraDatabase, LookupsFollowModesAndAliases) {
  const auto& db = camera_database();
  auto base = lookup_camera(db, "Canon", "Canon EOS 40D", "");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->real_bps, 14u);
  EXPECT_EQ(base->whitepoint, 13600u);
  EXPECT_TRUE(base->hints.empty());
  EXPECT_EQ(base->active_area, (Margins{30, 18, 6, 2}));
  // The mode overrides parts of the base record: 14 bits become 16, and the white point rises from
  // 13600 to 65535.
  auto sraw = lookup_camera(db, "Canon", "Canon EOS 40D", "sRaw2");
  ASSERT_TRUE(sraw);
  EXPECT_EQ(sraw->hints, std::vector<std::string>{"sraw_40d"});
  EXPECT_EQ(sraw->real_bps, 16u);
  EXPECT_EQ(sraw->whitepoint, 65535u);
  EXPECT_EQ(sraw->blackareah, (std::array<std::size_t, 2>{4, 18}));
  EXPECT_EQ(sraw->color_matrix.size(), 2u);

  auto alias = lookup_camera(db, "Canon", "Canon EOS Kiss X70", "");
  ASSERT_TRUE(alias);
  // A match through an alias reports the alias as the model name.
  EXPECT_EQ(alias->clean_model, "EOS Kiss X70");
  EXPECT_EQ(alias->clean_make, "Canon");

  // Matching is exact: neither a change of case nor a trailing space is forgiven, and the message
  // quotes the input unchanged.
  for (auto [make, model] : {std::pair{"Canon", "canon eos 40d"}, std::pair{"Canon ", "Canon EOS 40D"}}) {
    auto miss = lookup_camera(db, make, model, "");
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().text(), std::string("Error: Unknown camera, model '") + model + "', make: '" + make + "', mode: ''");
  }
  // Here a single number selects the camera, with no make or model given. The result is a pointer,
  // so it is checked before use.
  const Camera* headerless = cameras_by_size_get(db, 6573120);
  ASSERT_NE(headerless, nullptr);
  EXPECT_EQ(headerless->raw_width, 2672u);
  EXPECT_EQ(headerless->blackareav, (std::array<std::size_t, 2>{2632, 40}));
  auto d1x = lookup_camera(db, "NIKON CORPORATION", "NIKON D1X", "");
  ASSERT_TRUE(d1x);
  EXPECT_EQ(d1x->default_scale[0], (Rational{3, 4}));
  EXPECT_EQ(d1x->best_quality_scale, (Rational{4, 3}));
  auto highres = lookup_camera(db, "OLYMPUS CORPORATION", "E-M1MarkII", "highres");
  ASSERT_TRUE(highres);
  EXPECT_EQ(highres->active_area, (Margins{0, 0, 10, 0}));
  EXPECT_EQ(highres->highres_width, 10000u);
}

TEST(CameraDatabase, BrokenTextNamesTheFault) {
  // Each text carries one fault. The expected string needs to be only part of the message, so text
  // around it may change. The integers in the D65 row are refused because matrix values must be
  // written as floats.
  const std::pair<const char*, const char*> cases[] = {
      {"[[cameras]]\nmake = 1\n", "make must be a string"},
      {"[[cameras]]\nwhitepoint = \"x\"\n", "whitepoint must be an integer"},
      {"[[cameras]]\nbogus = 1\n", "Unknown key: bogus"},
      {"[[cameras]]\n[cameras.color_matrix]\nD65 = [1, 0, 0]\n", "color matrix values must be float"},
      {"[[cameras]]\n[cameras.color_matrix]\nD66 = [1.0]\n", "Unknown illuminant name: 'D66'"},
      {"[[cameras]]\nplane_color = \"RGX\"\n", "Unknown CFA color \"X\""},
      {"[[cameras]]\nactive_area = [1, 2, 3, 4, 5]\n", "active_area"},
      {"[[cameras]\n", "Error parsing cameras.toml"},
  };
  for (auto [text, message] : cases) {
    auto db = parse_camera_database(text);
    ASSERT_FALSE(db) << text;
    EXPECT_NE(db.error().find(message), std::string::npos) << db.error();
  }
}

}  // namespace
}  // namespace ambrisa::raw

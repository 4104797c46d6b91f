/*
 * Checks how a camera profile is built from colour matrices, either read from a DNG or passed in
 * as a map from illuminant to values, and which finished profiles count as valid. The matrix
 * checks are round trips: camera_matrix_for turns a known mix into camera rows, the builder
 * inverts them, and expect_inverse_of_mix multiplies the result by the mix and looks for the
 * identity. The DNG test expects the same two mixes, so its fixture and the constants here must
 * change together. The validity test starts from one good profile and changes one field at a time.
 */
#include "ambrisa/render/camera_profile.hpp"

#include <gtest/gtest.h>

#include "ambrisa/editing/profile_registry.hpp"

namespace ambrisa::render {
namespace {

using raw::Illuminant;

// XYZ -> camera rows whose white-balanced product with sRGB -> XYZ is `mix`
// (rows summing to 1), so the profile's matrix is the inverse of `mix`.
std::vector<float> camera_matrix_for(const std::array<std::array<double, 3>, 3>& mix) {
  static constexpr double xyz_to_srgb[3][3] = {{3.2404542, -1.5371385, -0.4985314},
                                               {-0.9692660, 1.8760108, 0.0415560},
                                               {0.0556434, -0.2040259, 1.0572252}};
  std::vector<float> out;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      // Row r of the mix times column c of the XYZ to sRGB matrix. Values are pushed row by row,
      // so entries 0 to 2 are the red row, 3 to 5 green and 6 to 8 blue; the four-channel test
      // slices the result by this layout.
      for (int k = 0; k < 3; ++k) sum += mix[r][k] * xyz_to_srgb[k][c];
      out.push_back(float(sum));
    }
  }
  return out;
}

const std::array<std::array<double, 3>, 3> identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
// Each row sums to 1, for example 0.1 + 0.8 + 0.1, so scaling the rows to keep white white leaves
// the mix as it is. With other sums the profile would be the inverse of a rescaled mix and the
// checks below would fail.
const std::array<std::array<double, 3>, 3> mixing{{{0.8, 0.2, 0}, {0.1, 0.8, 0.1}, {0, 0.2, 0.8}}};

// Multiplies back instead of inverting the mix, so the test needs no inverse of its own. The
// tolerance of 2e-4 leaves room for float storage and rounded matrix constants.
void expect_inverse_of_mix(const editing::Matrix3& matrix, const std::array<std::array<double, 3>, 3>& mix) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += matrix[r][k] * mix[k][c];
      EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 2e-4) << r << "," << c;
    }
  }
}

TEST(CameraProfile, FromTheMatricesOfADng) {
  auto profile = extract_camera_profile(std::filesystem::path(AMBRISA_RENDER_FIXTURES) / "profile.dng", "cam/one",
                                        "Maker", std::nullopt);
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  EXPECT_EQ(profile->profile_id, "cam/one");
  EXPECT_EQ(profile->make, "Maker");
  EXPECT_FALSE(profile->model.has_value());
  expect_inverse_of_mix(profile->matrix, mixing);  // D65 is the primary
  EXPECT_EQ(profile->primary_temperature_kelvin, 6504.0f);
  ASSERT_TRUE(profile->alternate_matrix.has_value());
  // The identity is its own inverse, so this also shows that the two matrices of the file were not
  // swapped.
  expect_inverse_of_mix(*profile->alternate_matrix, identity);
  EXPECT_EQ(profile->alternate_temperature_kelvin, 2856.0f);
  auto none = extract_camera_profile(std::filesystem::path(AMBRISA_RENDER_FIXTURES) / "bayer.dng", "x", {}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "rapid preview failed: RAW file has no usable color matrix");
}

TEST(CameraProfile, PrimaryAndAlternateChoice) {
  auto id = camera_matrix_for(identity);
  auto mix = camera_matrix_for(mixing);
  // Lowest code first without D65; the next 9-value matrix is the alternate.
  auto a_and_d50 = camera_profile_from_matrices({{Illuminant::A, id}, {Illuminant::D50, mix}}, "p", {}, {});
  ASSERT_TRUE(a_and_d50.has_value());
  // With no D65 entry, A at 2856 K becomes the primary and D50 at 5003 K the alternate.
  EXPECT_EQ(a_and_d50->primary_temperature_kelvin, 2856.0f);
  EXPECT_EQ(a_and_d50->alternate_temperature_kelvin, 5003.0f);
  auto only_d65 = camera_profile_from_matrices({{Illuminant::D65, mix}}, "p", {}, {});
  ASSERT_TRUE(only_d65.has_value());
  EXPECT_FALSE(only_d65->alternate_matrix.has_value());
  EXPECT_FALSE(only_d65->alternate_temperature_kelvin.has_value());
  auto daylight = camera_profile_from_matrices({{Illuminant::Daylight, mix}}, "p", {}, {});
  ASSERT_TRUE(daylight.has_value());
  // Daylight can be the primary but has no temperature to report, so the field stays empty.
  EXPECT_FALSE(daylight->primary_temperature_kelvin.has_value());
  // Four channels: the greens averaged for the matrix, the least-squares map kept.
  std::vector<float> four(mix.begin(), mix.begin() + 3);
  // The rows go in as red, green, blue, green. Both greens are copies of one row, so averaging
  // them gives back the three-row mix, and the 3x3 result must equal the one for nine values.
  four.insert(four.end(), mix.begin() + 3, mix.begin() + 6);
  four.insert(four.end(), mix.begin() + 6, mix.end());
  four.insert(four.end(), mix.begin() + 3, mix.begin() + 6);
  auto reduced = camera_profile_from_matrices({{Illuminant::D65, four}, {Illuminant::A, four}}, "p", {}, {});
  ASSERT_TRUE(reduced.has_value());
  EXPECT_TRUE(reduced->reduced_from_four_channel);
  ASSERT_TRUE(reduced->four_channel_matrix.has_value());
  expect_inverse_of_mix(reduced->matrix, mixing);
  EXPECT_FALSE(reduced->alternate_matrix.has_value()) << "a 12-value matrix is never the alternate";
  // Rows the four-channel map sends white to white: each row sums to 1.
  for (const auto& row : *reduced->four_channel_matrix) EXPECT_NEAR(row[0] + row[1] + row[2] + row[3], 1.0f, 1e-4f);
}

TEST(CameraProfile, Refusals) {
  EXPECT_EQ(camera_profile_from_matrices({}, "p", {}, {}).error().message(),
            "rapid preview failed: RAW file has no usable color matrix");
  // Four values are neither the 9 of a 3x3 matrix nor the 12 of a four-channel one.
  EXPECT_EQ(camera_profile_from_matrices({{Illuminant::D65, {1, 2, 3, 4}}}, "p", {}, {}).error().message(),
            "rapid preview failed: RAW color matrix is not a supported 3x3 or 4-channel profile");
  std::vector<float> zero_row = camera_matrix_for(mixing);
  // A red row of zeros sums to 0, so it cannot be scaled to white, and the matrix has no inverse.
  zero_row[0] = zero_row[1] = zero_row[2] = 0;
  EXPECT_EQ(camera_profile_from_matrices({{Illuminant::D65, zero_row}}, "p", {}, {}).error().message(),
            "rapid preview failed: RAW color matrix is singular or out of bounds");
}

TEST(CameraProfile, Validity) {
  editing::ZevirCameraProfile profile;
  profile.profile_id = "p";
  profile.matrix = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  EXPECT_TRUE(editing::is_valid_camera_profile(profile));
  // Applies one change to a copy, so the base profile stays valid and a refusal comes from that
  // change alone.
  auto changed = [&](auto change) {
    auto copy = profile;
    change(copy);
    return editing::is_valid_camera_profile(copy);
  };
  EXPECT_FALSE(changed([](auto& p) { p.matrix = {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}}; }));
  EXPECT_FALSE(changed([](auto& p) { p.matrix[0][0] = 8.5f; }));
  EXPECT_FALSE(changed([](auto& p) { p.profile_id = "\u00a0\u2003"; }));  // Unicode white space only
  EXPECT_FALSE(changed([](auto& p) { p.strength = 1.2f; }));
  EXPECT_FALSE(changed([](auto& p) { p.strength = -0.1f; }));
  // The end of the bias range belongs to it: -8 passes, while 8.01 is refused.
  EXPECT_TRUE(changed([](auto& p) { p.exposure_bias = -8; }));
  EXPECT_FALSE(changed([](auto& p) { p.exposure_bias = 8.01f; }));
  // The alternate matrix may be absent, but once present it is checked too: all zeros cannot be
  // inverted.
  EXPECT_FALSE(changed([](auto& p) { p.alternate_matrix = editing::Matrix3{}; }));
  EXPECT_FALSE(changed([](auto& p) { p.four_channel_matrix = editing::Matrix3x4{{{33, 0, 0, 0}}}; }));
  // The primary temperature takes no part in validity, so even a negative one passes.
  EXPECT_TRUE(changed([](auto& p) { p.primary_temperature_kelvin = -5; }));
  EXPECT_FALSE(changed([](auto& p) { p.profile_id = "  "; }));
}

}  // namespace
}  // namespace ambrisa::render

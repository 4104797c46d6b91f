/*
 * Checks how JSON becomes adjustment, lens profile and profile selection records, which is a
 * matter of names, types and presence and not of value ranges. For the first two, a good text is
 * read and its fields compared, and then a table of bad texts is matched against the exact error
 * messages. Unknown names are skipped, so a misspelt optional member goes unnoticed, while a
 * misspelt required one is reported as missing. The selection request differs in taking a parsed
 * JSON value instead of text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ambrisa/editing/profile_selection.hpp"
#include "ambrisa/editing/record_readers.hpp"

namespace ambrisa::editing {
namespace {

TEST(AdjustmentRecord, DefaultsUnknownNamesAndRefusals) {
  // An empty object is a complete adjustment: members that are not named keep their defaults, and
  // several of those are not zero.
  const auto empty = read_zevir_adjustment_map("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->temperature_kelvin, 5600.0f);
  for (float v : {empty->vignette_midpoint, empty->vignette_feather, empty->lens_vignette_midpoint,
                  empty->luminance_noise_detail, empty->color_noise_detail, empty->color_noise_smoothness}) {
    EXPECT_EQ(v, 50.0f);
  }
  EXPECT_EQ(empty->vignette_style, 1u);
  EXPECT_EQ(empty->grain_size, 1.0f);
  EXPECT_EQ(empty->grain_roughness, 0.5f);
  EXPECT_EQ(empty->grain_highlight_protection, 0.25f);
  EXPECT_EQ(empty->grain_seed, 2654435769u);
  EXPECT_EQ(empty->color_transfer_source_std, (Float3{0.2f, 0.1f, 0.1f}));
  EXPECT_EQ(empty->color_transfer_target_std, (Float3{0.2f, 0.1f, 0.1f}));
  EXPECT_EQ(empty->exposure_ev, 0.0f);
  EXPECT_EQ(empty->color_transfer_target_mean, (Float3{0, 0, 0}));

  // The seed and style are set beside a wrongly capitalised name, so that skipping the unknown
  // member is seen not to disturb the ones after it.
  const auto some = read_zevir_adjustment_map(R"({"exposureEv":0.5,"Contrast":7,"grainSeed":12,"vignetteStyle":7})");
  ASSERT_TRUE(some.has_value());
  ZevirAdjustment expected;
  expected.exposure_ev = 0.5f;
  expected.grain_seed = 12;
  expected.vignette_style = 7;
  EXPECT_EQ(some->exposure_ev, 0.5f);
  EXPECT_EQ(some->contrast, 0.0f);  // "Contrast" is not a member and is skipped
  EXPECT_EQ(some->grain_seed, 12u);
  EXPECT_EQ(some->vignette_style, 7u);  // ranges are not checked here
  // 1e300 is far above the largest float, about 3.4e38, and becomes infinity instead of an error.
  // Callers that need finite values have to check for them.
  EXPECT_TRUE(std::isinf(read_zevir_adjustment_map(R"({"exposureEv":1e300})")->exposure_ev));
  // A negative size also passes, since the reader checks the type and not the meaning.
  EXPECT_EQ(read_zevir_adjustment_map(R"({"grainSize":-3})")->grain_size, -3.0f);

  // A whole number written as 12.0 is still refused for an integer member. Arrays fail in two
  // ways: two elements give a length error, while with four the first three are taken and the
  // fourth is reported as trailing characters. Null does not stand for a default here.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"grainSeed":12.0})", "invalid type: floating point `12.0`, expected u32"},
      {R"({"grainSeed":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"colorTransferSourceMean":[1,2]})", "invalid length 2, expected an array of length 3"},
      {R"({"colorTransferSourceMean":[1,2,3,4]})", "trailing characters"},
      {R"({"colorTransferSourceMean":1})", "invalid type: integer `1`, expected an array of length 3"},
      {R"({"tint":"warm"})", "invalid type: string \"warm\", expected f32"},
      {R"({"contrast":null})", "invalid type: null, expected f32"},
      {R"({"exposureEv":1,"exposureEv":2})", "duplicate field `exposureEv`"},
  };
  for (const auto& [text, message] : bad) {
    auto read = read_zevir_adjustment_map(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
}

TEST(LensProfileRecord, RequiredMembersOptionalOnesAndCoefficients) {
  // The capitalised name is skipped as unknown, and a null for the optional make counts as absent.
  const auto minimal = read_lens_profile(R"({"profileId":"p","distortion":-0.5,"chromaticAberration":0,"vignette":1,
                                             "Make":"skipped","make":null})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
  EXPECT_EQ(minimal->profile_id, "p");
  EXPECT_EQ(minimal->distortion, -0.5f);
  EXPECT_FALSE(minimal->make || minimal->model || minimal->focal_length_mm || minimal->vignette_midpoint ||
               minimal->coefficients || minimal->lensfun);

  const auto with_coefficients = read_lens_profile(
      R"({"profileId":"p","distortion":0,"chromaticAberration":0,"vignette":0,"focalLengthMm":0,"coefficients":{}})");
  ASSERT_TRUE(with_coefficients.has_value());
  // A focal length of 0 is a value that was given and stays distinct from an absent one.
  EXPECT_EQ(with_coefficients->focal_length_mm, 0.0f);
  // An empty object for the coefficients gives a record with default values, not an unset option.
  EXPECT_EQ(with_coefficients->coefficients, ZevirLensDistortionCoefficients{});
  // In the array form the elements are taken in order. The missing second and third fall back to
  // zeros.
  const auto radial_only = read_lens_distortion_coefficients("[[1,2,3]]");
  ASSERT_TRUE(radial_only.has_value());
  EXPECT_EQ(*radial_only, (ZevirLensDistortionCoefficients{{1, 2, 3}, {0, 0}, {0, 0}}));

  // The second text lacks both distortion and vignette, and the error names distortion. A null in
  // a required member is a type error and not a missing field. The duplicate id is reported
  // although required members are missing as well. An array that is too short is reported by its
  // length.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"profileId":"p","distortion":0,"chromaticAberration":0})", "missing field `vignette`"},
      {R"({"profileId":"p","chromaticAberration":0})", "missing field `distortion`"},
      {R"({"profileId":"p","distortion":null,"chromaticAberration":0,"vignette":0})",
       "invalid type: null, expected f32"},
      {R"({"profileId":"p","profileId":"q"})", "duplicate field `profileId`"},
      {R"(["p","Make","Model",50])", "invalid length 4, expected struct ZevirLensProfile with 10 elements"},
      {R"({"profileId":"p","distortion":0,"chromaticAberration":0,"vignette":0,"coefficients":{"radial":[1,2]}})",
       "invalid length 2, expected an array of length 3"},
      {R"({"profileId":"p","distortion":0,"chromaticAberration":0,"vignette":0,"coefficients":{"tangential":[1,2,3]}})",
       "trailing characters"},
  };
  for (const auto& [text, message] : bad) {
    auto read = read_lens_profile(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
  // The array form takes at most three elements, and a bare number is neither of the accepted
  // forms.
  EXPECT_FALSE(read_lens_distortion_coefficients("[[0,0,0],[0,0],[0,0],1]").has_value());
  EXPECT_FALSE(read_lens_distortion_coefficients("7").has_value());
}

TEST(ProfileSelectionRequest, MembersAreRecognisedByExactName) {
  EXPECT_EQ(read_profile_selection_key("assetId"), ProfileSelectionKey::asset_id);
  EXPECT_EQ(read_profile_selection_key("registryPath"), ProfileSelectionKey::registry_path);
  EXPECT_EQ(read_profile_selection_key("cameraProfileId"), ProfileSelectionKey::camera_profile_id);
  EXPECT_EQ(read_profile_selection_key("lensProfileId"), ProfileSelectionKey::lens_profile_id);
  // One letter in the wrong case is enough to make the key unknown.
  EXPECT_EQ(read_profile_selection_key("assetID"), ProfileSelectionKey::other);

  // A null lens id and a camera id that is not there both end up unset, and the extra member is
  // skipped.
  const auto read = read_profile_selection_request(
      nlohmann::json::parse(R"({"assetId":"a","registryPath":"/r.json","lensProfileId":null,"extra":1})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->asset_id, "a");
  EXPECT_EQ(read->registry_path, "/r.json");
  EXPECT_FALSE(read->camera_profile_id || read->lens_profile_id);
  const auto misspelt =
      read_profile_selection_request(nlohmann::json::parse(R"({"assetID":"a","registryPath":"/r.json"})"));
  ASSERT_FALSE(misspelt.has_value());
  // The misspelt member was skipped, so the error names the required member that was not found.
  EXPECT_EQ(misspelt.error().message, "missing field `assetId`");
}

}  // namespace
}  // namespace ambrisa::editing

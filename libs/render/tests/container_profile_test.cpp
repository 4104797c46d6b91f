/*
 * Checks the cache of camera profiles derived from RAW containers and the rules for deriving them.
 * A lookup goes by blob key first, and a hit returns the stored profile without opening the file;
 * a miss reads the file and stores the profile on success. Two entry points share the cache type:
 * one reports a file without a usable matrix as an error, the other as an empty result. The last
 * tests cover the strict choice of the D65 matrix and the eviction order.
 */
#include "ambrisa/render/container_profile.hpp"

#include <gtest/gtest.h>

#include "ambrisa/render/camera_profile.hpp"

namespace ambrisa::render {
namespace {

const std::filesystem::path fixtures{AMBRISA_RENDER_FIXTURES};

// A 64-character key made by padding the number with zeros on the left. Different numbers give
// different keys, and the key need not match the file's content.
std::string blob(int n) {
  std::string text = std::to_string(n);
  return std::string(64 - text.size(), '0') + text;
}

TEST(ContainerProfile, DerivedOnceThenServedFromTheCache) {
  ContainerProfileCache cache;
  auto profile = raw_container_camera_profile(cache, blob(1), fixtures / "profile.dng", nullptr);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->profile_id, "camera/raw-container-matrix");
  EXPECT_FALSE(profile->make.has_value());
  EXPECT_EQ(profile->primary_temperature_kelvin, 6504.0f);
  ASSERT_TRUE(profile->alternate_matrix.has_value());  // from the file's illuminant A matrix
  EXPECT_EQ(profile->alternate_temperature_kelvin, 2856.0f);
  EXPECT_EQ(profile->strength, 1.0f);
  EXPECT_EQ(cache.size(), 1u);
  // A hit reads no file: the path no longer matters.
  auto again = raw_container_camera_profile(cache, blob(1), fixtures / "missing.dng", nullptr);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->matrix, profile->matrix);
  EXPECT_EQ(again->alternate_matrix, profile->alternate_matrix);
}

TEST(ContainerProfile, FailuresAreNotCached) {
  ContainerProfileCache cache;
  auto none = raw_container_camera_profile(cache, blob(2), fixtures / "bayer.dng", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "rapid preview failed: RAW file has no usable color matrix");
  // A failed lookup leaves no entry, so a later call with the same key tries the file again.
  EXPECT_EQ(cache.size(), 0u);
  CancelToken token;
  token.cancel();
  // This file yields a profile in the test above, so the error here comes from the token alone.
  auto cancelled = raw_container_camera_profile(cache, blob(3), fixtures / "profile.dng", &token);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, RapidErrorKind::Cancelled);
  EXPECT_EQ(cache.size(), 0u);
}

// For RAW denoise: a file without a D65 matrix has no profile to derive,
// which is not a failure; cancellation still is.
TEST(ContainerProfile, DerivedForRawDenoiseOrNone) {
  ContainerProfileCache cache;
  auto carried = derive_raw_camera_profile(cache, blob(1), fixtures / "profile.dng", nullptr);
  ASSERT_TRUE(carried) << carried.error().message();
  // The result has two layers: the outer one says whether the derivation failed, the inner one
  // whether the file has a profile.
  ASSERT_TRUE(carried->has_value());
  EXPECT_EQ((*carried)->profile_id, "camera/raw-container-matrix");
  auto none = derive_raw_camera_profile(cache, blob(2), fixtures / "bayer.dng", nullptr);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  // A file that cannot be read is an error, unlike a readable file that has no matrix.
  auto unreadable = derive_raw_camera_profile(cache, blob(3), fixtures / "missing.dng", nullptr);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, RapidErrorKind::Preview);
  CancelToken token;
  token.cancel();
  // The same key was derived earlier with this cache, and a cancelled token is still reported as a
  // cancellation.
  auto cancelled = derive_raw_camera_profile(cache, blob(1), fixtures / "profile.dng", &token);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, RapidErrorKind::Cancelled);
}

TEST(ContainerProfile, OnlyTheD65MatrixServesAsTheMainOne) {
  // This is the XYZ to sRGB matrix, which can be inverted, so the refusal below comes from the
  // illuminant and not from the values.
  const std::vector<float> identity_like{3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f,
                                         0.0415560f, 0.0556434f,  -0.2040259f, 1.0572252f};
  const std::map<raw::Illuminant, std::vector<float>> only_a{{raw::Illuminant::A, identity_like}};
  auto refused = camera_profile_with_primary(only_a, raw::Illuminant::D65, "p", {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "rapid preview failed: RAW file has no usable color matrix");
  // The extract command's choice still falls back to the lowest code.
  EXPECT_TRUE(camera_profile_from_matrices(only_a, "p", {}, {}));
}

TEST(ContainerProfile, TheLeastRecentlyUsedIsEvicted) {
  ContainerProfileCache cache;
  editing::ZevirCameraProfile profile;
  // Fills the cache to its limit of 128 entries, with key 0 the oldest. The profile's content
  // plays no part here.
  for (int i = 0; i < 128; ++i) cache.insert(blob(i), profile);
  ASSERT_TRUE(cache.find(blob(0)));  // now the most recently used
  // The 129th entry pushes one out. The lookup above renewed key 0, so key 1 is now the oldest and
  // has to go.
  cache.insert(blob(128), profile);
  EXPECT_EQ(cache.size(), 128u);
  EXPECT_TRUE(cache.find(blob(0)));
  EXPECT_FALSE(cache.find(blob(1)));
  EXPECT_TRUE(cache.find(blob(128)));
}

}  // namespace
}  // namespace ambrisa::render

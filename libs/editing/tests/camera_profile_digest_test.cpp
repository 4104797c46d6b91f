/*
 * Pins the digest of a camera profile and a temperature to fixed SHA-256 values, so a change to
 * either the serialized text or the temperature bytes fails here. Most cases start from one small
 * identity-matrix profile. The written text is checked before its digest, which separates a change
 * in serialization from a change in hashing.
 */
#include "ambrisa/editing/camera_profile_digest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ambrisa/editing/write.hpp"

namespace ambrisa::editing {
namespace {

// Writes the high half of each byte first, so 0x0f becomes "0f" and the 32 bytes always give 64
// characters.
std::string hex_of(const std::array<std::uint8_t, 32>& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : key) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

ZevirCameraProfile identity_profile() {
  ZevirCameraProfile profile;
  profile.profile_id = "cam";
  profile.matrix = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  return profile;
}

}  // namespace

// Digests worked out by hand (SHA-256 of the bytes named) pin the byte form:
// the compact text, then the temperature's four little-endian bytes.
TEST(CameraProfileDigest, IsTheShaOfTheCompactTextThenTheLittleEndianTemperature) {
  EXPECT_EQ(hex_of(camera_profile_digest(std::nullopt, 0.0f)),
            "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119");
  // Without a profile only the temperature is hashed: 5000.0f is 0x459C4000, so the bytes are 00
  // 40 9c 45.
  EXPECT_EQ(hex_of(camera_profile_digest(std::nullopt, 5000.0f)),
            "8894c65262f29d789d8a8edd57197d3909daba8a60e794fcfc1acc0672cf722b");

  const auto text = write_camera_profile(identity_profile());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"profileId":"cam","make":null,"model":null,"matrix":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]],)"
            R"("exposureBias":0.0,"strength":1.0,"reducedFromFourChannel":false,"fourChannelMatrix":null,)"
            R"("alternateMatrix":null,"primaryTemperatureKelvin":null,"alternateTemperatureKelvin":null})");
  EXPECT_EQ(hex_of(camera_profile_digest(identity_profile(), 5000.0f)), "360888ab8a8bb825958cf4d2cb4017f2ed7171b758cf756c31279ff4b5dad9d8");
  // Each input must matter alone: first only the temperature differs, then only the presence of a
  // profile.
  EXPECT_NE(camera_profile_digest(identity_profile(), 5000.0f), camera_profile_digest(identity_profile(), 5001.0f));
  EXPECT_NE(camera_profile_digest(identity_profile(), 0.0f), camera_profile_digest(std::nullopt, 0.0f));
}

// A profile whose text cannot be written still gives a key: the temperature's alone.
TEST(CameraProfileDigest, AnUnwritableProfileFallsBackToTheTemperatureAlone) {
  auto profile = identity_profile();
  // NaN makes the writer fail, which the assertion confirms before the fallback is compared.
  profile.strength = std::nanf("");
  ASSERT_FALSE(write_camera_profile(profile));
  EXPECT_EQ(camera_profile_digest(profile, 6500.0f), camera_profile_digest(std::nullopt, 6500.0f));
}

}  // namespace ambrisa::editing

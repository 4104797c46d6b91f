/*
 * Hashes an optional camera profile and a temperature into one 32-byte SHA-256 key. The profile's
 * compact text goes in first and the four bytes of the temperature last.
 */
#include "ambrisa/editing/camera_profile_digest.hpp"

#include <bit>
#include <cstring>
#include <string>

#include "ambrisa/editing/write.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::editing {

std::array<std::uint8_t, 32> camera_profile_digest(const std::optional<ZevirCameraProfile>& profile,
                                                   float temperature_kelvin) {
  platform::Sha256 digest;
  if (profile) {
    if (auto text = write_camera_profile(*profile)) digest.update(*text);
  }
  // The exact bits are hashed in a fixed byte order, so the key does not depend on the machine:
  // 1.0 is 0x3F800000 and goes in as 00 00 80 3F.
  const auto bits = std::bit_cast<std::uint32_t>(temperature_kelvin);
  const unsigned char little_endian[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                          static_cast<unsigned char>(bits >> 16),
                                          static_cast<unsigned char>(bits >> 24)};
  digest.update(little_endian, sizeof little_endian);
  const std::string raw = digest.bytes();
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), raw.data(), key.size());
  return key;
}

}  // namespace ambrisa::editing

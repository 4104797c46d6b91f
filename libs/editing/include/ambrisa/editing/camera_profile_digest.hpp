#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "ambrisa/editing/lens_records.hpp"

namespace ambrisa::editing {

// The in-memory identity of a camera profile at one scene temperature: the
// SHA-256 of the profile's compact JSON followed by the temperature's four
// IEEE-754 bytes, little-endian. Without a profile, or when its text cannot
// be written, the digest covers the temperature alone, so this never fails.
std::array<std::uint8_t, 32> camera_profile_digest(const std::optional<ZevirCameraProfile>& profile,
                                                   float temperature_kelvin);

}  // namespace ambrisa::editing

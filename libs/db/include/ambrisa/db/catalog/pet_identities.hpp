#pragma once

// Pet identity reclustering: for one space and pet identity profile, groups
// every stored detection with an identity embedding into one animal each and
// rewrites the profile's pets and model memberships from those groups, keeping
// names, hidden flags, manual memberships and the user's corrections.
// Blocking: run it off the event loop.
#include <cstdint>
#include <expected>
#include <string>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

inline constexpr float kPetClusterMaxDistance = 0.55F;
inline constexpr std::int32_t kPetNeighbours = 64;

// The number of clusters written, or the reason nothing was written.
std::expected<std::uint32_t, std::string> recluster_pets(const ambrisa::db::Pool& pool,
                                                         const ambrisa::platform::Uuid& space_id,
                                                         const ambrisa::platform::Uuid& identity_profile_id);

}  // namespace ambrisa::db::catalog

#pragma once

// The pets of a space as the pets view lists them, and the user's name and
// hidden flag of one pet.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct PetSummary {
  platform::Uuid pet_id;
  std::string species;
  std::optional<std::string> display_name;
  bool hidden = false;
  bool active = false;
  std::optional<platform::Uuid> representative_asset_id;
  std::int64_t zevir_count = 0;  // assets with an active membership
};

// Active pets, hidden ones only when asked for; named pets first by name
// (case-insensitive), then the unnamed, newest change first.
std::expected<std::vector<PetSummary>, DbError> list_pets(const Pool& pool, const platform::Uuid& space_id,
                                                          bool include_hidden);

// Writes both the name (none clears it) and the hidden flag of an active pet
// of the space; false when there is no such pet.
std::expected<bool, DbError> update_pet(const Pool& pool, const platform::Uuid& space_id, const platform::Uuid& pet_id,
                                        const std::optional<std::string>& display_name, bool hidden);

}  // namespace ambrisa::db::catalog

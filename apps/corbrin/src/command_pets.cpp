/*
 * Validates a pet's new name and hidden flag, then writes both with a single UPDATE on a pooled
 * connection. The reply tells whether exactly one row changed.
 */
#include "command_pets.hpp"

#include <algorithm>

#include "command_album_query.hpp"
#include "command_args.hpp"

namespace corbrin {
namespace {

constexpr std::size_t kMaxPetName = 200;

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx: "é" is two
// bytes but counts as 1.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

}  // namespace

// Both the name and the hidden flag are written: an absent name clears it, an absent flag shows the pet.
CommandResult update_pet_command(const CommandCall& call) {
  auto pet_id = required_uuid_input(call.input, "petId");
  if (!pet_id) return std::unexpected(std::move(pet_id.error()));
  auto display_name = optional_string_input(call.input, "displayName");
  if (!display_name) return std::unexpected(std::move(display_name.error()));
  auto hidden = optional_bool_input(call.input, "hidden");
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  std::optional<std::string> name;
  if (*display_name) {
    std::string stripped = trim_white_space(**display_name);
    // A given name may not be blank. Length is measured before trimming, so 199 letters and two
    // spaces make 201 and are refused.
    if (stripped.empty() || scalar_count(**display_name) > kMaxPetName) {
      return std::unexpected(catalog_failure(ambrisa::db::DbError(ambrisa::db::DbErrorCode::InvalidPetProjection)));
    }
    name = std::move(stripped);
  }
  auto pool = command_pool(call.state);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto conn = (*pool)->acquire();
  if (!conn) return std::unexpected(catalog_failure(conn.error()));
  auto changed = (*conn)->execute(
      "UPDATE pets SET display_name = $3, hidden = $4, updated_at = now() WHERE space_id = $1 AND pet_id = $2 AND "
      "active = true",
      {call.state.space, *pet_id, name, hidden->value_or(false)});
  if (!changed) return std::unexpected(catalog_failure(changed.error()));
  // False means no active pet with this id exists in the space, which is not treated as an error.
  return nlohmann::json(*changed == 1);
}

}  // namespace corbrin

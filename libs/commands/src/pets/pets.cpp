// The pets family: listing, naming and hiding, detections, asset pages and corrections.
#include "pets/pets.hpp"

#include <algorithm>

#include "ambrisa/db/catalog/albums.hpp"
#include "ambrisa/db/catalog/pet_listing.hpp"
#include "common/families.hpp"

namespace ambrisa::commands {
namespace {

// Lists the pets and changes a pet's name and hidden flag, and registers the whole family,
// including the handlers for detections, asset pages and corrections declared in the header. An
// update checks the name completely before it takes the pool, so a bad name never reaches the
// database. The limit below counts Unicode code points, not bytes.
constexpr std::size_t kMaxPetName = 200;

// Counts the bytes that are not UTF-8 continuation bytes, those of the form 10xxxxxx. For "é", the
// bytes C3 A9, C3 counts and A9 does not, which gives 1. The cast keeps the mask independent of
// whether char is signed.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

}  // namespace

// Active pets, hidden ones only when asked for; named pets first by name, then the unnamed, newest change first.
CommandResult pets_command(const CommandCall& call) {
  auto include_hidden = optional_bool_input(call.input, "includeHidden");
  if (!include_hidden) return std::unexpected(std::move(include_hidden.error()));
  auto pool = command_pool(call.context);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto pets = list_pets(**pool, call.context.space, include_hidden->value_or(false));
  if (!pets) return std::unexpected(catalog_failure(pets.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const PetSummary& pet : *pets) {
    // A missing name or cover is written as null, so the keys are the same for each pet and
    // clients need not test for their presence.
    out.push_back({{"petId", pet.pet_id.to_string()},
                   {"species", pet.species},
                   {"displayName", pet.display_name ? nlohmann::json(*pet.display_name) : nlohmann::json(nullptr)},
                   {"hidden", pet.hidden},
                   {"active", pet.active},
                   {"coverAssetId", pet.representative_asset_id ? nlohmann::json(pet.representative_asset_id->to_string())
                                                                : nlohmann::json(nullptr)},
                   {"zevirCount", pet.zevir_count}});
  }
  return out;
}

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
    // A name that is sent must keep something after trimming, so blank text is refused and does
    // not clear the name. The length is taken from the text as sent: 199 letters with two spaces
    // around them count 201 and are refused. Both cases give the same error.
    if (stripped.empty() || scalar_count(**display_name) > kMaxPetName) {
      return std::unexpected(catalog_failure(ambrisa::db::DbError(ambrisa::db::DbErrorCode::InvalidPetProjection)));
    }
    // The trimmed form is what gets stored.
    name = std::move(stripped);
  }
  auto pool = command_pool(call.context);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto changed = update_pet(**pool, call.context.space, *pet_id, name, hidden->value_or(false));
  if (!changed) return std::unexpected(catalog_failure(changed.error()));
  return nlohmann::json(*changed);
}

namespace {

// These strings are the names callers use, and each must stay paired with its own handler: the
// handlers share one signature, so a mix-up would compile.
constexpr Operation kPetsOperations[] = {
    {"pets", kEveryProgram, pets_command},
    {"update_pet", kEveryProgram, update_pet_command},
    {"pet_detections", kEveryProgram, pet_detections_command},
    {"pet_assets", kEveryProgram, pet_assets_command},
    {"remove_pet_asset", kEveryProgram, remove_pet_asset_command},
    {"merge_pets", kEveryProgram, merge_pets_command},
};

}  // namespace

Family pets_family() { return {"pets", kPetsOperations}; }

}  // namespace ambrisa::commands

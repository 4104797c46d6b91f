#include "pets/pets.hpp"
#include "common/families.hpp"

#include <algorithm>

#include "ambrisa/db/catalog/albums.hpp"
#include "ambrisa/commands/args.hpp"

namespace ambrisa::commands {
namespace {

constexpr std::size_t kMaxPetName = 200;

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
  auto conn = (*pool)->acquire();
  if (!conn) return std::unexpected(catalog_failure(conn.error()));
  auto rows = (*conn)->query(
      "SELECT pet.pet_id, pet.species, pet.display_name, pet.hidden, pet.active, pet.representative_asset_id, "
      "count(membership.asset_id) FILTER (WHERE membership.state = 'active') AS zevir_count FROM pets pet LEFT JOIN "
      "pet_detection_memberships membership ON membership.pet_id = pet.pet_id WHERE pet.space_id = $1 AND pet.active "
      "= true AND ($2 OR pet.hidden = false) GROUP BY pet.pet_id ORDER BY (pet.display_name IS NULL), "
      "lower(pet.display_name), pet.updated_at DESC",
      {call.context.space, include_hidden->value_or(false)});
  if (!rows) return std::unexpected(catalog_failure(rows.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : *rows) {
    auto id = row.get<ambrisa::platform::Uuid>("pet_id");
    auto species = row.get<std::string>("species");
    auto name = row.get<std::optional<std::string>>("display_name");
    auto hidden = row.get<bool>("hidden");
    auto active = row.get<bool>("active");
    auto cover = row.get<std::optional<ambrisa::platform::Uuid>>("representative_asset_id");
    auto count = row.get<std::int64_t>("zevir_count");
    for (const ambrisa::db::DbError* error :
         {id ? nullptr : &id.error(), species ? nullptr : &species.error(), name ? nullptr : &name.error(),
          hidden ? nullptr : &hidden.error(), active ? nullptr : &active.error(), cover ? nullptr : &cover.error(),
          count ? nullptr : &count.error()}) {
      if (error != nullptr) return std::unexpected(catalog_failure(*error));
    }
    out.push_back({{"petId", id->to_string()},
                   {"species", *species},
                   {"displayName", *name ? nlohmann::json(**name) : nlohmann::json(nullptr)},
                   {"hidden", *hidden},
                   {"active", *active},
                   {"coverAssetId", *cover ? nlohmann::json((*cover)->to_string()) : nlohmann::json(nullptr)},
                   {"zevirCount", *count}});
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
    if (stripped.empty() || scalar_count(**display_name) > kMaxPetName) {
      return std::unexpected(catalog_failure(ambrisa::db::DbError(ambrisa::db::DbErrorCode::InvalidPetProjection)));
    }
    name = std::move(stripped);
  }
  auto pool = command_pool(call.context);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto conn = (*pool)->acquire();
  if (!conn) return std::unexpected(catalog_failure(conn.error()));
  auto changed = (*conn)->execute(
      "UPDATE pets SET display_name = $3, hidden = $4, updated_at = now() WHERE space_id = $1 AND pet_id = $2 AND "
      "active = true",
      {call.context.space, *pet_id, name, hidden->value_or(false)});
  if (!changed) return std::unexpected(catalog_failure(changed.error()));
  return nlohmann::json(*changed == 1);
}

namespace {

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

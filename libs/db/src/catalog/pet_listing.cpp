/*
 * Lists the active pets of one space and edits a pet's name and hidden flag. Both functions borrow
 * a connection from the pool, run one statement and hand a database error back to the caller. Both
 * statements filter on the space id and on active = true, so a pet that merge_pets has retired can
 * be neither listed nor edited here.
 */
#include "ambrisa/db/catalog/pet_listing.hpp"

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {

using platform::Uuid;

// The LEFT JOIN keeps pets that have no membership, and the filtered count gives them 0. Unnamed
// pets come last, because false sorts before true. include_hidden lifts the hidden filter but not
// the active one.
std::expected<std::vector<PetSummary>, DbError> list_pets(const Pool& pool, const Uuid& space_id,
                                                          bool include_hidden) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(
      "SELECT pet.pet_id, pet.species, pet.display_name, pet.hidden, pet.active, pet.representative_asset_id, "
      "count(membership.asset_id) FILTER (WHERE membership.state = 'active') AS zevir_count FROM pets pet LEFT JOIN "
      "pet_detection_memberships membership ON membership.pet_id = pet.pet_id WHERE pet.space_id = $1 AND pet.active "
      "= true AND ($2 OR pet.hidden = false) GROUP BY pet.pet_id ORDER BY (pet.display_name IS NULL), "
      "lower(pet.display_name), pet.updated_at DESC",
      {space_id, include_hidden});
  if (!rows) return std::unexpected(rows.error());
  std::vector<PetSummary> pets;
  pets.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.get<Uuid>("pet_id");
    auto species = row.get<std::string>("species");
    auto name = row.get<std::optional<std::string>>("display_name");
    auto hidden = row.get<bool>("hidden");
    auto active = row.get<bool>("active");
    auto cover = row.get<std::optional<Uuid>>("representative_asset_id");
    auto count = row.get<std::int64_t>("zevir_count");
    for (const DbError* error :
         {id ? nullptr : &id.error(), species ? nullptr : &species.error(), name ? nullptr : &name.error(),
          hidden ? nullptr : &hidden.error(), active ? nullptr : &active.error(), cover ? nullptr : &cover.error(),
          count ? nullptr : &count.error()}) {
      // The values are dereferenced and moved out below without another check, so one unreadable
      // column has to end the whole call here.
      if (error != nullptr) return std::unexpected(*error);
    }
    pets.push_back(PetSummary{*id, std::move(*species), std::move(*name), *hidden, *active, *cover, *count});
  }
  return pets;
}

// Both fields are overwritten on each call, so a caller changing one must pass the current value
// of the other.
std::expected<bool, DbError> update_pet(const Pool& pool, const Uuid& space_id, const Uuid& pet_id,
                                        const std::optional<std::string>& display_name, bool hidden) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute(
      "UPDATE pets SET display_name = $3, hidden = $4, updated_at = now() WHERE space_id = $1 AND pet_id = $2 AND "
      "active = true",
      {space_id, pet_id, display_name, hidden});
  if (!changed) return std::unexpected(changed.error());
  // No matching row gives false, not an error: the id is unknown, belongs to another space or is
  // inactive.
  return *changed == 1;
}

}  // namespace ambrisa::db::catalog

#pragma once

// Bringing the catalog's place evidence up to date with a loaded places
// dataset and counting the visible assets per place.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/place_evidence.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/places_index.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::library {

// A place with its number of assets, and the dataset it comes from.
struct PlaceGroup : db::catalog::PlaceGroupCount {
  std::string dataset_sha256;
};

// Gives every visible asset with coordinates that has no evidence of its
// present original in this dataset the nearest place (pages of 1000 by
// identifier), then returns the place groups of the dataset. A place without
// a first-level area cannot be stored as evidence (the catalog requires one):
// its assets are left without a place rather than failing the whole call.
std::expected<std::vector<PlaceGroup>, db::DbError> assign_asset_places(const db::Pool& pool,
                                                                       const platform::Uuid& space_id,
                                                                       const PlaceIndex& index);

}  // namespace ambrisa::library

#pragma once

// The pets of a space as the user sees and corrects them: the detections of
// one asset, the pages of a pet's assets, and the user's two corrections
// (this asset does not show this pet; these two pets are one animal). Every
// statement is bound to the space it is given.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"

namespace ambrisa::db::catalog {

// One detected cat or dog of an asset; bounds normalised to 0..1.
struct PetDetection {
  Uuid asset_id;
  std::int16_t detection_index = 0;
  std::string species;
  float confidence = 0.0F;
  float left = 0.0F;
  float top = 0.0F;
  float right = 0.0F;
  float bottom = 0.0F;
  bool identity_ready = false;  // the detection has an identity embedding
};

// The detections of one asset of the space, of every detector profile, by
// detection index. An unknown asset has none.
std::expected<std::vector<PetDetection>, DbError> list_pet_detections(const Pool& pool, const Uuid& space_id,
                                                                      const Uuid& asset_id);

struct PetAssetPage {
  std::vector<AssetSummary> assets;
  std::optional<Uuid> next_cursor;  // the last asset of a page that has a successor
};

// One page, in ascending asset id after the cursor, of the presentable,
// untrashed assets in which the pet has an active membership. limit is 1 to
// 500 ("timeline page size must be between 1 and 500"); a cursor must be a
// UUID in one of its usual text forms ("pet asset cursor is invalid"); both
// are checked before the catalog is asked.
std::expected<PetAssetPage, DbError> pet_asset_page(const Pool& pool, const Uuid& space_id, const Uuid& pet_id,
                                                    const std::optional<std::string>& cursor, std::uint16_t limit);

// Removes every active membership of the pet in the asset and records a
// "removed" correction for each detection, then recomputes the pet's cover
// (best remaining detection) and whether it stays active. False, with nothing
// written, when the pet had no active membership in the asset.
std::expected<bool, DbError> remove_pet_asset(const Pool& pool, const Uuid& space_id, const Uuid& pet_id,
                                              const Uuid& asset_id);

// Moves every membership of the loser to the winner (active ones recorded as
// "assigned" corrections to the winner) and retires the loser. The winner's
// row is left as it is. A pet merged with itself is an invalid projection;
// false when the two are not both active pets of the space of one species
// and one identity profile.
std::expected<bool, DbError> merge_pets(const Pool& pool, const Uuid& space_id, const Uuid& winner_pet_id,
                                        const Uuid& loser_pet_id);

}  // namespace ambrisa::db::catalog

#pragma once

// Where the places view's assets were taken: the place evidence of each
// visible asset with coordinates, tied to its present original and to the
// places dataset it was found in, and the per-place counts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct AssetCoordinates {
  platform::Uuid asset_id;
  std::string original_blob_hash;
  double latitude = 0;
  double longitude = 0;
};

// Visible assets of the space (presented, not trashed, not archived, with a
// present source file) with coordinates and no evidence of their present
// original in this dataset, after `after` by identifier, at most `limit`.
std::expected<std::vector<AssetCoordinates>, DbError> list_assets_without_place_evidence(
    const Pool& pool, const platform::Uuid& space_id, const std::string& dataset_sha256,
    const std::optional<platform::Uuid>& after, std::int64_t limit);

struct AssetPlaceEvidence {
  platform::Uuid asset_id;
  platform::Uuid space_id;
  std::string source_blob_hash;
  std::string dataset_sha256;
  std::int64_t place_id = 0;
  std::string country_code;
  std::string admin1;
  std::string place_name;
};

// Writes the asset's evidence, replacing what it had.
std::expected<void, DbError> upsert_asset_place_evidence(const Pool& pool, const AssetPlaceEvidence& evidence);

struct PlaceGroupCount {
  std::int64_t place_id = 0;
  std::string country_code;
  std::string admin1;
  std::string place_name;
  std::int64_t count = 0;
};

// The visible assets' evidence of this dataset for their present originals,
// counted per place, by country code, area, name and place identifier.
std::expected<std::vector<PlaceGroupCount>, DbError> list_place_groups(const Pool& pool,
                                                                       const platform::Uuid& space_id,
                                                                       const std::string& dataset_sha256);

}  // namespace ambrisa::db::catalog

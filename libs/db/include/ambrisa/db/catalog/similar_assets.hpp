#pragma once

// The assets that look most like one asset: a cosine nearest-neighbour query
// over the stored visual embeddings of one profile.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct SimilarAssetHit {
  platform::Uuid asset_id;
  float similarity = 0;  // 1 - cosine distance, clamped to 0..1
};

struct SimilarAssets {
  // None when the seed has no embedding under the profile.
  std::optional<std::string> profile_version;
  std::vector<SimilarAssetHit> hits;
};

// At most `limit` (1 to 100) visible assets at or above `minimum_similarity`
// (0 to 1), nearest first, the seed never among them.
std::expected<SimilarAssets, DbError> find_similar_assets(const Pool& pool, const platform::Uuid& space_id,
                                                         const platform::Uuid& seed_asset_id,
                                                         const platform::Uuid& profile_id, float minimum_similarity,
                                                         std::uint16_t limit);

}  // namespace ambrisa::db::catalog

#pragma once

// Depth derivations the start-up clean-up may collect: discarded ones older
// than 30 days whose depth map no asset, edit, preset, artifact, generation
// candidate or other derivation uses, claimed in batches and finished as
// 'collected' or 'retained'.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct DepthCollectionCandidate {
  platform::Uuid space_id;
  platform::Uuid asset_id;
  std::string output_hash;
  std::string content_path;
};

inline constexpr std::uint16_t kDepthCollectionBatch = 64;

// Claims at most `limit` (1..256) rows, oldest first, moving them to 'collecting'.
std::expected<std::vector<DepthCollectionCandidate>, DbError> claim_collectable_depth_derivations(
    const Pool& pool, std::uint16_t limit);

// 'collected' (`reclaimed`) or 'retained' for a row still in 'collecting'.
std::expected<void, DbError> finish_depth_derivation_collection(const Pool& pool,
                                                                    const DepthCollectionCandidate& candidate,
                                                                    bool reclaimed);

}  // namespace ambrisa::db::catalog

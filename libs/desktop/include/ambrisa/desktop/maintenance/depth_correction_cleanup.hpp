#pragma once

// The start-up clean-up of depth corrections: one batch of discarded
// derivations older than 30 days whose depth map nothing in the catalog uses
// any more is claimed, each file is deleted when it is exactly the stored file
// with the stored content, and every row ends 'collected' or 'retained'.

#include <filesystem>
#include <ostream>
#include <string>

#include "ambrisa/db/catalog/depth_collection.hpp"

namespace ambrisa::desktop::maintenance {

using db::catalog::DepthCollectionCandidate;
using db::catalog::kDepthCollectionBatch;
using db::catalog::claim_collectable_depth_derivations;
using db::catalog::finish_depth_derivation_collection;

// Deletes `expected` when it is the stored path, a regular file (not a link)
// whose SHA-256 is `output_hash`; true when it was deleted or was not there.
bool reclaim_depth_correction_file(const std::filesystem::path& expected, const std::string& content_path,
                                   const std::string& output_hash);

// One run: claim a batch, check each file in `masks`, finish each row; one
// line on `diagnostics` with the count (when above 0) or the deferral.
void reclaim_unreferenced_depth_corrections(const std::filesystem::path& masks, const db::Pool& pool,
                                            std::ostream& diagnostics);

}  // namespace ambrisa::desktop::maintenance

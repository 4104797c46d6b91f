#pragma once

// The assets of one place in the places view: identifiers by keyset on the
// asset id, from the place evidence of the configured dataset.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

// At most `limit` (1..500) ids, ascending after `after`, of the visible assets
// (presented, not trashed, not archived, live) whose evidence of their present
// original in this dataset names the place. A place id beyond the signed
// 64-bit range is MetadataOutOfRange.
std::expected<std::vector<platform::Uuid>, DbError> list_place_asset_ids(const Pool& pool,
                                                                        const platform::Uuid& space_id,
                                                                        const std::string& dataset_sha256,
                                                                        std::uint64_t place_id,
                                                                        const std::optional<platform::Uuid>& after,
                                                                        int limit);

}  // namespace ambrisa::db::catalog

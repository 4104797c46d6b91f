#pragma once

// Exact duplicates: presented assets whose original is present as more than
// one file, with the bytes that keeping one copy would free.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct ExactDuplicateGroup {
  platform::Uuid asset_id;
  BlobHash blob_hash;
  std::vector<std::string> source_paths;  // root "/" relative path, by root then path
  std::int64_t byte_length = 0;          // the largest copy
  std::int64_t reclaimable_bytes = 0;    // (copies - 1) x byte_length
};

// At most 500, the largest savings first, ties by asset id.
std::expected<std::vector<ExactDuplicateGroup>, DbError> exact_duplicate_groups(const Pool& pool,
                                                                                const platform::Uuid& space_id);

}  // namespace ambrisa::db::catalog

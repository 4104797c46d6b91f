#pragma once

// The stored vision-language annotations of assets, one row per asset and
// model profile.
#include <cstdint>
#include <expected>
#include <string>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"

namespace ambrisa::db::catalog {

struct VlmAnnotationWrite {
  Uuid asset_id;
  Uuid space_id;
  Uuid model_profile_id;
  std::string source_blob_hash;
  std::string input_sha256;
  std::string model_name;
  std::string caption;
  Json tags;        // an array
  Json structured;  // an object
};

// Inserts the row active, or replaces the content of the asset's row for the
// profile and makes it active again (its space and creation time stay).
std::expected<void, DbError> upsert_vlm_annotation(const Pool& pool, const VlmAnnotationWrite& annotation);

// Marks the asset's active row for the profile in the space revoked; true
// when there was one.
std::expected<bool, DbError> revoke_vlm_annotation(const Pool& pool, const Uuid& asset_id, const Uuid& space_id,
                                                   const Uuid& model_profile_id);

}  // namespace ambrisa::db::catalog

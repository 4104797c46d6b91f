#pragma once

// Multi-image compositions (HDR merges, panoramas, focus stacks) attached to
// their primary asset; the document stays the JSON object the client sent.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct ZevirComposition {
  platform::Uuid composition_id;
  platform::Uuid primary_asset_id;
  std::string kind;  // as stored
  nlohmann::json document;
  std::optional<BlobHash> output_blob;
  std::optional<std::string> output_path;
  std::string state;  // as stored
  Timestamp created_at;
  Timestamp updated_at;
};

// A malformed stored output hash is "edit document payload is invalid".
std::expected<ZevirComposition, DbError> read_zevir_composition_row(const Row& row);

// The compositions whose primary asset this is, most recently updated first.
std::expected<std::vector<ZevirComposition>, DbError> list_zevir_compositions(const Pool& pool,
                                                                              const platform::Uuid& space_id,
                                                                              const platform::Uuid& asset_id);

// Inserts the composition, or replaces kind, primary asset and document of
// the space's row with this id and sets it back to "draft" (its last output
// stays named). An id of another space is not touched: the client's no-row error.
std::expected<ZevirComposition, DbError> save_zevir_composition(const Pool& pool, const platform::Uuid& space_id,
                                                                const platform::Uuid& composition_id,
                                                                const platform::Uuid& primary_asset_id,
                                                                std::string_view kind, const nlohmann::json& document);

}  // namespace ambrisa::db::catalog

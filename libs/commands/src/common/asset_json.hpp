#pragma once

// The asset summary of command replies: identity and metadata (snake_case
// members) and the review state, written as an in-memory value whose members
// list in ascending byte order.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/assets.hpp"

namespace ambrisa::commands {

nlohmann::json asset_summary_value(const ambrisa::db::catalog::AssetSummary& asset,
                                   const ambrisa::platform::Uuid& space_id);
nlohmann::json asset_summaries_value(const std::vector<ambrisa::db::catalog::AssetSummary>& assets,
                                     const ambrisa::platform::Uuid& space_id);
// The compact text of asset_summaries_value(assets, space_id) (its dump(),
// byte for byte), written straight from the cards: a page's reply without
// building and walking the in-memory value.
std::string asset_summaries_value_text(const std::vector<ambrisa::db::catalog::AssetSummary>& assets,
                                       const ambrisa::platform::Uuid& space_id);

}  // namespace ambrisa::commands

// similar_assets: the nearest visible assets by visual embedding, with cards.
#include <algorithm>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/similar_assets.hpp"
#include "ambrisa/ml/error.hpp"
#include "common/asset_json.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {

// Runs two catalog queries. The first returns hits as asset ids with similarities, the second
// loads the cards for those ids, and the two are joined here by asset id. All input is read before
// the pool is asked for, and both queries are bound to the caller's space.
CommandResult similar_assets_command(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_input(call.input, "assetId"));
  COMMAND_TRY(minimum, optional_f32_input(call.input, "minimumSimilarity"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  COMMAND_TRY(pool, command_pool(call.context));
  const Uuid profile = ml::builtin_visual_embedding_profile_id();
  // The defaults stand in for absent inputs only: no limit gives 48, while a sent limit of 10 goes
  // to the catalog as 10.
  auto similar = catalog::find_similar_assets(**pool, call.context.space, *asset_id, profile,
                                              minimum->value_or(0.72F), limit->value_or(48));
  if (!similar) return std::unexpected(catalog_failure(similar.error()));
  nlohmann::json results = nlohmann::json::array();
  // Without a profile version the card query is skipped and the reply is still a success, with an
  // empty results array and seedAnalyzed false.
  if (similar->profile_version) {
    std::vector<Uuid> ids;
    for (const auto& hit : similar->hits) ids.push_back(hit.asset_id);
    auto cards = catalog::fetch_asset_details(**pool, call.context.space, ids);
    if (!cards) return std::unexpected(catalog_failure(cards.error()));
    // Walking the hits, not the cards, keeps the order the similarity query gave, whatever order
    // the cards come back in.
    for (const auto& hit : similar->hits) {
      auto card = std::find_if(cards->begin(), cards->end(), [&](const auto& c) { return c.asset_id == hit.asset_id; });
      // A hit without a card fails the whole command instead of being dropped, so a successful
      // reply has one result for each hit.
      if (card == cards->end()) return std::unexpected(catalog_failure(db::DbError(db::DbErrorCode::SimilarAssetMissing)));
      results.push_back({{"asset", asset_summary_value(*card, call.context.space)},
                         {"similarity", hit.similarity},
                         {"modelProfileId", profile.to_string()},
                         {"profileVersion", *similar->profile_version}});
    }
  }
  return nlohmann::json{{"seedAnalyzed", similar->profile_version.has_value()},
                        {"modelProfileId", profile.to_string()},
                        {"profileVersion", similar->profile_version ? nlohmann::json(*similar->profile_version)
                                                                    : nlohmann::json(nullptr)},
                        {"results", std::move(results)}};
}

}  // namespace ambrisa::commands

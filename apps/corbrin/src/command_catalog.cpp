// The catalog family: batch undo and semantic search.
#include "command_args.hpp"
#include "command_batch_query.hpp"
#include "command_family.hpp"
#include "command_asset_json.hpp"
#include "command_semantic_search.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

// The operationId is the one a batch command put in its reply. The answer counts restored and
// conflicted assets separately, so a call that succeeds may still report conflicts.
CommandResult undo_batch_asset_state_command(const CommandCall& call) {
  auto operation_id = required_uuid_input(call.input, "operationId");
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  auto pool = command_pool(call.state);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto result = undo_batch_asset_state(**pool, call.state.space, *operation_id);
  if (!result) return std::unexpected(catalog_failure(result.error()));
  return nlohmann::json{{"operationId", result->operation_id.to_string()},
                        {"restoredCount", result->restored_count},
                        {"conflictedCount", result->conflicted_count}};
}

// Used when the request gives no minimumSimilarity; a given value, even 0, replaces it.
constexpr float kDefaultMinimumSimilarity = 0.08F;
constexpr std::uint16_t kDefaultSemanticLimit = 100;

// Target is fixed at compile time, so the asset and video moment searches share this body while
// each has its own inputs and reply keys. The order of checks decides which error a caller sees:
// query, minimumSimilarity and limit come first, then the runtime, then libraryId, then the pool.
template <SemanticTarget Target>
CommandResult semantic_search_command(const CommandCall& call) {
  auto query = required_string_input(call.input, "query");
  if (!query) return std::unexpected(std::move(query.error()));
  auto minimum = optional_f32_input(call.input, "minimumSimilarity");
  if (!minimum) return std::unexpected(std::move(minimum.error()));
  auto limit = optional_u16_input(call.input, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  if (!call.state.semantic_runtime) {
    return std::unexpected(server_errors::Conflict{"server semantic runtime is not configured"});
  }
  std::optional<Uuid> library_id;
  // Only the asset search reads libraryId. The video moment search ignores the key, even a
  // malformed one, and passes an empty library id.
  if constexpr (Target == SemanticTarget::assets) {
    auto read = optional_uuid_input(call.input, "libraryId");
    if (!read) return std::unexpected(std::move(read.error()));
    library_id = *read;
  }
  auto pool = command_pool(call.state);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto result = semantic_search(**pool, *call.state.semantic_runtime, call.state.space, Target, *query,
                                minimum->value_or(kDefaultMinimumSimilarity),
                                limit->value_or(kDefaultSemanticLimit), library_id);
  if (!result) {
    // A refusal carries a message for the caller and becomes a Conflict; the other case is taken
    // to be a database error. std::get throws if the variant holds something else, so a new error
    // kind needs its own branch before this.
    if (const auto* refused = std::get_if<SemanticRefusal>(&result.error())) {
      return std::unexpected(server_errors::Conflict{refused->message});
    }
    return std::unexpected(catalog_failure(std::get<ambrisa::db::DbError>(result.error())));
  }
  const std::string profile = result->model_profile_id.to_string();
  // Starts as an array so that a search without hits answers an empty list; a default json value
  // would be null.
  nlohmann::json hits = nlohmann::json::array();
  for (const SemanticSearchHit& hit : result->hits) {
    // The profile id and version belong to the whole search, so they are the same in each hit and
    // are repeated at the top level of the reply.
    nlohmann::json item = {{"asset", asset_summary_value(hit.asset, call.state.space)},
                           {"similarity", static_cast<double>(hit.similarity)},
                           {"modelProfileId", profile},
                           {"profileVersion", result->profile_version}};
    // Only video moments carry a time span; asset hits omit these keys altogether.
    if constexpr (Target == SemanticTarget::video_moments) {
      item["startSeconds"] = hit.start_seconds;
      item["endSeconds"] = hit.end_seconds;
      item["representativeSeconds"] = hit.representative_seconds;
    }
    hits.push_back(std::move(item));
  }
  return nlohmann::json{{"modelProfileId", profile}, {"profileVersion", result->profile_version}, {"results", hits}};
}

constexpr NamedOperation kCatalogOperations[] = {
    {"semantic_search_assets", semantic_search_command<SemanticTarget::assets>},
    {"semantic_search_video_moments", semantic_search_command<SemanticTarget::video_moments>},
    {"undo_batch_asset_state", undo_batch_asset_state_command},
};

}  // namespace

const NamedOperation* run_catalog_commands(std::string_view operation) {
  return find_operation(kCatalogOperations, operation);
}

}  // namespace corbrin

// The search family: assets and video moments found by the words of a query.
#include "ambrisa/commands/args.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"
#include "common/asset_json.hpp"
#include "search/semantic_search.hpp"

namespace ambrisa::commands {
namespace {

using ambrisa::platform::Uuid;

// Applied only when minimumSimilarity is absent. An explicit 0 is kept and removes the threshold's
// effect on hits of similarity 0 and above.
constexpr float kDefaultMinimumSimilarity = 0.08F;
// Equal to the largest limit semantic_search accepts, so a caller can ask for fewer results than
// the default but not for more.
constexpr std::uint16_t kDefaultSemanticLimit = 100;

// The target is a template argument, so each instance is a plain function that fits the operation
// table, and the parts for the other target are not compiled into it.
template <SemanticTarget Target>
CommandResult semantic_search_command(const CommandCall& call) {
  auto query = required_string_input(call.input, "query");
  if (!query) return std::unexpected(std::move(query.error()));
  auto minimum = optional_f32_input(call.input, "minimumSimilarity");
  if (!minimum) return std::unexpected(std::move(minimum.error()));
  auto limit = optional_u16_input(call.input, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  // Follows the three common arguments, so a missing query is reported even where no runtime is
  // configured. The dereference of the runtime below depends on this check.
  if (!call.context.semantic_runtime) {
    return std::unexpected(command_errors::Conflict{"server semantic runtime is not configured"});
  }
  // Stays empty for video moments: a libraryId sent with that command is not read and does not
  // narrow the search.
  std::optional<Uuid> library_id;
  if constexpr (Target == SemanticTarget::assets) {
    auto read = optional_uuid_input(call.input, "libraryId");
    if (!read) return std::unexpected(std::move(read.error()));
    library_id = *read;
  }
  auto pool = command_pool(call.context);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto result = semantic_search(**pool, *call.context.semantic_runtime, call.context.space, Target, *query,
                                minimum->value_or(kDefaultMinimumSimilarity),
                                limit->value_or(kDefaultSemanticLimit), library_id);
  if (!result) {
    // A refusal's text is meant for the caller and goes out as a conflict. The variant has just
    // one other alternative, so the std::get below cannot throw.
    if (const auto* refused = std::get_if<SemanticRefusal>(&result.error())) {
      return std::unexpected(command_errors::Conflict{refused->message});
    }
    return std::unexpected(catalog_failure(std::get<ambrisa::db::DbError>(result.error())));
  }
  const std::string profile = result->model_profile_id.to_string();
  nlohmann::json hits = nlohmann::json::array();
  for (const SemanticSearchHit& hit : result->hits) {
    nlohmann::json item = {{"asset", asset_summary_value(hit.asset, call.context.space)},
                           {"similarity", static_cast<double>(hit.similarity)},
                           {"modelProfileId", profile},
                           {"profileVersion", result->profile_version}};
    // The times are written for moments alone; an asset result has no such keys, rather than
    // zeros.
    if constexpr (Target == SemanticTarget::video_moments) {
      item["startSeconds"] = hit.start_seconds;
      item["endSeconds"] = hit.end_seconds;
      item["representativeSeconds"] = hit.representative_seconds;
    }
    hits.push_back(std::move(item));
  }
  return nlohmann::json{{"modelProfileId", profile}, {"profileVersion", result->profile_version}, {"results", hits}};
}

}  // namespace

// Declared outside the unnamed namespace because their definitions have external linkage. Inside
// it, these lines would declare separate local functions with no definition.
CommandResult similar_assets_command(const CommandCall& call);
CommandResult ocr_status_command(const CommandCall& call);
CommandResult ocr_search_command(const CommandCall& call);

namespace {

// The two semantic rows are instances of one template and differ only in the target. Every command
// of this family is offered to every program.
constexpr Operation kSearchOperations[] = {
    {"semantic_search_assets", kEveryProgram, semantic_search_command<SemanticTarget::assets>},
    {"semantic_search_video_moments", kEveryProgram, semantic_search_command<SemanticTarget::video_moments>},
    {"similar_assets", kEveryProgram, similar_assets_command},
    {"ocr_status", kEveryProgram, ocr_status_command},
    {"ocr_search", kEveryProgram, ocr_search_command},
};

}  // namespace

Family search_family() { return {"search", kSearchOperations}; }

}  // namespace ambrisa::commands

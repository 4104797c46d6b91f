// Word search in the text OCR found in photos, with the server's OCR model.
#include "ambrisa/commands/args.hpp"
#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/ocr_search.hpp"
#include "ambrisa/ml/model_profile.hpp"
#include "common/asset_json.hpp"
#include "common/operation_support.hpp"
#include "search/semantic_search.hpp"

namespace ambrisa::commands {

namespace {

// Used only when the caller sends no limit; a limit that is sent goes to the catalog call as it
// is.
constexpr std::uint16_t kDefaultOcrLimit = 100;

}  // namespace

// Takes from the profile the three fields the commands below use. The result is shared as const,
// so calls can read it at the same time without one changing it under another.
std::shared_ptr<const OcrModelDescription> describe_ocr_model(const ml::ModelProfileDescriptor& profile) {
  return std::make_shared<const OcrModelDescription>(
      OcrModelDescription{profile.model_profile_id, profile.profile_version, profile.manifest});
}

// A missing model is a regular answer here, with available false and a reason, so a client can ask
// before it searches. The search itself answers the same state with a conflict.
CommandResult ocr_status_command(const CommandCall& call) {
  const std::shared_ptr<const OcrModelDescription>& model = call.context.ocr_model;
  if (!model) {
    return nlohmann::json{{"available", false},
                          {"reason", "OCR model pack is not installed or its receipt is invalid"}};
  }
  // The end iterator stands for both a manifest that is not an object and one without "languages",
  // so the single comparison below turns either case into an empty list.
  const auto languages = model->manifest.is_object() ? model->manifest.find("languages") : model->manifest.end();
  return nlohmann::json{{"available", true},
                        {"modelProfileId", model->model_profile_id.to_string()},
                        {"profileVersion", model->profile_version},
                        {"languages", languages != model->manifest.end() ? *languages : nlohmann::json::array()}};
}

CommandResult ocr_search_command(const CommandCall& call) {
  const std::shared_ptr<const OcrModelDescription>& model = call.context.ocr_model;
  // Checked before the arguments: without a model, a call that also lacks its query gets this
  // conflict and not an argument error.
  if (!model) return std::unexpected(command_errors::Conflict{"server OCR runtime is not configured"});
  auto query = required_string_input(call.input, "query");
  if (!query) return std::unexpected(std::move(query.error()));
  auto language = optional_string_input(call.input, "language");
  if (!language) return std::unexpected(std::move(language.error()));
  auto limit = optional_u16_input(call.input, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto pool = command_pool(call.context);
  if (!pool) return std::unexpected(std::move(pool.error()));
  // The search is tied to the configured model's profile, whose identifier goes down with the
  // query.
  auto hits = db::catalog::ocr_search(**pool, call.context.space, model->model_profile_id, *query, *language,
                                      limit->value_or(kDefaultOcrLimit));
  if (!hits) return std::unexpected(catalog_failure(hits.error()));
  // Collecting the identifiers first lets one call fetch the summaries of all hits, instead of one
  // call per hit.
  std::vector<platform::Uuid> ids;
  ids.reserve(hits->size());
  for (const auto& hit : *hits) ids.push_back(hit.asset_id);
  auto cards = db::catalog::fetch_asset_details(**pool, call.context.space, ids);
  if (!cards) return std::unexpected(catalog_failure(cards.error()));
  nlohmann::json results = nlohmann::json::array();
  // Walks the hits and not the cards, which keeps the order of the search: for hits B, A and cards
  // A, B the results are B, A.
  for (const auto& hit : *hits) {
    auto card = std::find_if(cards->begin(), cards->end(), [&](const auto& c) { return c.asset_id == hit.asset_id; });
    // An asset that went away between the two statements is left out.
    if (card == cards->end()) continue;
    results.push_back({{"asset", asset_summary_value(*card, call.context.space)},
                       {"modelProfileId", hit.model_profile_id.to_string()},
                       {"profileVersion", hit.profile_version},
                       {"language", hit.language},
                       {"rotationDegrees", hit.rotation_degrees},
                       {"textExcerpt", hit.text_excerpt},
                       {"confidence", static_cast<double>(hit.confidence)}});
  }
  // The profile named here is that of the configured model, while each result carries the profile
  // stored with its hit. With no hits, results is an empty array.
  return nlohmann::json{{"modelProfileId", model->model_profile_id.to_string()},
                        {"profileVersion", model->profile_version},
                        {"results", std::move(results)}};
}

}  // namespace ambrisa::commands

// A pet's detections and asset pages, and the user's corrections of pets.
#include "ambrisa/db/catalog/pets.hpp"
#include "ambrisa/commands/args.hpp"
#include "common/asset_json.hpp"
#include "pets/pets.hpp"

namespace ambrisa::commands {
namespace {

namespace catalog = ambrisa::db::catalog;

// Reads an asset's pet detections and a pet's assets, and passes on two corrections: taking an
// asset from a pet and merging two pets. Each command checks its arguments before it takes the
// pool, and returns at the first failure, so a malformed request never reaches the catalog. Rows
// are turned into JSON here, while the corrections hand back the catalog's own result as a plain
// value.
constexpr std::uint16_t kDefaultPetPage = 120;

// A stored 32-bit float goes out as the 64-bit number it widens to.
nlohmann::json widened(float value) { return static_cast<double>(value); }

// The box edges and the confidence go through widened, so a stored 0.9 appears as about
// 0.8999999762 and clients should not compare it with 0.9 exactly. The index is written unchanged.
nlohmann::json detection_value(const catalog::PetDetection& detection) {
  return {{"assetId", detection.asset_id.to_string()},
          {"bottom", widened(detection.bottom)},
          {"confidence", widened(detection.confidence)},
          {"detectionIndex", detection.detection_index},
          {"identityReady", detection.identity_ready},
          {"left", widened(detection.left)},
          {"right", widened(detection.right)},
          {"species", detection.species},
          {"top", widened(detection.top)}};
}

}  // namespace

// Keyed by the asset and not by a pet: the answer holds whatever the catalog lists for that asset,
// in the catalog's order. No detections give an empty array, not an error.
CommandResult pet_detections_command(const CommandCall& call) {
  auto asset_id = required_uuid_input(call.input, "assetId");
  if (!asset_id) return std::unexpected(std::move(asset_id.error()));
  auto pool = command_pool(call.context);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto detections = catalog::list_pet_detections(**pool, call.context.space, *asset_id);
  if (!detections) return std::unexpected(catalog_failure(detections.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& detection : *detections) out.push_back(detection_value(detection));
  return out;
}

// Serves one page per call. The caller sends the nextCursor of one answer as the cursor of the
// next request, and stops when it is null.
CommandResult pet_assets_command(const CommandCall& call) {
  auto pet_id = required_uuid_input(call.input, "petId");
  if (!pet_id) return std::unexpected(std::move(pet_id.error()));
  auto cursor = optional_string_input(call.input, "cursor");
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto limit = optional_u16_input(call.input, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto pool = command_pool(call.context);
  if (!pool) return std::unexpected(std::move(pool.error()));
  // The cursor is handed over as optional text without being parsed here, so judging it is left to
  // the catalog, whose refusal comes back as a catalog failure. Without a limit 120 is used.
  auto page = catalog::pet_asset_page(**pool, call.context.space, *pet_id, *cursor, limit->value_or(kDefaultPetPage));
  if (!page) return std::unexpected(catalog_failure(page.error()));
  return nlohmann::json{
      {"assets", asset_summaries_value(page->assets, call.context.space)},
      {"nextCursor", page->next_cursor ? nlohmann::json(page->next_cursor->to_string()) : nlohmann::json(nullptr)}};
}

CommandResult remove_pet_asset_command(const CommandCall& call) {
  auto pet_id = required_uuid_input(call.input, "petId");
  if (!pet_id) return std::unexpected(std::move(pet_id.error()));
  auto asset_id = required_uuid_input(call.input, "assetId");
  if (!asset_id) return std::unexpected(std::move(asset_id.error()));
  auto pool = command_pool(call.context);
  if (!pool) return std::unexpected(std::move(pool.error()));
  // The pet goes before the asset. Both are Uuids, so swapping them would still compile.
  auto removed = catalog::remove_pet_asset(**pool, call.context.space, *pet_id, *asset_id);
  if (!removed) return std::unexpected(catalog_failure(removed.error()));
  return nlohmann::json(*removed);
}

CommandResult merge_pets_command(const CommandCall& call) {
  auto winner = required_uuid_input(call.input, "winnerPetId");
  if (!winner) return std::unexpected(std::move(winner.error()));
  auto loser = required_uuid_input(call.input, "loserPetId");
  if (!loser) return std::unexpected(std::move(loser.error()));
  auto pool = command_pool(call.context);
  if (!pool) return std::unexpected(std::move(pool.error()));
  // The winner goes first and the loser second. Both have the same type, so the compiler would not
  // notice them reversed, and the merge would run the wrong way round.
  auto merged = catalog::merge_pets(**pool, call.context.space, *winner, *loser);
  if (!merged) return std::unexpected(catalog_failure(merged.error()));
  return nlohmann::json(*merged);
}

}  // namespace ambrisa::commands

// The places family: the map's markers of located assets and the places view.
#include "ambrisa/db/catalog/map_points.hpp"
#include "ambrisa/db/catalog/records_json.hpp"
#include "ambrisa/json/json.hpp"
#include "common/asset_json.hpp"
#include "common/call_args.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

constexpr std::uint16_t kMapLimit = 5000;

// predicates: absent is the empty list. The desktop takes null as absent; the
// server refuses it as a list that does not read.
ArgResult<std::vector<catalog::SmartAlbumPredicate>> predicates_arg(const CommandCall& call) {
  if (!call.input.is_object()) return std::vector<catalog::SmartAlbumPredicate>{};
  auto member = call.input.find("predicates");
  if (member == call.input.end() || (member->is_null() && call.program == Program::desktop)) {
    return std::vector<catalog::SmartAlbumPredicate>{};
  }
  auto read = ambrisa::json::read_value<std::vector<catalog::SmartAlbumPredicate>>(*member);
  if (!read) {
    const std::string prefix = call.program == Program::server
                                   ? std::string("predicates are invalid: ")
                                   : "Command " + std::string(call.operation) + " has an invalid argument `predicates`: ";
    return std::unexpected(command_errors::InvalidRequest{prefix + read.error().message});
  }
  return std::move(*read);
}

CommandResult map_points_command(const CommandCall& call) {
  COMMAND_TRY(predicates, predicates_arg(call));
  COMMAND_TRY(match_mode, optional_string_arg(call, "matchMode"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto page = list_map_points(**pool, call.context.space, *match_mode, *predicates, kMapLimit);
  if (!page) return std::unexpected(catalog_failure(page.error()));
  nlohmann::json points = nlohmann::json::array();
  for (const MapPoint& point : page->points) {
    points.push_back({{"asset", asset_summary_value(point.asset, call.context.space)},
                      {"latitude", point.latitude},
                      {"longitude", point.longitude},
                      {"locationSource", "exif"}});
  }
  return nlohmann::json{{"points", std::move(points)}, {"truncated", page->truncated}, {"limit", kMapLimit}};
}

// Places come from a local place dataset configured for the desktop. This
// build configures none, so both place commands answer that before anything
// is read or written.
CommandResult place_dataset_missing(const CommandCall&) {
  return std::unexpected(command_errors::InvalidRequest{"Local place dataset is not configured"});
}

constexpr Operation kPlacesOperations[] = {
    {"map_points", kEveryProgram, map_points_command},
    {"location_groups", kDesktopOnly, place_dataset_missing},
    {"location_assets", kDesktopOnly, place_dataset_missing},
};

}  // namespace

Family places_family() { return {"places", kPlacesOperations}; }

}  // namespace ambrisa::commands

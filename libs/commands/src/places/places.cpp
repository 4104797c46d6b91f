// The places family: the map's markers of located assets and the places view.
#include <algorithm>
#include <limits>
#include <utility>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/map_points.hpp"
#include "ambrisa/db/catalog/place_asset_pages.hpp"
#include "ambrisa/db/catalog/records_json.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/library/places_assignment.hpp"
#include "common/asset_json.hpp"
#include "common/call_args.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

// Answers the map's points and, from a local place dataset, the groups of places and the assets of
// one place. The argument readers tell absent from malformed input before any work is done. Both
// place commands then need the dataset and the pool, and run assign_asset_places before they
// answer, so their results rest on refreshed assignments. The groups are narrowed in memory by the
// filter, whereas the asset page is selected in the catalog by place id and dataset digest.
constexpr std::uint16_t kMapLimit = 5000;

// predicates: absent is the empty list. The desktop takes null as absent; the
// server refuses it as a list that does not read.
ArgResult<std::vector<catalog::SmartAlbumPredicate>> predicates_arg(const CommandCall& call) {
  if (!call.input.is_object()) return std::vector<catalog::SmartAlbumPredicate>{};
  auto member = call.input.find("predicates");
  // A null from the desktop ends here as an empty list. From the server it goes on to read_value,
  // whose refusal is reported below.
  if (member == call.input.end() || (member->is_null() && call.program == Program::desktop)) {
    return std::vector<catalog::SmartAlbumPredicate>{};
  }
  auto read = ambrisa::json::read_value<std::vector<catalog::SmartAlbumPredicate>>(*member);
  if (!read) {
    // The wording depends on the program: the server gets a short prefix, the desktop one that
    // names the operation and the argument. The reader's own message follows in both cases.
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
  // At most 5000 points are asked for. The answer repeats that limit next to the truncated flag,
  // so a client can tell a cut-off map from a complete one.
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

// The places view's filter: every key optional, absent and null alike.
struct PlaceFilter {
  std::optional<std::uint64_t> place_id;
  std::optional<std::string> country_code;
  std::optional<std::string> admin1;
};

// None when `filter` is absent or null; a filter that does not read fails as
// the window shell's refusal of a malformed argument.
ArgResult<std::optional<PlaceFilter>> place_filter_arg(const CommandCall& call) {
  if (!call.input.is_object()) return std::optional<PlaceFilter>{};
  auto member = call.input.find("filter");
  if (member == call.input.end() || member->is_null()) return std::optional<PlaceFilter>{};
  // The return type is spelled out so that each check below can return the refusal directly.
  auto invalid = [&](std::string_view why) -> ArgResult<std::optional<PlaceFilter>> {
    return std::unexpected(command_errors::InvalidRequest{"Command " + std::string(call.operation) +
                                                          " has an invalid argument `filter`: " + std::string(why) +
                                                          "."});
  };
  if (!member->is_object()) return invalid("expected an object");
  // An empty object gives a filter that is present but sets nothing. The groups command then keeps
  // all groups, while the assets command refuses it for lack of a placeId.
  PlaceFilter filter;
  if (auto id = member->find("placeId"); id != member->end() && !id->is_null()) {
    // The JSON library may hold a non-negative integer as signed or unsigned, so both forms are
    // accepted. A value of -1 is refused before the conversion, which would otherwise wrap it to a
    // huge id, and 1.0 is refused because it is a floating-point number.
    const bool non_negative = id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0);
    if (!non_negative) return invalid("`placeId` must be a non-negative integer");
    filter.place_id = id->get<std::uint64_t>();
  }
  // Both text keys follow the same rules, so the loop pairs each key with a pointer to the member
  // it fills. A further optional text key needs just another pair here.
  for (auto [key, field] : {std::pair{"countryCode", &PlaceFilter::country_code},
                            std::pair{"admin1", &PlaceFilter::admin1}}) {
    auto value = member->find(key);
    if (value == member->end() || value->is_null()) continue;
    if (!value->is_string()) return invalid("`" + std::string(key) + "` must be a string");
    // Writes through the member pointer, into country_code on the first round and admin1 on the
    // second.
    filter.*field = value->get<std::string>();
  }
  return filter;
}

// The dataset both place commands need before anything is read or written.
ArgResult<const library::PlaceIndex*> place_dataset(const CommandContext& context) {
  // The pointer handed out is borrowed: the context keeps ownership and must outlive its use.
  if (!context.places) {
    return std::unexpected(command_errors::InvalidRequest{"Local place dataset is not configured"});
  }
  return context.places.get();
}

// Fields that are not set match anything, and those that are set must all match exactly, including
// letter case. A filter with just the country code "FR" keeps each group of that country, and
// adding an admin1 narrows it further. The group's id is cast so that both sides compare as
// unsigned.
bool keeps(const PlaceFilter& filter, const library::PlaceGroup& group) {
  return (!filter.country_code || *filter.country_code == group.country_code) &&
         (!filter.admin1 || *filter.admin1 == group.admin1) &&
         (!filter.place_id || *filter.place_id == static_cast<std::uint64_t>(group.place_id));
}

// Brings the place evidence up to date, then answers one group per place.
CommandResult location_groups_command(const CommandCall& call) {
  COMMAND_TRY(filter, place_filter_arg(call));
  COMMAND_TRY(dataset, place_dataset(call.context));
  COMMAND_TRY(pool, command_pool(call.context));
  // Runs for the whole space before the filter is looked at, so a narrow filter shortens the
  // answer but not the refresh.
  auto groups = library::assign_asset_places(**pool, call.context.space, **dataset);
  if (!groups) return std::unexpected(catalog_failure(groups.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const library::PlaceGroup& group : *groups) {
    // The outer optional is empty when no filter was sent, and then nothing is skipped.
    if (*filter && !keeps(**filter, group)) continue;
    out.push_back({{"place",
                    {{"id", group.place_id},
                     {"name", group.place_name},
                     {"countryCode", group.country_code},
                     {"admin1", group.admin1},
                     {"latitude", 0},
                     {"longitude", 0}}},
                   {"assetCount", group.count},
                   {"datasetSha256", group.dataset_sha256}});
  }
  return out;
}

// One page of 500 assets of a place, by asset id, after the evidence refresh.
CommandResult location_assets_command(const CommandCall& call) {
  constexpr int kPlacePage = 500;
  COMMAND_TRY(after, optional_uuid_arg(call, "after"));
  COMMAND_TRY(filter, place_filter_arg(call));
  // Here the filter is mandatory, unlike in location_groups, where leaving it out means all
  // places.
  if (!*filter) {
    return std::unexpected(command_errors::InvalidRequest{"Command " + std::string(call.operation) +
                                                          " is missing its argument `filter`."});
  }
  COMMAND_TRY(dataset, place_dataset(call.context));
  COMMAND_TRY(pool, command_pool(call.context));
  // The groups are not used, only the refresh and its possible failure matter. Without it, the id
  // query below could page through outdated assignments.
  auto refreshed = library::assign_asset_places(**pool, call.context.space, **dataset);
  if (!refreshed) return std::unexpected(catalog_failure(refreshed.error()));
  // A country or region alone cannot select a page, because the query below takes a single place
  // id. The other filter fields are not consulted in this command.
  if (!(*filter)->place_id) {
    return std::unexpected(command_errors::InvalidRequest{"locationAssets requires a stable placeId"});
  }
  const std::string& digest = (*dataset)->dataset_sha256;
  // The digest ties the query to the loaded dataset, as a place id has meaning only within the
  // dataset it came from.
  auto ids = list_place_asset_ids(**pool, call.context.space, digest, *(*filter)->place_id, *after, kPlacePage);
  if (!ids) return std::unexpected(catalog_failure(ids.error()));
  auto assets = fetch_asset_details(**pool, call.context.space, *ids);
  if (!assets) return std::unexpected(catalog_failure(assets.error()));
  // Puts the cards into asset id order, so the page does not depend on the order in which the
  // details were fetched.
  std::stable_sort(assets->begin(), assets->end(),
                   [](const AssetSummary& a, const AssetSummary& b) { return a.asset_id < b.asset_id; });
  // A full page is judged by the ids and not by the cards, so a card missing from the fetch cannot
  // end the paging early. With 500 ids the last one becomes the cursor, and with 499 it is null. A
  // place with exactly 500 assets therefore gives a cursor whose next page is empty. The size
  // check also ensures that back() is not called on an empty list.
  nlohmann::json next = ids->size() == static_cast<std::size_t>(kPlacePage) ? nlohmann::json(ids->back().to_string())
                                                                            : nlohmann::json(nullptr);
  return nlohmann::json{{"assets", asset_summaries_value(*assets, call.context.space)},
                        {"nextCursor", std::move(next)},
                        {"datasetSha256", digest}};
}

// The map is offered to each program, while the two commands that need the place dataset are for
// the desktop alone.
constexpr Operation kPlacesOperations[] = {
    {"map_points", kEveryProgram, map_points_command},
    {"location_groups", kDesktopOnly, location_groups_command},
    {"location_assets", kDesktopOnly, location_assets_command},
};

}  // namespace

Family places_family() { return {"places", kPlacesOperations}; }

}  // namespace ambrisa::commands

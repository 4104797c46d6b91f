// Smart-album listings, smart-album pages, ad-hoc filters and the filter
// options, shared by the server and the desktop.
#include "ambrisa/commands/organise.hpp"
#include "ambrisa/db/catalog/records_json.hpp"
#include "ambrisa/json/json.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

// The face model profile every person page of the command API is read for.
constexpr std::string_view kBuiltinFaceModelProfile = "8e63731c-25b2-42cd-9fb9-c623fa540191";

}  // namespace

// Only a missing member counts as absent. {} gives the empty list, but {"predicates": null} goes
// to the reader and succeeds or fails by its rules.
Outcome<std::vector<catalog::SmartAlbumPredicate>> predicates_argument(const nlohmann::json& input) {
  if (!input.is_object()) return std::vector<catalog::SmartAlbumPredicate>{};
  auto member = input.find("predicates");
  if (member == input.end()) return std::vector<catalog::SmartAlbumPredicate>{};
  auto read = ambrisa::json::read_value<std::vector<catalog::SmartAlbumPredicate>>(*member);
  if (!read) return std::unexpected(command_errors::InvalidRequest{"predicates are invalid: " + read.error().message});
  return std::move(*read);
}

Outcome<std::vector<catalog::SmartAlbumRecord>> list_smart_albums_operation(const CommandContext& context) {
  COMMAND_TRY(pool, command_pool(context));
  return from_catalog(catalog::list_smart_albums(**pool, context.space));
}

Outcome<AssetPage> smart_album_assets_operation(const CommandContext& context, const Uuid& smart_album_id,
                                                const std::optional<Uuid>& after, std::optional<std::uint16_t> limit) {
  COMMAND_TRY(pool, command_pool(context));
  // The stored title is not read: "saved" always passes the title rule, and
  // tags deleted since the album was saved simply select nothing.
  auto definition = catalog::stored_smart_album_definition(**pool, context.space, smart_album_id, "saved");
  if (!definition) return std::unexpected(catalog_failure(definition.error()));
  // The stored definition is checked again before it is used, so one that breaks the catalog's
  // rules ends in an error instead of reaching the page query.
  if (auto valid = catalog::validate_smart_album_definition(*definition); !valid) {
    return std::unexpected(catalog_failure(valid.error()));
  }
  // The nullopt before the cursor is the person filter: a saved smart album is never narrowed to a
  // person.
  return from_catalog(catalog::list_asset_page(**pool, context.space, definition->match_mode, definition->predicates,
                                               definition->sort_order, limit.value_or(kDefaultPageSize),
                                               std::nullopt, after));
}

// The request is taken by value because its texts and predicates are moved into the definition.
// Without a person_id the person filter stays empty and the page covers everyone.
Outcome<AssetPage> filter_assets_operation(const CommandContext& context, FilterRequest request) {
  std::optional<catalog::PersonFilter> person;
  if (request.person_id) {
    // Parsed only when a person is asked for, and before the pool is taken, so a failure here
    // costs no connection.
    auto profile = Uuid::parse(kBuiltinFaceModelProfile);
    if (!profile) return std::unexpected(command_errors::InvalidRequest{"built-in profile ID is invalid"});
    person = catalog::PersonFilter{*request.person_id, *profile};
  }
  COMMAND_TRY(pool, command_pool(context));
  // From here on the title, match mode, predicates and sort order must be read from definition,
  // since they have been moved out of request. Only the limit, cursor and person id are still good
  // there.
  catalog::SmartAlbumDefinition definition{std::move(request.title), std::move(request.match_mode),
                                           std::move(request.predicates), std::move(request.sort_order)};
  // Called for its check alone; the count is dropped. It has to come before the page query, so
  // that a tag foreign to the space gives an error, whereas a saved album lets a deleted tag
  // select nothing.
  if (auto checked = catalog::count_space_tags(**pool, context.space, definition); !checked) {
    return std::unexpected(catalog_failure(checked.error()));
  }
  // The person filter goes before the cursor in this call, and an absent limit becomes 240.
  return from_catalog(catalog::list_asset_page(**pool, context.space, definition.match_mode, definition.predicates,
                                               definition.sort_order, request.limit.value_or(kDefaultPageSize),
                                               person, request.after));
}

Outcome<catalog::RecognizedFilterOptions> recognized_filter_options_operation(const CommandContext& context) {
  COMMAND_TRY(pool, command_pool(context));
  return from_catalog(catalog::recognized_filter_options(**pool, context.space));
}

}  // namespace ambrisa::commands

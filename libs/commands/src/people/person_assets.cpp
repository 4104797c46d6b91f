// filter_person_assets: one person's assets narrowed by smart-album
// predicates, a page at a time, evaluated ad hoc and never saved.
#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/records_json.hpp"
#include "ambrisa/db/catalog/smart_albums.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/ml/error.hpp"
#include "common/asset_json.hpp"
#include "people/people.hpp"

namespace ambrisa::commands {

// Answers one page of a person's assets that also match the given predicates. The input is read
// and checked first, then the catalog checks the predicates as a smart-album definition, and only
// then is the page listed and turned into asset summaries.
CommandResult filter_person_assets_command(const CommandCall& call) {
  COMMAND_TRY(person, required_uuid_input(call.input, "personId"));
  COMMAND_TRY(match_mode, required_string_input(call.input, "matchMode"));
  // Checked before at(), which throws on a missing key.
  if (!call.input.contains("predicates")) return std::unexpected(command_errors::InvalidRequest{"predicates is required"});
  auto predicates = ambrisa::json::read_value<std::vector<catalog::SmartAlbumPredicate>>(call.input.at("predicates"));
  if (!predicates) {
    return std::unexpected(command_errors::InvalidRequest{"predicates are invalid: " + predicates.error().message});
  }
  COMMAND_TRY(sort_order, required_string_input(call.input, "sortOrder"));
  COMMAND_TRY(after, optional_uuid_input(call.input, "after"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  COMMAND_TRY(pool, command_pool(call.context));
  // Built for the check below and then dropped; the listing takes its parts separately.
  const catalog::SmartAlbumDefinition definition{"person zevir filter", *match_mode, *predicates, *sort_order};
  // The count itself is not used, only whether the call fails, so a refused definition ends the
  // command before the listing.
  if (auto checked = catalog::count_space_tags(**pool, call.context.space, definition); !checked) {
    return std::unexpected(catalog_failure(checked.error()));
  }
  // Without a limit 240 is passed. The person is matched together with the built-in face model's
  // profile.
  auto page = catalog::list_asset_page(**pool, call.context.space, *match_mode, *predicates, *sort_order,
                                       limit->value_or(240),
                                       catalog::PersonFilter{*person, ml::builtin_face_model_profile_id()}, *after);
  if (!page) return std::unexpected(catalog_failure(page.error()));
  return asset_summaries_value(*page, call.context.space);
}

}  // namespace ambrisa::commands

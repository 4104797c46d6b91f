// The people family: the people list and the rebuild of people suggestions.
#include "people/people.hpp"

#include "ambrisa/db/catalog/people_list.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "common/families.hpp"
#include "people/suggestions.hpp"

namespace ambrisa::db::catalog {

// Describes three catalog records as JSON and answers the people list and the people search with
// them. Both commands read their input, fetch PersonSummary rows and pass each to write_value,
// which takes its keys from the describe overloads. The overloads stand in the records' own
// namespace, where lookup through the Tag argument finds them, and ahead of the commands because
// their return type is deduced. The operation table at the end ties the family's command names to
// handlers, some of them declared in the included headers.
inline const auto& describe(ambrisa::json::Tag<PersonFace>) {
  namespace json = ambrisa::json;
  // The static local is built once, on the first call, and lives to the end of the program, so the
  // reference returned stays valid. The quoted keys are what clients see: renaming a member is
  // harmless, changing a key is not.
  static const auto d = json::record<PersonFace>("PersonFace", json::lenient,
                                                 json::field("assetId", &PersonFace::asset_id),
                                                 json::field("faceProfileId", &PersonFace::face_profile_id),
                                                 json::field("faceIndex", &PersonFace::face_index));
  return d;
}

inline const auto& describe(ambrisa::json::Tag<PersonFaceCrop>) {
  namespace json = ambrisa::json;
  using C = PersonFaceCrop;
  static const auto d = json::record<C>("PersonFaceCrop", json::lenient, json::field("left", &C::left),
                                        json::field("top", &C::top), json::field("right", &C::right),
                                        json::field("bottom", &C::bottom), json::field("pixelWidth", &C::pixel_width),
                                        json::field("pixelHeight", &C::pixel_height));
  return d;
}

inline const auto& describe(ambrisa::json::Tag<PersonSummary>) {
  namespace json = ambrisa::json;
  using P = PersonSummary;
  // Each key is paired with its member by pointer, so a member that is removed or renamed breaks
  // the build here. A newly added member does not, and stays out of the JSON until it gets a field
  // line.
  static const auto d = json::record<P>(
      "PersonSummary", json::lenient, json::field("personId", &P::person_id),
      json::field("displayName", &P::display_name), json::field("featuredFace", &P::featured_face),
      json::field("featuredFaceCrop", &P::featured_face_crop), json::field("avatarFace", &P::avatar_face),
      json::field("avatarFaceCrop", &P::avatar_face_crop), json::field("state", &P::state),
      json::field("mergedIntoPersonId", &P::merged_into_person_id), json::field("faceCount", &P::face_count),
      json::field("authorityRevision", &P::authority_revision), json::field("createdAt", &P::created_at),
      json::field("updatedAt", &P::updated_at));
  return d;
}

}  // namespace ambrisa::db::catalog

namespace ambrisa::commands {

CommandResult people_command(const CommandCall& call) {
  auto include_inactive = optional_bool_input(call.input, "includeInactive");
  // The outer result tells whether the input could be read, the inner optional whether the flag
  // was given. The error is checked first, so value_or further down sees a valid optional.
  if (!include_inactive) return std::unexpected(std::move(include_inactive.error()));
  auto pool = command_pool(call.context);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto people = list_people(**pool, call.context.space, include_inactive->value_or(false));
  if (!people) return std::unexpected(catalog_failure(people.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const PersonSummary& person : *people) out.push_back(ambrisa::json::write_value(person));
  return out;
}

CommandResult search_people_command(const CommandCall& call) {
  COMMAND_TRY(query, required_string_input(call.input, "query"));
  COMMAND_TRY(include_inactive, optional_bool_input(call.input, "includeInactive"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  COMMAND_TRY(pool, command_pool(call.context));
  // Surrounding whitespace is cut by Unicode rules before the search, so "  Ana " looks for "Ana".
  // Without a limit 200 is passed, and without the flag inactive people are not asked for.
  auto people = catalog::search_people(**pool, call.context.space, include_inactive->value_or(false),
                                       platform::trim_unicode_whitespace(*query), limit->value_or(200));
  if (!people) return std::unexpected(catalog_failure(people.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const PersonSummary& person : *people) out.push_back(ambrisa::json::write_value(person));
  return out;
}

namespace {

// A command is reachable under the name given here, so the strings are part of the interface. The
// second column says which programs offer it: three entries are for the desktop alone.
constexpr Operation kPeopleOperations[] = {
    {"search_people", kEveryProgram, search_people_command},
    {"people", kEveryProgram, people_command},
    {"rebuild_people_suggestions", kEveryProgram, rebuild_people_suggestions_command},
    {"apply_person_correction", kEveryProgram, apply_person_correction_command},
    {"person_faces", kDesktopOnly, person_faces_command},
    {"unassigned_people_faces", kDesktopOnly, unassigned_people_faces_command},
    {"detected_faces", kEveryProgram, detected_faces_command},
    {"person_faces_page", kEveryProgram, person_faces_page_command},
    {"filter_person_assets", kDesktopOnly, filter_person_assets_command},
    {"unassigned_people_faces_page", kEveryProgram, unassigned_people_faces_page_command},
    {"unassigned_people_faces_for_assets_page", kEveryProgram, unassigned_people_faces_for_assets_page_command},
};

}  // namespace

// The table has static storage, so the family may refer to it for as long as the program runs.
Family people_family() { return {"people", kPeopleOperations}; }

}  // namespace ambrisa::commands

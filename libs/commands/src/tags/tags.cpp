// The tags family: tags by path and the assets that carry them.
#include "ambrisa/db/catalog/tags.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {

// The path goes to the catalog as read, and the reply is the text form of the id that comes back.
CommandResult create_tag_command(const CommandCall& call) {
  COMMAND_TRY(path, required_string_input(call.input, "path"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto tag = create_tag(**pool, call.context.space, *path);
  if (!tag) return std::unexpected(catalog_failure(tag.error()));
  return nlohmann::json(tag->to_string());
}

// Checks the id, then the array, then each element, before asking for a pool. One bad element
// therefore rejects the request with nothing written.
CommandResult add_asset_tag_paths_command(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_input(call.input, "assetId"));
  const nlohmann::json* paths = nullptr;
  if (call.input.is_object()) {
    if (auto member = call.input.find("paths"); member != call.input.end() && member->is_array()) paths = &*member;
  }
  // A missing member and one of another type get the same message. An empty array passes and
  // reaches the catalog as an empty list.
  if (paths == nullptr) return std::unexpected(command_errors::InvalidRequest{"paths must be an array of strings"});
  std::vector<std::string> texts;
  texts.reserve(paths->size());
  for (const auto& element : *paths) {
    if (!element.is_string()) return std::unexpected(command_errors::InvalidRequest{"paths must contain only strings"});
    texts.push_back(element.get<std::string>());
  }
  COMMAND_TRY(pool, command_pool(call.context));
  auto count = add_asset_tag_paths(**pool, call.context.space, *asset_id, texts);
  if (!count) return std::unexpected(catalog_failure(count.error()));
  return nlohmann::json(*count);
}

// The shared body of the two membership commands. Change is the catalog function to run, fixed at
// compile time; it must accept a pool, a space, a tag id and the asset ids, and return a count or
// an error.
template <auto Change>
CommandResult tag_members_command(const CommandCall& call) {
  // A bad tagId is reported ahead of bad asset ids.
  COMMAND_TRY(tag_id, required_uuid_input(call.input, "tagId"));
  COMMAND_TRY(asset_ids, asset_ids_input(call.input));
  COMMAND_TRY(pool, command_pool(call.context));
  auto count = Change(**pool, call.context.space, *tag_id, *asset_ids);
  if (!count) return std::unexpected(catalog_failure(count.error()));
  return nlohmann::json(*count);
}

// These two differ only in the catalog function they pass to the template, so their input rules
// and replies stay alike.
CommandResult add_assets_to_tag_command(const CommandCall& call) { return tag_members_command<add_assets_to_tag>(call); }
CommandResult remove_assets_from_tag_command(const CommandCall& call) {
  return tag_members_command<remove_assets_from_tag>(call);
}

namespace {

constexpr Operation kTagsOperations[] = {
    {"create_tag", kEveryProgram, create_tag_command},
    {"add_asset_tag_paths", kEveryProgram, add_asset_tag_paths_command},
    {"add_assets_to_tag", kEveryProgram, add_assets_to_tag_command},
    {"remove_assets_from_tag", kEveryProgram, remove_assets_from_tag_command},
};

}  // namespace

Family tags_family() { return {"tags", kTagsOperations}; }

}  // namespace ambrisa::commands

// The server's collection family: its table and its operations' argument
// reading and replies. Replies are JSON values, so their objects list their
// keys in ascending byte order; catalog failures keep their detail for the log.
#include "ambrisa/commands/collection_family.hpp"

#include <vector>

#include "ambrisa/commands/organise.hpp"
#include "ambrisa/db/catalog/organise_records_json.hpp"
#include "ambrisa/json/json.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

// Turns an operation's typed outcome into a command reply. A failure passes on unchanged, so the
// operation alone decides the kind of error; a value is written through the JSON writer for its
// type.
template <class T>
CommandResult value_reply(Outcome<T> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return ambrisa::json::write_value(*outcome);
}

// The asset page counterpart of value_reply. It needs the call as well, because the cards are
// written for the space of the context and not for one named in the input.
CommandResult page_reply(const CommandCall& call, Outcome<AssetPage> page) {
  if (!page) return std::unexpected(std::move(page.error()));
  return asset_page_value(*page, call.context.space);
}

CommandResult tags_command(const CommandCall& call) { return value_reply(list_tags_operation(call.context)); }
CommandResult albums_command(const CommandCall& call) { return value_reply(list_albums_operation(call.context)); }
CommandResult smart_albums_command(const CommandCall& call) {
  return value_reply(list_smart_albums_operation(call.context));
}

// An absent or null limit reaches the operation as an empty optional, so any default is the
// operation's to choose. A limit of the wrong type or above 65535 is refused here.
CommandResult search_tags_command(const CommandCall& call) {
  COMMAND_TRY(query, required_string_input(call.input, "query"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  return value_reply(search_tags_operation(call.context, *query, *limit));
}

CommandResult search_albums_command(const CommandCall& call) {
  COMMAND_TRY(query, required_string_input(call.input, "query"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  return value_reply(search_albums_operation(call.context, *query, *limit));
}

// The three pages keyed by one id, then `after` and `limit`.
template <auto Operation>
CommandResult keyed_page_command(const CommandCall& call, std::string_view key) {
  // The arguments are read one by one and the first refusal ends the command. With both a bad id
  // and a bad limit, the caller hears about the id only.
  COMMAND_TRY(id, required_uuid_input(call.input, key));
  COMMAND_TRY(after, optional_uuid_input(call.input, "after"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  return page_reply(call, Operation(call.context, *id, *after, *limit));
}

// The operation is a template argument and the key a plain one, so the three page commands share
// one reading order and differ only in these two.
CommandResult tag_assets_command(const CommandCall& call) {
  return keyed_page_command<tag_assets_operation>(call, "tagId");
}
CommandResult album_assets_command(const CommandCall& call) {
  return keyed_page_command<album_assets_operation>(call, "albumId");
}
CommandResult smart_album_assets_command(const CommandCall& call) {
  return keyed_page_command<smart_album_assets_operation>(call, "smartAlbumId");
}

// filter_assets and filter_person_assets: predicates, after, (personId),
// matchMode, sortOrder, limit, in that reading order.
CommandResult filter_command(const CommandCall& call, std::string title, bool with_person) {
  COMMAND_TRY(predicates, predicates_argument(call.input));
  COMMAND_TRY(after, optional_uuid_input(call.input, "after"));
  // Stays empty for filter_assets, which doesn't look at personId at all: a personId sent there is
  // neither checked nor applied.
  std::optional<Uuid> person;
  if (with_person) {
    COMMAND_TRY(person_id, required_uuid_input(call.input, "personId"));
    person = *person_id;
  }
  COMMAND_TRY(match_mode, required_string_input(call.input, "matchMode"));
  COMMAND_TRY(sort_order, required_string_input(call.input, "sortOrder"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  // The request is filled by position, and title, match mode and sort order are all strings, so
  // keep them in the order of the fields: the compiler may not notice a swap. The moved inputs are
  // not used again after this.
  return page_reply(call, filter_assets_operation(call.context, FilterRequest{std::move(title), std::move(*match_mode),
                                                                              std::move(*predicates),
                                                                              std::move(*sort_order), *after, *limit,
                                                                              person}));
}

CommandResult filter_assets_command(const CommandCall& call) { return filter_command(call, "temporary filter", false); }
CommandResult filter_person_assets_command(const CommandCall& call) {
  return filter_command(call, "person zevir filter", true);
}

// One line per operation: the family's own function, or none where the
// operation of that name lives in its domain's family.
constexpr CollectionFamilyEntry kTable[] = {
    {"tags", tags_command},
    {"albums", albums_command},
    {"memories"},
    {"cancel_job"},
    {"tag_assets", tag_assets_command},
    {"map_points"},
    {"search_tags", search_tags_command},
    {"job_progress"},
    {"smart_albums", smart_albums_command},
    {"album_assets", album_assets_command},
    {"search_albums", search_albums_command},
    {"filter_assets", filter_assets_command},
    {"memory_assets"},
    {"set_job_paused"},
    {"similar_assets"},
    {"file_operations"},
    {"cancel_queued_jobs"},
    {"smart_album_assets", smart_album_assets_command},
    {"undo_file_operation"},
    {"filter_person_assets", filter_person_assets_command},
    {"clear_thumbnail_cache"},
    {"exact_duplicate_groups"},
    {"thumbnail_cache_summary"},
    {"library_pipeline_progress"},
    {"recoverable_trash_summary"},
    {"latest_undoable_batch_operation"},
};

}  // namespace

// Hands out the whole table, including the names without a function of their own; pass an entry to
// collection_entry_runner to learn what serves it.
std::span<const CollectionFamilyEntry> collection_family_table() { return kTable; }

// Finds the function that serves an entry: its own if it has one, otherwise the server operation
// of the same name in another family. For example, "tags" gives tags_command at once, while
// "memories" goes through find_operation. The result is null when no family serves the name, so
// callers must test it before calling.
CommandResult (*collection_entry_runner(const CollectionFamilyEntry& entry))(const CommandCall&) {
  if (entry.run) return entry.run;
  const Operation* domain = find_operation(entry.name, Program::server);
  return domain ? domain->run : nullptr;
}

// Runs one entry by its exact name. An empty optional means that nothing here serves the name,
// either because it isn't in the table or because no runner was found; a command that ran and
// failed comes back as a filled optional holding the error.
std::optional<CommandResult> run_collection_commands(const CommandContext& context, std::string_view name,
                                                     const nlohmann::json& input) {
  for (const auto& entry : kTable) {
    if (entry.name != name) continue;
    auto run = collection_entry_runner(entry);
    if (!run) return std::nullopt;
    return run(CommandCall{context, name, input});
  }
  return std::nullopt;
}

// Offers this table to the command registry. The list is built once, on the first call, and is
// static so that it outlives the returned family.
Family collection_family() {
  // The served entries, as operations of the server only (the desktop has its
  // own handlers for these names).
  static const std::vector<Operation> operations = [] {
    std::vector<Operation> served;
    for (const auto& entry : kTable) {
      // Entries without a function must stay out: find_operation could otherwise return one of
      // them, and run_operation calls its function pointer without testing it.
      if (entry.run) served.push_back(Operation{entry.name, kServerOnly, entry.run});
    }
    return served;
  }();
  return {"collection", operations};
}

}  // namespace ambrisa::commands

// The organising commands of the desktop: albums, tags, smart albums and
// filters, collections and stacks, over the operations the server runs too.
// Arguments are read by the bridge's rules (its messages name the key and the
// command); identifiers are then parsed in each command's order with the UUID
// reader's messages; replies list their keys in declaration order; a catalog
// failure shows its whole message.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/commands/organise.hpp"
#include "ambrisa/commands/uuid_text.hpp"
#include "ambrisa/db/catalog/organise_records_json.hpp"
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/settings_files.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace catalog = ambrisa::db::catalog;
using commands::Outcome;
using platform::Uuid;

// Result of a reading or parsing step: the value, or error text ready for the reply. The error is
// a plain string, so ORGANISE_TRY can pass a helper's failure straight out of a command.
template <class T>
using Read = std::expected<T, std::string>;

// Declares `name` as the whole std::expected and leaves the enclosing function when it holds an
// error, so later code reads the value as `*name`; for an optional argument `*name` is still an
// optional. It expands to a declaration and an `if`, so it cannot be the unbraced body of another
// `if`, and the name must be new in its scope. Inside a lambda the return leaves just the lambda,
// and the error then travels out through with_pool.
#define ORGANISE_TRY(name, expr) \
  auto name = (expr);            \
  if (!name) return std::unexpected(std::move(name.error()))

// The detail kept for the log is preferred: where an error carries both texts the reply shows the
// detail, and the general message serves when there is none.
std::string failure_text(const commands::CommandError& error) {
  commands::CommandErrorText text = commands::describe_command_error(error);
  return text.log_detail ? *text.log_detail : text.message;
}

// The local catalog and the active space of the desktop.
Read<commands::CommandContext> local_context(CommandCall& call) {
  // The context borrows: `catalog` points into the application state, so the pool has to stay open
  // while the command runs. A closed catalog is not an error at this point; it gives a null
  // pointer, which with_pool later turns into a refusal.
  auto state = call.state<shell::AppState>();
  if (!state) return std::unexpected(state.error());
  const shell::AppState& app = **state;
  commands::CommandContext context;
  context.catalog = app.catalog ? &*app.catalog : nullptr;
  context.space = app.space_id;
  context.library_context = app.library_context;
  return context;
}

// Turns the outcome of a shared operation into JSON text. Direct catalog calls fail with another
// error type and go through db_reply instead.
template <class T>
CommandResult text_reply(Outcome<T> outcome) {
  if (!outcome) return std::unexpected(failure_text(outcome.error()));
  return json::write_text(*outcome);
}

// Asset pages do not go through the generic JSON writer: the summary writer needs the space too,
// so the context comes along with the page.
CommandResult page_reply(const commands::CommandContext& context, Outcome<commands::AssetPage> page) {
  if (!page) return std::unexpected(failure_text(page.error()));
  return commands::asset_summaries_text(*page, context.space);
}

// The UUID is written as a JSON string, the same form the create commands produce when they call
// the catalog directly.
CommandResult id_reply(Outcome<Uuid> id) {
  if (!id) return std::unexpected(failure_text(id.error()));
  return json::write_text(id->to_string());
}

// Single, optional and list identifiers all pass through here, so they fail with the same
// messages.
Read<Uuid> parse_id(const std::string& text) { return commands::parse_uuid_text(text); }

// An absent argument succeeds with an empty optional, while text that is present but malformed
// fails. The two must stay apart: taking a bad cursor for no cursor would quietly restart a
// listing.
Read<std::optional<Uuid>> parse_optional_id(const std::optional<std::string>& text) {
  if (!text) return std::optional<Uuid>{};
  ORGANISE_TRY(id, parse_id(*text));
  return std::optional<Uuid>(*id);
}

// Keeps the order and the duplicates of the input, which matters to reorder_collection, whose
// argument is an ordered list. The first malformed text ends the whole parse, so no partial list
// reaches the catalog; an empty input gives an empty list.
Read<std::vector<Uuid>> parse_ids(const std::vector<std::string>& texts) {
  std::vector<Uuid> ids;
  ids.reserve(texts.size());
  for (const auto& text : texts) {
    ORGANISE_TRY(id, parse_id(text));
    ids.push_back(*id);
  }
  return ids;
}

// Replaces the database error with its message, so that the result fits ORGANISE_TRY inside a
// lambda returning CommandResult. It serves where the value needs shaping before the reply;
// db_reply covers values that can be written as they are.
template <class T>
std::expected<T, std::string> from_db(std::expected<T, db::DbError> result) {
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

const db::Pool* pool_of(const commands::CommandContext& context) { return context.catalog; }

// Runs a catalog call with the local pool; "the local back end is not running" without one.
template <class F>
auto with_pool(const commands::CommandContext& context, F&& run) -> decltype(run(*context.catalog)) {
  // The return type is found through `run(*context.catalog)` in decltype, which is not evaluated,
  // so a null catalog is not dereferenced there. `run` must return a type that can be built from
  // std::unexpected of a string, because the refusal below is returned as that same type.
  if (const db::Pool* pool = pool_of(context)) return run(*pool);
  return std::unexpected(failure_text(commands::command_errors::Catalog{"the catalog is not open"}));
}

// Needs a catalog call that yields a value: `*result` is handed to the JSON writer, so a
// std::expected of void would not compile here.
template <class T>
CommandResult db_reply(std::expected<T, db::DbError> result) {
  if (!result) return std::unexpected(result.error().message());
  return json::write_text(*result);
}

// ---- Albums ----

CommandResult albums(CommandCall& call) {
  // There is no pool check in this command: the operation receives the whole context, in which the
  // catalog pointer may be null, and its outcome comes back through text_reply.
  ORGANISE_TRY(context, local_context(call));
  return text_reply(commands::list_albums_operation(*context));
}

CommandResult search_albums(CommandCall& call) {
  // Arguments are read before the context, so a missing `query` is reported even when the
  // application state cannot be had. An absent `limit` is passed on as an empty optional; no
  // default is chosen here.
  ORGANISE_TRY(query, call.arg<std::string>("query"));
  ORGANISE_TRY(limit, call.optional_arg<std::uint16_t>("limit"));
  ORGANISE_TRY(context, local_context(call));
  return text_reply(commands::search_albums_operation(*context, *query, *limit));
}

CommandResult create_album(CommandCall& call) {
  ORGANISE_TRY(title, call.arg<std::string>("title"));
  ORGANISE_TRY(context, local_context(call));
  // The lambda spells out its return type because its returns differ: ORGANISE_TRY returns a
  // std::unexpected and the last line returns JSON text, so deduction would fail.
  return with_pool(*context, [&](const db::Pool& pool) -> CommandResult {
    ORGANISE_TRY(id, from_db(catalog::create_album(pool, context->space, *title)));
    return json::write_text(id->to_string());
  });
}

CommandResult rename_album(CommandCall& call) {
  // Both arguments are read before the identifier is parsed, so with a missing title and a
  // malformed albumId the reply is about the title.
  ORGANISE_TRY(album_text, call.arg<std::string>("albumId"));
  ORGANISE_TRY(title, call.arg<std::string>("title"));
  ORGANISE_TRY(album, parse_id(*album_text));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context, [&](const db::Pool& pool) {
    return db_reply(catalog::rename_album(pool, context->space, *album, *title));
  });
}

CommandResult delete_album(CommandCall& call) {
  ORGANISE_TRY(album_text, call.arg<std::string>("albumId"));
  ORGANISE_TRY(album, parse_id(*album_text));
  ORGANISE_TRY(context, local_context(call));
  // Whatever value the catalog call returns becomes the reply; it is not interpreted here.
  return with_pool(*context,
                   [&](const db::Pool& pool) { return db_reply(catalog::delete_album(pool, context->space, *album)); });
}

CommandResult album_assets(CommandCall& call) {
  ORGANISE_TRY(album_text, call.arg<std::string>("albumId"));
  ORGANISE_TRY(after_text, call.optional_arg<std::string>("after"));
  ORGANISE_TRY(limit, call.optional_arg<std::uint16_t>("limit"));
  // Album first, then cursor: when both are malformed the reply speaks of the album. tag_assets
  // and smart_album_assets parse the other way round, so making the commands uniform would change
  // which error callers see.
  ORGANISE_TRY(album, parse_id(*album_text));
  ORGANISE_TRY(after, parse_optional_id(*after_text));
  ORGANISE_TRY(context, local_context(call));
  return page_reply(*context, commands::album_assets_operation(*context, *album, *after, *limit));
}

// `Change` is the catalog function itself, given as a template argument, so adding and removing
// share this body and each instantiation is a plain function that can be registered as a handler.
// It has to accept pool, space, album and asset list in that order, and yield a value db_reply can
// write.
template <auto Change>
CommandResult album_members(CommandCall& call) {
  ORGANISE_TRY(album_text, call.arg<std::string>("albumId"));
  ORGANISE_TRY(asset_texts, call.arg<std::vector<std::string>>("assetIds"));
  ORGANISE_TRY(album, parse_id(*album_text));
  // One malformed asset identifier refuses the whole request before the catalog is touched.
  ORGANISE_TRY(assets, parse_ids(*asset_texts));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context, [&](const db::Pool& pool) {
    return db_reply(Change(pool, context->space, *album, *assets));
  });
}

CommandResult move_album_asset(CommandCall& call) {
  ORGANISE_TRY(album_text, call.arg<std::string>("albumId"));
  ORGANISE_TRY(asset_text, call.arg<std::string>("assetId"));
  // The direction stays text and is left to the operation to interpret, so no list of accepted
  // directions is kept here.
  ORGANISE_TRY(direction, call.arg<std::string>("direction"));
  ORGANISE_TRY(album, parse_id(*album_text));
  ORGANISE_TRY(asset, parse_id(*asset_text));
  ORGANISE_TRY(context, local_context(call));
  return text_reply(commands::move_album_asset_operation(*context, *album, *asset, *direction));
}

// ---- Tags ----

CommandResult tags(CommandCall& call) {
  ORGANISE_TRY(context, local_context(call));
  return text_reply(commands::list_tags_operation(*context));
}

CommandResult search_tags(CommandCall& call) {
  ORGANISE_TRY(query, call.arg<std::string>("query"));
  ORGANISE_TRY(limit, call.optional_arg<std::uint16_t>("limit"));
  ORGANISE_TRY(context, local_context(call));
  return text_reply(commands::search_tags_operation(*context, *query, *limit));
}

CommandResult tag_assets(CommandCall& call) {
  ORGANISE_TRY(tag_text, call.arg<std::string>("tagId"));
  ORGANISE_TRY(after_text, call.optional_arg<std::string>("after"));
  ORGANISE_TRY(limit, call.optional_arg<std::uint16_t>("limit"));
  // The cursor is parsed before the tag.
  ORGANISE_TRY(after, parse_optional_id(*after_text));
  ORGANISE_TRY(tag, parse_id(*tag_text));
  ORGANISE_TRY(context, local_context(call));
  return page_reply(*context, commands::tag_assets_operation(*context, *tag, *after, *limit));
}

CommandResult create_tag(CommandCall& call) {
  // The path goes to the catalog as given; the reply is the identifier that comes back.
  ORGANISE_TRY(path, call.arg<std::string>("path"));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context, [&](const db::Pool& pool) -> CommandResult {
    ORGANISE_TRY(id, from_db(catalog::create_tag(pool, context->space, *path)));
    return json::write_text(id->to_string());
  });
}

CommandResult add_asset_tag_paths(CommandCall& call) {
  ORGANISE_TRY(asset_text, call.arg<std::string>("assetId"));
  // Tags are named by path here, not by identifier, so the list is passed on as text and just the
  // asset goes through parse_id.
  ORGANISE_TRY(paths, call.arg<std::vector<std::string>>("paths"));
  ORGANISE_TRY(asset, parse_id(*asset_text));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context, [&](const db::Pool& pool) {
    return db_reply(catalog::add_asset_tag_paths(pool, context->space, *asset, *paths));
  });
}

// Same scheme as album_members with the tag in the album's place: `Change` must accept pool,
// space, tag and asset list in that order.
template <auto Change>
CommandResult tag_members(CommandCall& call) {
  ORGANISE_TRY(tag_text, call.arg<std::string>("tagId"));
  ORGANISE_TRY(asset_texts, call.arg<std::vector<std::string>>("assetIds"));
  ORGANISE_TRY(tag, parse_id(*tag_text));
  ORGANISE_TRY(assets, parse_ids(*asset_texts));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context, [&](const db::Pool& pool) {
    return db_reply(Change(pool, context->space, *tag, *assets));
  });
}

// ---- Smart albums and filters ----

CommandResult smart_albums(CommandCall& call) {
  ORGANISE_TRY(context, local_context(call));
  return text_reply(commands::list_smart_albums_operation(*context));
}

// Shared by create and update, so both read the same four keys in the same order. Predicates are
// decoded into records during the read, so one that cannot be decoded fails here, before the
// catalog call. The result is filled by position and depends on the member order of
// SmartAlbumDefinition.
Read<catalog::SmartAlbumDefinition> definition_args(CommandCall& call) {
  ORGANISE_TRY(title, call.arg<std::string>("title"));
  ORGANISE_TRY(match_mode, call.arg<std::string>("matchMode"));
  ORGANISE_TRY(predicates, call.arg<std::vector<catalog::SmartAlbumPredicate>>("predicates"));
  ORGANISE_TRY(sort_order, call.arg<std::string>("sortOrder"));
  return catalog::SmartAlbumDefinition{std::move(*title), std::move(*match_mode), std::move(*predicates),
                                       std::move(*sort_order)};
}

CommandResult create_smart_album(CommandCall& call) {
  ORGANISE_TRY(definition, definition_args(call));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context, [&](const db::Pool& pool) -> CommandResult {
    // The definition is captured by reference and moved from, which works because with_pool calls
    // the lambda at most once. It must not be read after this call.
    ORGANISE_TRY(id, from_db(catalog::create_smart_album(pool, context->space, std::move(*definition))));
    return json::write_text(id->to_string());
  });
}

CommandResult update_smart_album(CommandCall& call) {
  ORGANISE_TRY(id_text, call.arg<std::string>("smartAlbumId"));
  // The definition is read before smartAlbumId is parsed, so a missing title or an undecodable
  // predicate is reported ahead of a malformed identifier.
  ORGANISE_TRY(definition, definition_args(call));
  ORGANISE_TRY(id, parse_id(*id_text));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context, [&](const db::Pool& pool) {
    return db_reply(catalog::update_smart_album(pool, context->space, *id, std::move(*definition)));
  });
}

CommandResult delete_smart_album(CommandCall& call) {
  ORGANISE_TRY(id_text, call.arg<std::string>("smartAlbumId"));
  ORGANISE_TRY(id, parse_id(*id_text));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context,
                   [&](const db::Pool& pool) { return db_reply(catalog::delete_smart_album(pool, context->space, *id)); });
}

CommandResult smart_album_assets(CommandCall& call) {
  ORGANISE_TRY(id_text, call.arg<std::string>("smartAlbumId"));
  ORGANISE_TRY(after_text, call.optional_arg<std::string>("after"));
  ORGANISE_TRY(limit, call.optional_arg<std::uint16_t>("limit"));
  // Cursor before identifier, as in tag_assets: with both malformed, the cursor's error is
  // returned.
  ORGANISE_TRY(after, parse_optional_id(*after_text));
  ORGANISE_TRY(id, parse_id(*id_text));
  ORGANISE_TRY(context, local_context(call));
  return page_reply(*context, commands::smart_album_assets_operation(*context, *id, *after, *limit));
}

CommandResult filter_assets(CommandCall& call) {
  ORGANISE_TRY(match_mode, call.arg<std::string>("matchMode"));
  ORGANISE_TRY(predicates, call.arg<std::vector<catalog::SmartAlbumPredicate>>("predicates"));
  ORGANISE_TRY(sort_order, call.arg<std::string>("sortOrder"));
  ORGANISE_TRY(after_text, call.optional_arg<std::string>("after"));
  ORGANISE_TRY(limit, call.optional_arg<std::uint16_t>("limit"));
  ORGANISE_TRY(after, parse_optional_id(*after_text));
  ORGANISE_TRY(context, local_context(call));
  // The request is built for this one call, with a fixed title where a saved smart album has its
  // own. FilterRequest is filled by position; cursor and limit go in as optionals, and the last
  // member is left empty.
  return page_reply(*context, commands::filter_assets_operation(
                                  *context, commands::FilterRequest{"temporary filter", std::move(*match_mode),
                                                                    std::move(*predicates), std::move(*sort_order),
                                                                    *after, *limit, std::nullopt}));
}

CommandResult recognized_filter_options(CommandCall& call) {
  ORGANISE_TRY(context, local_context(call));
  return text_reply(commands::recognized_filter_options_operation(*context));
}

// ---- Collections ----

// spaceId: UUID text naming the active space.
Read<commands::CommandContext> space_context(CommandCall& call, const std::string& space_text) {
  // The requested space is parsed before the state is fetched and must then pass as the active
  // one; a well-formed identifier of another space is refused. The returned context carries the
  // active space, which the collection commands use for their catalog calls, so the text is not
  // needed again.
  ORGANISE_TRY(requested, parse_id(space_text));
  ORGANISE_TRY(context, local_context(call));
  if (auto active = commands::require_active_space(*context, *requested); !active) {
    return std::unexpected(failure_text(active.error()));
  }
  return std::move(*context);
}

CommandResult collections(CommandCall& call) {
  // Unlike the album and tag listings, the collection commands name their space, and space_context
  // must accept it before the catalog is asked.
  ORGANISE_TRY(space_text, call.arg<std::string>("spaceId"));
  ORGANISE_TRY(context, space_context(call, *space_text));
  return with_pool(*context,
                   [&](const db::Pool& pool) { return db_reply(catalog::list_collections(pool, context->space)); });
}

// The `after` of a collection page as it arrives: the position, and the
// asset id still as text (parsed after the position is checked).
struct CursorArgument {
  // A negative number can be read into this field; collection_assets is where it is refused.
  std::int64_t position = 0;
  std::string asset_id;
};

}  // namespace
}  // namespace ambrisa::desktop::ipc

namespace ambrisa::desktop::ipc {
namespace {

// The JSON reader finds this through the CursorArgument in json::Tag, which lets collection_assets
// ask for the argument by type. The description is a function-local static, built on first use, so
// the returned reference stays valid after the call. The key in the request is `assetId`, not the
// member's name.
inline const auto& describe(json::Tag<CursorArgument>) {
  static const auto d = json::record<CursorArgument>("CollectionCursorRequest", json::lenient,
                                                     json::field("position", &CursorArgument::position),
                                                     json::field("assetId", &CursorArgument::asset_id));
  return d;
}

// Once the arguments are read, the order of the checks decides which error wins: space, page size,
// collection identifier, cursor position, cursor asset. A cursor with position -1 and a malformed
// assetId therefore gets the cursor error, not the UUID reader's.
CommandResult collection_assets(CommandCall& call) {
  ORGANISE_TRY(space_text, call.arg<std::string>("spaceId"));
  ORGANISE_TRY(collection_text, call.arg<std::string>("collectionId"));
  ORGANISE_TRY(after, call.optional_arg<CursorArgument>("after"));
  ORGANISE_TRY(limit, call.arg<std::uint16_t>("limit"));
  ORGANISE_TRY(context, space_context(call, *space_text));
  // `limit` is required here, unlike in the album and tag pages, and must lie between 1 and 500:
  // 500 passes, while 0 and 501 are refused before the catalog is asked.
  if (*limit == 0 || *limit > 500) return std::unexpected(db::DbError(db::DbErrorCode::InvalidCollectionPageSize).message());
  ORGANISE_TRY(collection, parse_id(*collection_text));
  std::optional<catalog::CollectionCursor> cursor;
  // `*after` is the optional inside the std::expected. Without a value `cursor` stays empty; with
  // one, its text identifier is parsed to make the typed cursor the catalog takes.
  if (*after) {
    if ((*after)->position < 0) return std::unexpected(db::DbError(db::DbErrorCode::InvalidCollectionCursor).message());
    ORGANISE_TRY(asset, parse_id((*after)->asset_id));
    cursor = catalog::CollectionCursor{(*after)->position, *asset};
  }
  return with_pool(*context, [&](const db::Pool& pool) -> CommandResult {
    ORGANISE_TRY(page, from_db(catalog::collection_asset_page(pool, context->space, *collection, cursor, *limit)));
    return commands::collection_page_text(*page, context->space);
  });
}

CommandResult create_collection(CommandCall& call) {
  ORGANISE_TRY(space_text, call.arg<std::string>("spaceId"));
  ORGANISE_TRY(title, call.arg<std::string>("title"));
  ORGANISE_TRY(context, space_context(call, *space_text));
  // The title is judged before with_pool, so refusing it needs no open catalog. The check serves
  // as a yes or no: the text passed on below is the title as received.
  if (!catalog::collection_title(*title)) {
    return std::unexpected(db::DbError(db::DbErrorCode::InvalidCollectionTitle).message());
  }
  return with_pool(*context, [&](const db::Pool& pool) -> CommandResult {
    ORGANISE_TRY(id, from_db(catalog::insert_collection(pool, context->space, *title)));
    return json::write_text(id->to_string());
  });
}

CommandResult rename_collection(CommandCall& call) {
  ORGANISE_TRY(space_text, call.arg<std::string>("spaceId"));
  ORGANISE_TRY(collection_text, call.arg<std::string>("collectionId"));
  ORGANISE_TRY(title, call.arg<std::string>("title"));
  // The expected revision is a required argument and is handed to the catalog call; nothing is
  // compared in this command.
  ORGANISE_TRY(expected, call.arg<std::int64_t>("expectedRevision"));
  ORGANISE_TRY(context, space_context(call, *space_text));
  // Collection identifier before title: when both are wrong, the UUID message is returned.
  ORGANISE_TRY(collection, parse_id(*collection_text));
  if (!catalog::collection_title(*title)) {
    return std::unexpected(db::DbError(db::DbErrorCode::InvalidCollectionTitle).message());
  }
  return with_pool(*context, [&](const db::Pool& pool) {
    return db_reply(catalog::retitle_collection(pool, context->space, *collection, *title, *expected));
  });
}

CommandResult delete_collection(CommandCall& call) {
  ORGANISE_TRY(space_text, call.arg<std::string>("spaceId"));
  ORGANISE_TRY(collection_text, call.arg<std::string>("collectionId"));
  // As with a rename, a deletion has to state the revision; a request without it is refused while
  // the arguments are read.
  ORGANISE_TRY(expected, call.arg<std::int64_t>("expectedRevision"));
  ORGANISE_TRY(context, space_context(call, *space_text));
  ORGANISE_TRY(collection, parse_id(*collection_text));
  return with_pool(*context, [&](const db::Pool& pool) {
    return db_reply(catalog::remove_collection(pool, context->space, *collection, *expected));
  });
}

// Body of the commands that change a collection's members. `ids_key` names the argument holding
// the list, because reordering uses another key than adding and removing. That second parameter
// keeps an instantiation from having the handler signature, hence the small wrappers below.
template <auto Change>
CommandResult collection_members(CommandCall& call, std::string_view ids_key) {
  ORGANISE_TRY(space_text, call.arg<std::string>("spaceId"));
  ORGANISE_TRY(collection_text, call.arg<std::string>("collectionId"));
  ORGANISE_TRY(id_texts, call.arg<std::vector<std::string>>(ids_key));
  ORGANISE_TRY(expected, call.arg<std::int64_t>("expectedRevision"));
  ORGANISE_TRY(context, space_context(call, *space_text));
  ORGANISE_TRY(collection, parse_id(*collection_text));
  // The length is checked on the raw texts, before parsing: a batch of refused length gets the
  // length error even if some of its identifiers are malformed.
  if (auto length = commands::check_collection_batch_length(id_texts->size()); !length) {
    return std::unexpected(failure_text(length.error()));
  }
  ORGANISE_TRY(ids, parse_ids(*id_texts));
  return with_pool(*context, [&](const db::Pool& pool) {
    return db_reply(Change(pool, context->space, *collection, *ids, *expected));
  });
}

CommandResult add_assets_to_collection(CommandCall& call) {
  return collection_members<catalog::add_collection_members>(call, "assetIds");
}
CommandResult remove_assets_from_collection(CommandCall& call) {
  return collection_members<catalog::remove_collection_members>(call, "assetIds");
}
// The identifiers arrive under their own key, and parse_ids hands them on in the order received,
// which carries the meaning of this command.
CommandResult reorder_collection(CommandCall& call) {
  return collection_members<catalog::reorder_collection_members>(call, "orderedAssetIds");
}

// ---- Stacks ----

CommandResult stacks(CommandCall& call) {
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context, [&](const db::Pool& pool) { return db_reply(catalog::list_stacks(pool, context->space)); });
}

CommandResult stack_assets(CommandCall& call) {
  ORGANISE_TRY(stack_text, call.arg<std::string>("stackId"));
  ORGANISE_TRY(stack, parse_id(*stack_text));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context, [&](const db::Pool& pool) -> CommandResult {
    ORGANISE_TRY(assets, from_db(catalog::stack_assets(pool, context->space, *stack)));
    // The stack is returned as one list, without cursor or limit, through the same summary writer
    // the asset pages use.
    return commands::asset_summaries_text(*assets, context->space);
  });
}

CommandResult create_stack(CommandCall& call) {
  ORGANISE_TRY(primary_text, call.arg<std::string>("primaryAssetId"));
  ORGANISE_TRY(asset_texts, call.arg<std::vector<std::string>>("assetIds"));
  ORGANISE_TRY(primary, parse_id(*primary_text));
  ORGANISE_TRY(assets, parse_ids(*asset_texts));
  ORGANISE_TRY(context, local_context(call));
  // This goes through the shared operation and not through with_pool, so a catalog that is not
  // open is left to that operation to answer.
  return id_reply(commands::create_stack_operation(*context, *primary, *assets));
}

CommandResult delete_stack(CommandCall& call) {
  ORGANISE_TRY(stack_text, call.arg<std::string>("stackId"));
  ORGANISE_TRY(stack, parse_id(*stack_text));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context,
                   [&](const db::Pool& pool) { return db_reply(catalog::delete_stack(pool, context->space, *stack)); });
}

CommandResult set_stack_primary(CommandCall& call) {
  ORGANISE_TRY(stack_text, call.arg<std::string>("stackId"));
  ORGANISE_TRY(asset_text, call.arg<std::string>("assetId"));
  // The stack is parsed before the asset, so with both malformed the reply is about the stack.
  ORGANISE_TRY(stack, parse_id(*stack_text));
  ORGANISE_TRY(asset, parse_id(*asset_text));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context, [&](const db::Pool& pool) {
    return db_reply(catalog::set_stack_primary(pool, context->space, *stack, *asset));
  });
}

// ---- Media pairs, sidecars and groups ----

// The desktop setting that says whether RAW+JPEG pairs show as pairs; a
// settings file that cannot be read counts as the default (off).
bool group_raw_jpeg_pairs(CommandCall& call) {
  // A missing state and an empty settings path also count as off. The callers obtain the state
  // through local_context first and return its error themselves, so this fallback does not hide
  // that failure.
  auto state = call.state<shell::AppState>();
  if (!state || (*state)->settings_file.empty()) return false;
  auto settings = load_tev_desktop_settings((*state)->settings_file);
  return settings && settings->group_raw_jpeg_pairs;
}

// Drops the records of kind "raw_jpeg" unless `keep` is set. The pointer to member lets one body
// serve two record types whose kind field has a different name. The rest keep their order: kinds
// raw_jpeg, A, raw_jpeg with `keep` false leave the single record A.
template <class Record>
std::vector<Record> without_raw_jpeg(std::vector<Record> records, std::string Record::*kind, bool keep) {
  if (keep) return records;
  std::erase_if(records, [&](const Record& record) { return record.*kind == "raw_jpeg"; });
  return records;
}

CommandResult media_pair_observations(CommandCall& call) {
  ORGANISE_TRY(context, local_context(call));
  // The setting is asked for on each call and not remembered here. The catalog call takes no such
  // flag, so the pairs to hide are removed from its result afterwards.
  const bool keep = group_raw_jpeg_pairs(call);
  return with_pool(*context, [&](const db::Pool& pool) -> CommandResult {
    ORGANISE_TRY(records, from_db(catalog::list_media_pair_observations(pool, context->space)));
    return json::write_text(
        without_raw_jpeg(std::move(*records), &catalog::MediaPairObservationRecord::pair_kind, keep));
  });
}

CommandResult sidecar_observations(CommandCall& call) {
  ORGANISE_TRY(context, local_context(call));
  // Sidecars do not depend on the RAW+JPEG setting, so this list goes out unfiltered.
  return with_pool(*context,
                   [&](const db::Pool& pool) { return db_reply(catalog::list_sidecar_observations(pool, context->space)); });
}

CommandResult media_groups(CommandCall& call) {
  ORGANISE_TRY(context, local_context(call));
  // Same setting and same filter as media_pair_observations, so observed pairs and groups appear
  // or vanish together; changing one command alone would show a pair in just one of the two lists.
  const bool keep = group_raw_jpeg_pairs(call);
  return with_pool(*context, [&](const db::Pool& pool) -> CommandResult {
    ORGANISE_TRY(groups, from_db(catalog::list_media_groups(pool, context->space)));
    return json::write_text(without_raw_jpeg(std::move(*groups), &catalog::MediaGroupRecord::group_kind, keep));
  });
}

// No RAW+JPEG filter applies here: a group that media_groups leaves out can still be asked for by
// its identifier.
CommandResult media_group_assets(CommandCall& call) {
  ORGANISE_TRY(group_text, call.arg<std::string>("groupId"));
  ORGANISE_TRY(group, parse_id(*group_text));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context, [&](const db::Pool& pool) -> CommandResult {
    ORGANISE_TRY(assets, from_db(catalog::media_group_assets(pool, context->space, *group)));
    return commands::asset_summaries_text(*assets, context->space);
  });
}

// The lookup starts from an asset, not from a group identifier, so the caller needs no earlier
// media_groups call.
CommandResult live_zevir_group(CommandCall& call) {
  ORGANISE_TRY(asset_text, call.arg<std::string>("assetId"));
  ORGANISE_TRY(asset, parse_id(*asset_text));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context,
                   [&](const db::Pool& pool) { return db_reply(catalog::live_zevir_group(pool, context->space, *asset)); });
}

CommandResult motion_zevir_component(CommandCall& call) {
  ORGANISE_TRY(asset_text, call.arg<std::string>("assetId"));
  ORGANISE_TRY(asset, parse_id(*asset_text));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context, [&](const db::Pool& pool) -> CommandResult {
    ORGANISE_TRY(component, from_db(catalog::fetch_current_motion_component(pool, context->space, *asset)));
    // There are two layers: `component` is the std::expected and `*component` the optional record.
    // A failed query has already left the lambda, so an empty optional means there is no component
    // for this asset, and the reply is JSON null rather than an error.
    return json::write_text(*component ? commands::motion_zevir_component_value(**component) : nlohmann::json(nullptr));
  });
}

CommandResult confirm_media_pair_group(CommandCall& call) {
  ORGANISE_TRY(library_text, call.arg<std::string>("libraryId"));
  ORGANISE_TRY(primary_path, call.arg<std::string>("primaryRelativePath"));
  ORGANISE_TRY(companion_path, call.arg<std::string>("companionRelativePath"));
  ORGANISE_TRY(pair_kind, call.arg<std::string>("pairKind"));
  ORGANISE_TRY(digest, call.arg<std::string>("evidenceDigest"));
  // Just the library is parsed as an identifier; the paths, the pair kind and the evidence digest
  // go to the catalog as text.
  ORGANISE_TRY(library, parse_id(*library_text));
  ORGANISE_TRY(context, local_context(call));
  return with_pool(*context, [&](const db::Pool& pool) {
    // MediaPairConfirmation is filled by position and four of its members come from strings, so
    // exchanging two of them would still compile.
    return db_reply(catalog::insert_media_pair_group(
        pool, context->space,
        catalog::MediaPairConfirmation{*library, *primary_path, *companion_path, *pair_kind, *digest}));
  });
}

#undef ORGANISE_TRY

}  // namespace

// Binds command names to handlers. The pairing is written by hand and the handlers share one
// signature, so a wrong pairing would compile. `album_members` and `tag_members` are registered
// once per catalog function, which is what tells adding from removing.
void add_organise_commands(HandlerSet& handlers) {
  handlers.add("albums", albums);
  handlers.add("search_albums", search_albums);
  handlers.add("create_album", create_album);
  handlers.add("rename_album", rename_album);
  handlers.add("delete_album", delete_album);
  handlers.add("album_assets", album_assets);
  handlers.add("add_assets_to_album", album_members<catalog::add_assets_to_album>);
  handlers.add("remove_assets_from_album", album_members<catalog::remove_assets_from_album>);
  handlers.add("move_album_asset", move_album_asset);
  handlers.add("tags", tags);
  handlers.add("search_tags", search_tags);
  handlers.add("tag_assets", tag_assets);
  handlers.add("create_tag", create_tag);
  handlers.add("add_asset_tag_paths", add_asset_tag_paths);
  handlers.add("add_assets_to_tag", tag_members<catalog::add_assets_to_tag>);
  handlers.add("remove_assets_from_tag", tag_members<catalog::remove_assets_from_tag>);
  handlers.add("smart_albums", smart_albums);
  handlers.add("create_smart_album", create_smart_album);
  handlers.add("update_smart_album", update_smart_album);
  handlers.add("delete_smart_album", delete_smart_album);
  handlers.add("smart_album_assets", smart_album_assets);
  handlers.add("filter_assets", filter_assets);
  handlers.add("recognized_filter_options", recognized_filter_options);
  handlers.add("collections", collections);
  handlers.add("collection_assets", collection_assets);
  handlers.add("create_collection", create_collection);
  handlers.add("rename_collection", rename_collection);
  handlers.add("delete_collection", delete_collection);
  handlers.add("add_assets_to_collection", add_assets_to_collection);
  handlers.add("remove_assets_from_collection", remove_assets_from_collection);
  handlers.add("reorder_collection", reorder_collection);
  handlers.add("stacks", stacks);
  handlers.add("stack_assets", stack_assets);
  handlers.add("create_stack", create_stack);
  handlers.add("delete_stack", delete_stack);
  handlers.add("set_stack_primary", set_stack_primary);
  handlers.add("media_pair_observations", media_pair_observations);
  handlers.add("sidecar_observations", sidecar_observations);
  handlers.add("media_groups", media_groups);
  handlers.add("media_group_assets", media_group_assets);
  handlers.add("live_zevir_group", live_zevir_group);
  handlers.add("motion_zevir_component", motion_zevir_component);
  handlers.add("confirm_media_pair_group", confirm_media_pair_group);
}

}  // namespace ambrisa::desktop::ipc

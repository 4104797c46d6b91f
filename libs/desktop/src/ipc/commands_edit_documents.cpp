// The edit documents the editor reads: an asset's saved document with its
// managed asset paths brought up to this machine, its recipe hash, and the
// gallery of edit branches forked across the space, one keyset page at a time.
#include <chrono>

#include "ambrisa/commands/composition_replies.hpp"
#include "ambrisa/commands/edit_replies.hpp"
#include "ambrisa/commands/media/original_source.hpp"
#include "ambrisa/db/catalog/compositions.hpp"
#include "ambrisa/db/catalog/edit_history.hpp"
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/editing/managed_assets.hpp"
#include "ambrisa/editing/read.hpp"
#include "ambrisa/editing/recipe_hash.hpp"
#include "ambrisa/editing/reply_records.hpp"
#include "ambrisa/editing/write.hpp"
#include "ambrisa/json/format.hpp"
#include "ambrisa/library/errors.hpp"
#include "edit_document_lookup.hpp"

namespace ambrisa::desktop::ipc {
namespace {

std::expected<platform::Uuid, std::string> asset_argument(CommandCall& call) {
  auto text = call.arg<std::string>("assetId");
  if (!text) return std::unexpected(text.error());
  return platform::Uuid::parse(*text);
}


// An asset's saved document made for its current original, with its operations read.
struct SavedEdit {
  db::catalog::EditDocumentRow row;
  std::vector<editing::ZevirOperation> operations;
};

// None when the asset has no saved document; `older_original` is the
// refusal of a document made for another original.
std::expected<std::optional<SavedEdit>, std::string> saved_edit(CommandCall& call, std::string_view older_original) {
  auto state = call.state<shell::AppState>();
  if (!state) return std::unexpected(state.error());
  auto asset = asset_argument(call);
  if (!asset) return std::unexpected(asset.error());
  auto found = asset_edit_document(**state, *asset);
  if (!found) return std::unexpected(found.error());
  if (!found->document) return std::optional<SavedEdit>{};
  if (found->document->source_blob_hash.hex != found->original.original_blob_hash.hex) {
    return std::unexpected(std::string(older_original));
  }
  auto operations = editing::read_operations_value(found->document->operations);
  if (!operations) return std::unexpected("saved edit operations are invalid: " + operations.error().text());
  return SavedEdit{std::move(*found->document), std::move(*operations)};
}

// The document as saved, its operations written anew from the edit model with
// every managed asset path pointing into this machine's store where its
// content is found; the catalog row is left as it is.
CommandResult rapid_edit_document(CommandCall& call) {
  auto saved = saved_edit(call, "saved edit document belongs to an older original; reconnect or create a new edit");
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return std::string("null");
  auto state = call.state<shell::AppState>();
  if (!state) return std::unexpected(state.error());
  auto operations = editing::rebind_edit_asset_paths((*state)->data_root / "edit-assets", std::move((*saved)->operations));
  auto text = editing::write_operations(operations);
  if (!text) return std::unexpected(text.error().text());
  const db::catalog::EditDocumentRow& row = (*saved)->row;
  return editing::write_edit_document_record(editing::EditDocumentRecord{
      row.document_id, row.asset_id, row.source_blob_hash.hex, row.engine, row.engine_build, row.revision,
      nlohmann::json::parse(*text)});
}

// The shell's state with its open catalog, and the call's asset argument.
struct CatalogAsset {
  std::shared_ptr<shell::AppState> app;
  platform::Uuid asset;
};

std::expected<CatalogAsset, std::string> catalog_asset(CommandCall& call) {
  auto state = call.state<shell::AppState>();
  if (!state) return std::unexpected(state.error());
  auto asset = asset_argument(call);
  if (!asset) return std::unexpected(asset.error());
  if (!(*state)->catalog) return std::unexpected(call.state_missing("catalog"));
  return CatalogAsset{std::move(*state), *asset};
}

// The blob hash of an asset's original. Only assets of the desktop's space
// answer (an id of another space is unknown here).
CommandResult rapid_asset_original_blob(CommandCall& call) {
  auto found = catalog_asset(call);
  if (!found) return std::unexpected(found.error());
  const shell::AppState& app = *found->app;
  auto original = db::catalog::fetch_asset_original(*app.catalog, app.space_id, found->asset);
  if (!original) return std::unexpected(original.error().message());
  if (!*original) return std::unexpected("Asset no longer exists");
  std::string reply;
  json::append_string(reply, (*original)->original_blob_hash.hex);
  return reply;
}

// The byte length of the original as the desktop reaches it now, or null.
CommandResult asset_original_byte_length(CommandCall& call) {
  auto state = call.state<shell::AppState>();
  if (!state) return std::unexpected(state.error());
  auto asset = asset_argument(call);
  if (!asset) return std::unexpected(asset.error());
  const shell::AppState& app = **state;
  if (!app.library_context) return std::unexpected(call.state_missing("library"));
  auto resolved = commands::resolve_space_original(*app.library_context, app.space_id, *asset);
  if (!resolved) return std::unexpected(library::format_library_error(resolved.error()));
  if (!*resolved) return std::string("null");
  return std::to_string((*resolved)->byte_length);
}

// The asset of the space whose original is the blob, or null.
CommandResult zevir_asset_id_for_original_blob(CommandCall& call) {
  auto state = call.state<shell::AppState>();
  if (!state) return std::unexpected(state.error());
  auto text = call.arg<std::string>("blobHash");
  if (!text) return std::unexpected(text.error());
  auto blob = db::catalog::parse_blob_hash(*text);
  if (!blob) return std::unexpected("invalid capture blob hash: " + blob.error().message());
  const shell::AppState& app = **state;
  if (!app.catalog) return std::unexpected(call.state_missing("catalog"));
  auto asset = db::catalog::fetch_space_asset_for_original_blob(*app.catalog, app.space_id, *blob);
  if (!asset) return std::unexpected(asset.error().message());
  if (!*asset) return std::string("null");
  std::string reply;
  json::append_string(reply, (*asset)->to_string());
  return reply;
}

// The recipe hash of the saved document, touching no file.
CommandResult rapid_edit_recipe_hash(CommandCall& call) {
  auto saved = saved_edit(call, "saved edit document belongs to an older original");
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return std::string("null");
  const db::catalog::EditDocumentRow& row = (*saved)->row;
  auto revision = editing::persisted_revision(row.revision);
  if (!revision) return std::unexpected(revision.error().text());
  auto hash = editing::compute_recipe_hash(row.document_id, row.asset_id, row.source_blob_hash.hex, row.engine_build,
                                           *revision, (*saved)->operations);
  if (!hash) return std::unexpected(hash.error().text());
  std::string reply;
  json::append_string(reply, *hash);
  return reply;
}

CommandResult zevir_edit_branch_gallery_page(CommandCall& call) {
  auto state = call.state<shell::AppState>();
  if (!state) return std::unexpected(state.error());
  auto limit = call.optional_arg<std::uint16_t>("limit");
  if (!limit) return std::unexpected(limit.error());
  auto after = call.optional_arg<nlohmann::json>("after");
  if (!after) return std::unexpected(after.error());
  std::optional<db::catalog::EditBranchGalleryCursor> cursor;
  if (*after) {
    auto read = editing::read_edit_branch_gallery_cursor(**after);
    if (!read) return std::unexpected(call.invalid_argument("after", read.error().text()));
    // The catalog keeps microseconds: a cursor it gave out converts exactly.
    cursor = db::catalog::EditBranchGalleryCursor{
        std::chrono::floor<decltype(db::catalog::EditBranchGalleryCursor::created_at)::duration>(read->created_at), read->branch_id};
  }
  const shell::AppState& app = **state;
  if (!app.catalog) return std::unexpected(call.state_missing("catalog"));
  auto page = db::catalog::fetch_edit_branch_gallery_page(
      *app.catalog, app.space_id, cursor, limit->value_or(db::catalog::edit_branch_gallery_default_limit));
  if (!page) return std::unexpected(page.error().message());
  return commands::edit_branch_gallery_page_text(*page, app.space_id);
}

// The compositions whose primary asset this is (not those it is only a
// source of), most recently updated first; none for an unknown asset.
CommandResult rapid_compositions(CommandCall& call) {
  auto found = catalog_asset(call);
  if (!found) return std::unexpected(found.error());
  const shell::AppState& app = *found->app;
  auto rows = db::catalog::list_zevir_compositions(*app.catalog, app.space_id, found->asset);
  if (!rows) return std::unexpected(rows.error().message());
  return commands::compositions_text(*rows);
}

}  // namespace

void add_edit_document_commands(HandlerSet& handlers) {
  handlers.add("asset_original_byte_length", asset_original_byte_length);
  handlers.add("rapid_asset_original_blob", rapid_asset_original_blob);
  handlers.add("rapid_compositions", rapid_compositions);
  handlers.add("rapid_edit_document", rapid_edit_document);
  handlers.add("rapid_edit_recipe_hash", rapid_edit_recipe_hash);
  handlers.add("zevir_asset_id_for_original_blob", zevir_asset_id_for_original_blob);
  handlers.add("zevir_edit_branch_gallery_page", zevir_edit_branch_gallery_page);
}

}  // namespace ambrisa::desktop::ipc

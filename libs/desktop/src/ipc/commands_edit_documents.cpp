// The edit documents family's commands: the gallery of edit branches forked
// across the space, one keyset page at a time.
#include <chrono>

#include "ambrisa/commands/edit_replies.hpp"
#include "ambrisa/db/catalog/edit_history.hpp"
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/editing/reply_records.hpp"

namespace ambrisa::desktop::ipc {
namespace {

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

}  // namespace

void add_edit_document_commands(HandlerSet& handlers) {
  handlers.add("zevir_edit_branch_gallery_page", zevir_edit_branch_gallery_page);
}

}  // namespace ambrisa::desktop::ipc

// The vision-language annotation commands of the people and search family.
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/desktop/vlm_annotation.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using shell::AppState;

// What both handlers need before they start; the shared pointer keeps the app state, and the pool
// pointer taken from it, alive for the whole call.
struct AssetCall {
  std::shared_ptr<AppState> app;
  platform::Uuid asset_id;
};

// Gathers the state and the parsed id, stopping at the first failure, so a malformed id is refused
// before the service or the catalog is looked at.
std::expected<AssetCall, std::string> asset_call(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto text = call.arg<std::string>("assetId");
  if (!text) return std::unexpected(text.error());
  auto asset = platform::Uuid::parse(*text);
  if (!asset) return std::unexpected(asset.error());
  return AssetCall{*state, *asset};
}

// Demands the library context as well as the pool, because analyze dereferences both. The pointer
// aims into app and must not outlive it.
std::expected<const db::Pool*, std::string> catalog_of(const AppState& app) {
  if (!app.catalog || !app.library_context) return std::unexpected("the catalog is not open");
  return &*app.catalog;
}

CommandResult analyze(CommandCall& call) {
  auto args = asset_call(call);
  if (!args) return std::unexpected(args.error());
  const AppState& app = *args->app;
  if (!app.vlm) return std::unexpected(std::string(kVlmDisabled));
  auto pool = catalog_of(app);
  if (!pool) return std::unexpected(pool.error());
  return analyze_asset_with_vlm(VlmCatalog{**pool, app.space_id, *app.library_context, app.ai_budget}, *app.vlm,
                                args->asset_id);
}

CommandResult revoke(CommandCall& call) {
  auto args = asset_call(call);
  if (!args) return std::unexpected(args.error());
  const AppState& app = *args->app;
  if (!app.vlm) return std::unexpected(std::string(kVlmRevokeDisabled));
  auto pool = catalog_of(app);
  if (!pool) return std::unexpected(pool.error());
  auto revoked = revoke_asset_vlm_annotation(**pool, app.space_id, *app.vlm, args->asset_id);
  if (!revoked) return std::unexpected(revoked.error());
  // The reply is JSON text, so the bare words are booleans to the page, not strings.
  return *revoked ? "true" : "false";
}

}  // namespace

// Each name must stand in the command table, or add turns it down.
void add_vlm_commands(HandlerSet& handlers) {
  handlers.add("analyze_asset_with_vlm", analyze);
  handlers.add("revoke_asset_vlm_annotation", revoke);
}

}  // namespace ambrisa::desktop::ipc

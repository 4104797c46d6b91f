// The phone pairing and phone storage commands: the QR offer of the running
// phone sync host and its cancellation, and where files received from phones
// go (read from "mobile-storage.json", settled and saved, then the host
// started again when it is not running).
#include "ambrisa/db/catalog/pairing_sessions.hpp"
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/desktop/shell/mobile_sync_service.hpp"
#include "ambrisa/sync/mobile_storage_settings.hpp"
#include "ambrisa/sync/mobile_storage_store.hpp"
#include "ambrisa/sync/pairing_offers.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using shell::AppState;

CommandResult create_mobile_pairing_offer(CommandCall& call) {
  auto app = call.state<AppState>();
  if (!app) return std::unexpected(app.error());
  const shell::MobileSyncSnapshot sync = shell::mobile_sync_snapshot(**app);
  if (!sync.available) {
    return std::unexpected(sync.start_failure.value_or("mobile synchronization server is unavailable"));
  }
  auto offer = sync::keep_pairing_offer_open(sync.available->host);
  if (!offer) return std::unexpected(sync::format_sync_error(offer.error()));
  return sync::write_pairing_offer(*offer);
}

CommandResult cancel_mobile_pairing_offer(CommandCall& call) {
  auto app = call.state<AppState>();
  if (!app) return std::unexpected(app.error());
  auto text = call.arg<std::string>("pairingSessionId");
  if (!text) return std::unexpected(text.error());
  auto session = platform::Uuid::parse(*text);
  if (!session) return std::unexpected(session.error());
  const shell::MobileSyncSnapshot sync = shell::mobile_sync_snapshot(**app);
  // Unlike an offer, a cancel never shows the start failure.
  if (!sync.available) return std::unexpected(std::string("mobile synchronization is unavailable"));
  const sync::SyncHostState& host = sync.available->host;
  auto cancelled = db::catalog::cancel_pairing_session(*host.pool, host.space_id, *session);
  if (!cancelled) return std::unexpected(cancelled.error().message());
  return *cancelled ? "true" : "false";
}

CommandResult mobile_storage_settings(CommandCall& call) {
  auto app = call.state<AppState>();
  if (!app) return std::unexpected(app.error());
  auto settings = sync::load_mobile_storage_settings(shell::mobile_storage_root(**app));
  if (!settings) return std::unexpected(sync::format_sync_error(settings.error()));
  auto text = sync::write_mobile_storage_settings(*settings);
  if (!text) return std::unexpected(sync::format_sync_error(text.error()));
  return *text;
}

CommandResult set_mobile_storage_settings(CommandCall& call) {
  auto app = call.state<AppState>();
  if (!app) return std::unexpected(app.error());
  auto settings = call.arg<sync::MobileStorageSettings>("settings");
  if (!settings) return std::unexpected(settings.error());
  AppState& state = **app;
  if (!state.catalog) return std::unexpected(std::string("the catalog is not open"));
  auto stored =
      sync::store_mobile_storage_settings(*state.catalog, state.space_id, shell::mobile_storage_root(state), *settings);
  if (!stored) return std::unexpected(sync::format_sync_error(stored.error()));
  // The host reads the settings when it starts; the record stays saved when it does not.
  if (auto started = shell::start_mobile_sync_service(state); !started) return std::unexpected(started.error());
  auto text = sync::write_mobile_storage_settings(*stored);
  if (!text) return std::unexpected(sync::format_sync_error(text.error()));
  return *text;
}

}  // namespace

void add_mobile_sync_commands(HandlerSet& handlers) {
  handlers.add("create_mobile_pairing_offer", create_mobile_pairing_offer);
  handlers.add("cancel_mobile_pairing_offer", cancel_mobile_pairing_offer);
  handlers.add("mobile_storage_settings", mobile_storage_settings);
  handlers.add("set_mobile_storage_settings", set_mobile_storage_settings);
}

}  // namespace ambrisa::desktop::ipc

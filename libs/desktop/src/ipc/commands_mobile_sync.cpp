// The phone pairing and phone storage commands: the QR offer of the running
// phone sync host and its cancellation, the sync status with the paired
// phones and what they backed up, revoking a phone, and where files received
// from phones go (read from "mobile-storage.json", settled and saved, then
// the host started again when it is not running).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/mobile_devices.hpp"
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

// The reply of mobile_sync_status, keys in declared order.
struct PairedDeviceReply {
  // backup_reply fills this struct by position. Four neighbouring strings have the same type, so
  // swapping two of them here would still compile and put values under the wrong keys.
  platform::Uuid device_id;
  std::string display_name;
  std::string platform;
  std::string app_version;
  std::string pairing_source;
  db::Timestamp paired_at;
  db::Timestamp last_seen_at;
};

// Also filled by position: the device list first, then the three counts, then the time.
struct MobileBackupReply {
  std::vector<PairedDeviceReply> devices;
  std::uint64_t logical_asset_count = 0;
  std::uint64_t resource_count = 0;
  std::uint64_t stored_original_bytes = 0;
  std::optional<db::Timestamp> latest_committed_at;
};

// Built by position in mobile_sync_status. The backup part is filled whether or not the host is
// running.
struct MobileSyncStatusReply {
  bool available = false;
  std::optional<std::string> endpoint;
  std::optional<std::string> error;
  MobileBackupReply backup;
};

// Ties each member to its JSON key, in the order the reply writes them. The description is a
// function-local static, built on the first call and returned by reference, so later calls share
// it.
inline const auto& describe(json::Tag<PairedDeviceReply>) {
  using R = PairedDeviceReply;
  static const auto d = json::record<R>(
      "PairedDevice", json::lenient, json::field("deviceId", &R::device_id), json::field("displayName", &R::display_name),
      json::field("platform", &R::platform), json::field("appVersion", &R::app_version),
      json::field("pairingSource", &R::pairing_source), json::field("pairedAt", &R::paired_at),
      json::field("lastSeenAt", &R::last_seen_at));
  return d;
}

// The devices member is a list of PairedDeviceReply, whose own description above covers its
// elements.
inline const auto& describe(json::Tag<MobileBackupReply>) {
  using R = MobileBackupReply;
  static const auto d = json::record<R>(
      "MobileBackupSummary", json::lenient, json::field("devices", &R::devices),
      json::field("logicalAssetCount", &R::logical_asset_count), json::field("resourceCount", &R::resource_count),
      json::field("storedOriginalBytes", &R::stored_original_bytes),
      json::field("latestCommittedAt", &R::latest_committed_at));
  return d;
}

// Nests the backup summary under "backup". Renaming a key here changes what the page receives,
// while renaming a member does not.
inline const auto& describe(json::Tag<MobileSyncStatusReply>) {
  using R = MobileSyncStatusReply;
  static const auto d = json::record<R>("MobileSyncStatus", json::lenient, json::field("available", &R::available),
                                        json::field("endpoint", &R::endpoint), json::field("error", &R::error),
                                        json::field("backup", &R::backup));
  return d;
}

// Copies the catalog's summary into the reply type, so that the JSON keys stay separate from the
// catalog's own struct.
MobileBackupReply backup_reply(const db::catalog::MobileBackupSummary& summary) {
  // The device list starts empty and is filled by the loop; the counts and the time are taken over
  // as they are.
  MobileBackupReply reply{{}, summary.logical_asset_count, summary.resource_count, summary.stored_original_bytes,
                          summary.latest_committed_at};
  for (const db::catalog::PairedDeviceSummary& d : summary.devices) {
    // The arguments must follow the member order of PairedDeviceReply.
    reply.devices.push_back(PairedDeviceReply{d.device_id, d.display_name, d.platform, d.app_version, d.pairing_source,
                                              d.paired_at, d.last_seen_at});
  }
  return reply;
}

// A UUID argument, or the message of the text that is not one.
std::expected<platform::Uuid, std::string> uuid_arg(CommandCall& call, std::string_view key) {
  // Fails in two ways: with the call's error when the argument cannot be read as text, and with
  // the parser's error when the text is not a UUID.
  auto text = call.arg<std::string>(key);
  if (!text) return std::unexpected(text.error());
  return platform::Uuid::parse(*text);
}

CommandResult create_mobile_pairing_offer(CommandCall& call) {
  auto app = call.state<AppState>();
  if (!app) return std::unexpected(app.error());
  // One snapshot is used for the whole command, so the check for a running host and the use of
  // that host refer to the same moment.
  const shell::MobileSyncSnapshot sync = shell::mobile_sync_snapshot(**app);
  if (!sync.available) {
    // Prefers the recorded reason why the host did not start; the general text is used when no
    // reason was recorded.
    return std::unexpected(sync.start_failure.value_or("mobile synchronization server is unavailable"));
  }
  // Works on the host held by the snapshot, which is why the check above has to come first:
  // without a running host, the pointer is null.
  auto offer = sync::keep_pairing_offer_open(sync.available->host);
  if (!offer) return std::unexpected(sync::format_sync_error(offer.error()));
  return sync::write_pairing_offer(*offer);
}

CommandResult cancel_mobile_pairing_offer(CommandCall& call) {
  auto app = call.state<AppState>();
  if (!app) return std::unexpected(app.error());
  // Read before the host is looked at, so a malformed id is reported even while the host is down.
  auto session = uuid_arg(call, "pairingSessionId");
  if (!session) return std::unexpected(session.error());
  const shell::MobileSyncSnapshot sync = shell::mobile_sync_snapshot(**app);
  // Unlike an offer, a cancel never shows the start failure.
  if (!sync.available) return std::unexpected(std::string("mobile synchronization is unavailable"));
  const sync::SyncHostState& host = sync.available->host;
  // Goes through the running host's own pool and space, not through the desktop's catalog as the
  // status and revoke commands do.
  auto cancelled = db::catalog::cancel_pairing_session(*host.pool, host.space_id, *session);
  if (!cancelled) return std::unexpected(cancelled.error().message());
  // The JSON text of the boolean the catalog returned. False is an ordinary answer to the page,
  // not an error.
  return *cancelled ? "true" : "false";
}

// Read on the desktop's own catalog, so it answers while the host is down.
CommandResult mobile_sync_status(CommandCall& call) {
  auto app = call.state<AppState>();
  if (!app) return std::unexpected(app.error());
  // Tells whether the host runs, where, and why it did not start. A host that is down is reported
  // in the reply and does not fail the command.
  const shell::MobileSyncSnapshot sync = shell::mobile_sync_snapshot(**app);
  // The one thing the status cannot do without: the backup summary is read from this catalog.
  if (!(*app)->catalog) return std::unexpected(std::string("the catalog is not open"));
  auto summary = db::catalog::fetch_mobile_backup_summary(*(*app)->catalog, (*app)->space_id);
  if (!summary) return std::unexpected(summary.error().message());
  // Values follow the member order of MobileSyncStatusReply; availability is simply whether the
  // snapshot holds a host.
  return json::write_text(
      MobileSyncStatusReply{sync.available != nullptr, sync.endpoint, sync.start_failure, backup_reply(*summary)});
}

// The device row, its uploads and grants stay; the host no longer accepts its token.
CommandResult revoke_mobile_device(CommandCall& call) {
  auto app = call.state<AppState>();
  if (!app) return std::unexpected(app.error());
  // Checked before the catalog, so a bad id is reported first even when the catalog is closed.
  auto device = uuid_arg(call, "deviceId");
  if (!device) return std::unexpected(device.error());
  // Needs the desktop's catalog but no running host, so a phone can be revoked while the sync is
  // down.
  if (!(*app)->catalog) return std::unexpected(std::string("the catalog is not open"));
  auto revoked = db::catalog::revoke_mobile_device(*(*app)->catalog, (*app)->space_id, *device);
  if (!revoked) return std::unexpected(revoked.error().message());
  // As with cancelling an offer, false is a successful reply.
  return *revoked ? "true" : "false";
}

// Reads from the storage root and needs neither an open catalog nor a running host. Loading and
// writing out can each fail, and both are reported in the sync layer's wording.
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
  // Read as a typed value, so settings of the wrong shape are refused before anything is stored.
  auto settings = call.arg<sync::MobileStorageSettings>("settings");
  if (!settings) return std::unexpected(settings.error());
  AppState& state = **app;
  // Comes before the store, which dereferences the catalog; with the catalog closed, nothing is
  // written.
  if (!state.catalog) return std::unexpected(std::string("the catalog is not open"));
  // Returns the settings as they were stored, which may differ from those the page sent. The
  // storage root is the same one mobile_storage_settings reads from.
  auto stored =
      sync::store_mobile_storage_settings(*state.catalog, state.space_id, shell::mobile_storage_root(state), *settings);
  if (!stored) return std::unexpected(sync::format_sync_error(stored.error()));
  // The host reads the settings when it starts; the record stays saved when it does not.
  if (auto started = shell::start_mobile_sync_service(state); !started) return std::unexpected(started.error());
  // Answers with the stored record and not with the argument, so the page shows what is in force.
  auto text = sync::write_mobile_storage_settings(*stored);
  if (!text) return std::unexpected(sync::format_sync_error(text.error()));
  return *text;
}

}  // namespace

// The names are the ones the page calls; each has its own handler, as the commands share no run
// path.
void add_mobile_sync_commands(HandlerSet& handlers) {
  handlers.add("create_mobile_pairing_offer", create_mobile_pairing_offer);
  handlers.add("cancel_mobile_pairing_offer", cancel_mobile_pairing_offer);
  handlers.add("mobile_sync_status", mobile_sync_status);
  handlers.add("revoke_mobile_device", revoke_mobile_device);
  handlers.add("mobile_storage_settings", mobile_storage_settings);
  handlers.add("set_mobile_storage_settings", set_mobile_storage_settings);
}

}  // namespace ambrisa::desktop::ipc

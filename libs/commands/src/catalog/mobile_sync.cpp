// Phones through the command API: the sync status with the paired phones and
// their backups, pairing offers, and revoking a phone. Offers need the phone
// sync host; the status and the revocation are catalog work alone.
#include "ambrisa/db/catalog/mobile_devices.hpp"
#include "ambrisa/db/catalog/pairing_sessions.hpp"
#include "ambrisa/sync/pairing_offers.hpp"
#include "catalog/catalog_operations.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

constexpr const char* kUnavailable = "mobile synchronization is unavailable";

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json backup_value(const MobileBackupSummary& summary) {
  nlohmann::json devices = nlohmann::json::array();
  for (const PairedDeviceSummary& d : summary.devices) {
    devices.push_back({{"deviceId", d.device_id.to_string()},
                       {"displayName", d.display_name},
                       {"platform", d.platform},
                       {"appVersion", d.app_version},
                       {"pairingSource", d.pairing_source},
                       {"pairedAt", timestamp_text(d.paired_at)},
                       {"lastSeenAt", timestamp_text(d.last_seen_at)}});
  }
  return {{"devices", std::move(devices)},
          {"logicalAssetCount", summary.logical_asset_count},
          {"resourceCount", summary.resource_count},
          {"storedOriginalBytes", summary.stored_original_bytes},
          {"latestCommittedAt",
           summary.latest_committed_at ? nlohmann::json(timestamp_text(*summary.latest_committed_at)) : nlohmann::json(nullptr)}};
}

}  // namespace

CommandResult mobile_sync_status_command(const CommandCall& call) {
  const MobileSyncHostStatus& host = call.context.mobile_sync;
  COMMAND_TRY(pool, command_pool(call.context));
  auto summary = fetch_mobile_backup_summary(**pool, call.context.space);
  if (!summary) return std::unexpected(catalog_failure(summary.error()));
  return nlohmann::json{{"available", host.available},
                        {"endpoint", optional_text(host.endpoint)},
                        {"error", optional_text(host.error)},
                        {"backup", backup_value(*summary)}};
}

CommandResult create_mobile_pairing_offer_command(const CommandCall& call) {
  const MobileSyncHostStatus& host = call.context.mobile_sync;
  // Offers are made by the phone sync host; a program without one has nothing to offer.
  if (!host.available || !host.host) return std::unexpected(command_errors::Conflict{host.error.value_or(kUnavailable)});
  auto offer = sync::keep_pairing_offer_open(*host.host);
  if (!offer) return std::unexpected(command_errors::Conflict{sync::format_sync_error(offer.error())});
  // Parsed back into a value, so the reply lists its keys in sorted order.
  return nlohmann::json::parse(sync::write_pairing_offer(*offer));
}

CommandResult cancel_mobile_pairing_offer_command(const CommandCall& call) {
  COMMAND_TRY(session, required_uuid_input(call.input, "pairingSessionId"));
  const MobileSyncHostStatus& host = call.context.mobile_sync;
  if (!host.available || !host.host) return std::unexpected(command_errors::Conflict{kUnavailable});
  auto cancelled = cancel_pairing_session(*host.host->pool, host.host->space_id, *session);
  if (!cancelled) return std::unexpected(command_errors::Conflict{cancelled.error().message()});
  return nlohmann::json(*cancelled);
}

CommandResult revoke_mobile_device_command(const CommandCall& call) {
  COMMAND_TRY(device_id, required_uuid_input(call.input, "deviceId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto revoked = revoke_mobile_device(**pool, call.context.space, *device_id);
  if (!revoked) return std::unexpected(catalog_failure(revoked.error()));
  return nlohmann::json(*revoked);
}

}  // namespace ambrisa::commands

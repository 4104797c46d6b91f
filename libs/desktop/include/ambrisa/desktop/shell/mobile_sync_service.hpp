#pragma once

// The phone sync service of the local back end as the commands see it: the
// running host (its offer state, advertised host and port, and whether its
// task has ended), the text of its last failed start, and the start itself,
// which hands the host's launch to a launcher of the platform.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/sync/pairing_offers.hpp"

namespace ambrisa::desktop::shell {

struct AppState;

struct RunningMobileSyncService {
  // Its catalog, space, TLS key digest and QR offer slot; `host.endpoint` is
  // sync_service_endpoint of this service.
  sync::SyncHostState host;
  std::string advertised_host;
  std::uint16_t port = 0;  // of the listening address
  // Set once the host's task has ended.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

// Whether the host's task has ended; never waits.
bool sync_service_finished(const RunningMobileSyncService& service);
// "https://<advertised host>:<port>", the host in brackets when it holds ":".
std::string sync_service_endpoint(const std::string& advertised_host, std::uint16_t port);
std::string sync_service_endpoint(const RunningMobileSyncService& service);

// Behind AppState's lock: the running host, if any, and why the last start failed.
struct MobileSyncState {
  std::shared_ptr<const RunningMobileSyncService> running;
  std::optional<std::string> start_failure;
};

// What the host is started with: its storage folder ("mobile-sync" under the
// data root, which holds "mobile-storage.json"), the catalog and the space.
struct MobileSyncLaunch {
  std::filesystem::path storage_folder;
  const db::Pool* pool = nullptr;
  platform::Uuid space_id;
};

// Starts the phone sync host: the running host, or the failure's text.
class MobileSyncHostLauncher {
 public:
  virtual ~MobileSyncHostLauncher() = default;
  virtual std::expected<std::shared_ptr<const RunningMobileSyncService>, std::string> start(
      const MobileSyncLaunch& launch) = 0;
};

// The launcher of a build without the phone sync host: every start fails
// with "the phone sync service is not available in this build".
std::shared_ptr<MobileSyncHostLauncher> absent_mobile_sync_host();

// The mobile storage root: "mobile-sync" under the data root.
std::filesystem::path mobile_storage_root(const AppState& app);

// Starts the host when none runs (a running one is left alone) and records
// the outcome: the new host and no failure, or no host and the failure's
// text. Succeeds when a host runs afterwards; else the recorded failure, or
// "Secure mobile sync listener did not start".
std::expected<void, std::string> start_mobile_sync_service(AppState& app);

// The running host when it has not finished, and the last failure's text,
// copied under the lock.
struct MobileSyncSnapshot {
  std::shared_ptr<const RunningMobileSyncService> available;
  std::optional<std::string> start_failure;
  // The host's endpoint while a host is kept, finished or not.
  std::optional<std::string> endpoint;
};
MobileSyncSnapshot mobile_sync_snapshot(AppState& app);

}  // namespace ambrisa::desktop::shell

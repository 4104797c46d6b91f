/*
 * Starts the phone sync host and reports its state. start_mobile_sync_service and
 * mobile_sync_snapshot share app.mobile_sync: the start stores a running service or a failure text
 * there, and the snapshot copies them out. A service whose finished flag is set no longer counts
 * as available, so the next start call launches a new one.
 */
#include "ambrisa/desktop/shell/mobile_sync_service.hpp"

#include "ambrisa/desktop/shell/app_state.hpp"

namespace ambrisa::desktop::shell {
namespace {

class AbsentMobileSyncHost final : public MobileSyncHostLauncher {
 public:
  std::expected<std::shared_ptr<const RunningMobileSyncService>, std::string> start(const MobileSyncLaunch&) override {
    return std::unexpected(std::string("the phone sync service is not available in this build"));
  }
};

bool available(const std::shared_ptr<const RunningMobileSyncService>& service) {
  return service && !sync_service_finished(*service);
}

}  // namespace

// A null finished flag reads as not finished.
bool sync_service_finished(const RunningMobileSyncService& service) {
  return service.finished && service.finished->load();
}

std::string sync_service_endpoint(const std::string& advertised_host, std::uint16_t port) {
  const bool literal = advertised_host.find(':') != std::string::npos;
  return "https://" + (literal ? "[" + advertised_host + "]" : advertised_host) + ":" + std::to_string(port);
}

std::string sync_service_endpoint(const RunningMobileSyncService& service) {
  return sync_service_endpoint(service.advertised_host, service.port);
}

std::shared_ptr<MobileSyncHostLauncher> absent_mobile_sync_host() { return std::make_shared<AbsentMobileSyncHost>(); }

std::filesystem::path mobile_storage_root(const AppState& app) { return app.data_root / "mobile-sync"; }

std::expected<void, std::string> start_mobile_sync_service(AppState& app) {
  // The lock is held across the start, so two starts never launch two hosts.
  auto outcome = app.mobile_sync.with([&app](MobileSyncState& state) -> std::expected<void, std::string> {
    if (!available(state.running)) {
      std::expected<std::shared_ptr<const RunningMobileSyncService>, std::string> started =
          std::unexpected(std::string("the catalog is not open"));
      if (app.catalog && app.mobile_sync_host) {
        // The launch carries the catalog's address, not a copy, so the catalog must stay in place
        // while the host uses it.
        started = app.mobile_sync_host->start(MobileSyncLaunch{mobile_storage_root(app), &*app.catalog, app.space_id});
      }
      if (started && *started) {
        state.running = *started;
        state.start_failure.reset();
      } else {
        state.running.reset();
        // A start that succeeds with a null service leaves no text here, so the caller gets the
        // general sentence from value_or below.
        state.start_failure = started ? std::optional<std::string>() : std::optional<std::string>(started.error());
      }
    }
    // Asked again because a host may already have finished by the time its start returns.
    if (available(state.running)) return {};
    return std::unexpected(state.start_failure.value_or("Secure mobile sync listener did not start"));
  });
  if (!outcome) return std::unexpected(std::string("the mobile sync state is unavailable"));
  return *outcome;
}

MobileSyncSnapshot mobile_sync_snapshot(AppState& app) {
  auto copied = app.mobile_sync.with([](MobileSyncState& state) {
    return MobileSyncSnapshot{available(state.running) ? state.running : nullptr, state.start_failure,
                              state.running ? std::optional<std::string>(sync_service_endpoint(*state.running))
                                            : std::nullopt};
  });
  // When the state cannot be reached, the caller gets an empty snapshot, not an error.
  return copied.value_or(MobileSyncSnapshot{});
}

}  // namespace ambrisa::desktop::shell

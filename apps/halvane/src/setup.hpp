#pragma once

// The set-up hook: run once when the main loop is ready, before the window is
// visible. Refuses a second instance, then takes one road: the built-in
// fallback page, a remote profile (nothing started), or the local back end.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ambrisa/desktop/ipc/state_registry.hpp"
#include "ambrisa/desktop/protocol/scheme.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/desktop/shell/instance_lock.hpp"
#include "tray.hpp"
#include "window.hpp"

namespace ambrisa::halvane {

class Setup {
 public:
  // Runs the hook; the failure's message, or none. A second instance ends
  // the process here with exit code 0.
  std::optional<std::string> run(Window& window);

  // The media routes while a local back end runs.
  desktop::protocol::MediaHandler media_handler() const;

  bool failed() const { return failed_; }
  void shutdown();

  desktop::ipc::StateRegistry states;

 private:
  class RoadShell;
  // Window preferences, tray and launch at login, before any back end.
  std::optional<std::string> setup_desktop_shell(Window& window, const std::filesystem::path& config_dir);

  std::optional<desktop::shell::InstanceLock> lock_;
  std::shared_ptr<Tray> tray_;
  std::shared_ptr<desktop::shell::AppState> app_;
  bool failed_ = false;
};

}  // namespace ambrisa::halvane

#include "setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/desktop/shell/fallback_page.hpp"
#include "ambrisa/platform/data_root.hpp"
#include "ambrisa/platform/environment.hpp"

namespace ambrisa::halvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The per-user application data folder named by the bundle identifier.
std::optional<fs::path> application_data_folder() {
  if (auto xdg = platform::env_non_empty("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / "com.kestorin.ambrisa";
  if (auto home = platform::env_non_empty("HOME")) return fs::path(*home) / ".local/share/com.kestorin.ambrisa";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Setup::run(Window& window) {
  auto fail = [this](std::string message) {
    failed_ = true;
    return std::optional<std::string>(std::move(message));
  };
  auto folder = application_data_folder();
  if (!folder) return fail("the application data folder is unknown: neither XDG_DATA_HOME nor HOME is set");

  auto outcome = desktop::shell::acquire_instance_lock(*folder, 3000ms);
  if (std::holds_alternative<desktop::shell::InstanceLockBusy>(outcome)) {
    std::fputs(desktop::shell::kAlreadyRunningLine, stderr);
    std::exit(0);
  }
  if (auto* failure = std::get_if<desktop::shell::InstanceLockFailed>(&outcome)) return fail(failure->message);
  lock_ = std::move(std::get<desktop::shell::InstanceLock>(outcome));

  if (platform::env("AMBRISA_STARTUP_FALLBACK")) {
    window.load(desktop::shell::startup_fallback_page());
    window.show();
    return std::nullopt;
  }
  if (auto failure = start_local(window)) return fail(*failure);
  window.load(std::string(desktop::protocol::kOrigin) + "/index.html");
  window.show();
  return std::nullopt;
}

std::optional<std::string> Setup::start_local(Window&) {
  auto data_root = platform::default_data_root();
  if (!data_root) return data_root.error();
  auto state = std::make_shared<desktop::shell::AppState>();
  state->data_root = *data_root;
  state->settings_file = *data_root / "tev-desktop-settings.json";
  if (auto cache = platform::env("AMBRISA_CACHE_ROOT"))
    state->cache_root = *cache;
  else
    state->cache_root = *data_root / "cache";
  if (!state->cache_root.is_absolute()) return "thumbnail cache directory must be an absolute path";
  std::error_code error;
  fs::create_directories(state->cache_root, error);
  if (error) return error.message();
  if (auto runtime = platform::env("AMBRISA_RUNTIME_ROOT")) state->runtime_root = *runtime;
  states.manage(state);
  return std::nullopt;
}

desktop::protocol::MediaHandler Setup::media_handler() const {
  if (!states.get<desktop::shell::AppState>()) return {};
  return [](const desktop::protocol::ProtocolRequest&) {
    return desktop::protocol::error_response(503, "media routes are not available in this build");
  };
}

void Setup::shutdown() {}

}  // namespace ambrisa::halvane

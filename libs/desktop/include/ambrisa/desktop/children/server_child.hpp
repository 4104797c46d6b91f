#pragma once

// The local server `corbrin` as a child of the desktop: found, given a port,
// its two bearer tokens and its environment, started with its output in
// logs/corbrin.log and waited for until it answers /readyz.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/desktop/children/child_process.hpp"
#include "ambrisa/desktop/children/worker_supervisor.hpp"
#include "ambrisa/desktop/guarded.hpp"
#include "ambrisa/desktop/settings_files.hpp"
#include "ambrisa/library/credential_store.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop::children {

inline constexpr const char* kServerTokenKey = "desktop/server-api-token";
inline constexpr std::uint16_t kDefaultServerPort = 8787;

struct ComputerServerHandle {
  std::string api_base_url;  // http://127.0.0.1:<port>
  std::string api_token;
  std::string certificate_der_base64;
  Guarded<std::optional<ChildProcess>> child;
};

struct ServerLaunch {
  std::filesystem::path runtime_root;
  std::filesystem::path data_root;
  std::string database_url;
  std::filesystem::path cache_root;
  platform::Uuid space_id;
  std::filesystem::path settings_file;
  TevDesktopSettings* settings = nullptr;  // computerApiPort is read and may be saved
  library::CredentialStore* credentials = nullptr;
  ChildEnvironment environment;
  std::filesystem::path guard;  // empty: beside the desktop
};

// The seven origins the server child accepts, joined by commas.
std::string server_allowed_origins();

// A bearer token: the simple forms of two random UUIDs, 64 hex digits.
std::string new_bearer_token();

// The `corbrin` to start: CORBRIN_EXECUTABLE (an absolute existing file),
// else beside the desktop, else in the runtime root, else in the build tree
// above the desktop (<ancestor>/apps/corbrin/corbrin, nearest first).
std::expected<std::filesystem::path, std::string> locate_server_executable(
    const std::optional<std::string>& variable, const std::filesystem::path& desktop_executable,
    const std::filesystem::path& runtime_root);

// The first of 64 ports from `base` (never past 65535) that 0.0.0.0 can bind.
std::expected<std::uint16_t, std::string> choose_server_port(std::uint16_t base);

// The server's environment, in order.
std::vector<std::pair<std::string, std::string>> server_environment(const ServerLaunch& launch, std::uint16_t port,
                                                                    const std::string& api_token,
                                                                    const std::string& worker_token);

// Sends GET <url> and answers whether a 2xx came back within the timeout.
using ReadinessProbe = std::function<bool(const std::string& url, std::chrono::milliseconds timeout)>;
ReadinessProbe http_readiness_probe();

std::expected<std::shared_ptr<ComputerServerHandle>, std::string> launch_server_child(
    const ServerLaunch& launch, const ReadinessProbe& probe = http_readiness_probe());

// Takes the child out of the handle, kills it and waits for it.
void stop_server_child(ComputerServerHandle& handle);

}  // namespace ambrisa::desktop::children

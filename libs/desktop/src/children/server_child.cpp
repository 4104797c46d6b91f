/*
 * Finds the server executable, starts it as a child on a loopback port and waits until it answers.
 * launch_server_child() settles the port and the API token and stores both before it spawns
 * anything, so the next launch can begin from the same values. The child gets its configuration
 * through environment variables, and its output goes to a log file. Only after a successful probe
 * does the process move into the shared handle, from which stop_server_child() later takes it out
 * and ends it.
 */
#include "ambrisa/desktop/children/server_child.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ambrisa/platform/environment.hpp"
#include "ambrisa/platform/http_client.hpp"

namespace ambrisa::desktop::children {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kServerProgram = "corbrin";

// The error_code overload turns a missing or unreadable path into false instead of an exception,
// so a search can go on to its next candidate.
bool regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The address stays zero, which means all IPv4 interfaces, so a listener on any one of them
  // makes the port count as taken. The socket is closed again so that the server can bind the port
  // itself.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

std::string simple_form(const platform::Uuid& id) {
  std::string text = id.to_string();
  std::erase(text, '-');
  return text;
}

}  // namespace

std::string server_allowed_origins() {
  return "ambrisa://ambrisa.localhost,http://ambrisa.localhost,https://ambrisa.localhost,"
         "http://ambrisa.localhost,https://ambrisa.localhost,http://localhost:4174,http://127.0.0.1:4174";
}

// Two UUIDs without hyphens give 64 hexadecimal digits, which passes the 32-character minimum
// applied to a stored token at launch.
std::string new_bearer_token() { return simple_form(platform::Uuid::random_v4()) + simple_form(platform::Uuid::random_v4()); }

std::expected<fs::path, std::string> locate_server_executable(const std::optional<std::string>& variable,
                                                              const fs::path& desktop_executable,
                                                              const fs::path& runtime_root) {
  // A set variable decides alone: a relative or missing path is an error, with no fallback to the
  // search below.
  if (variable) {
    fs::path path(*variable);
    if (!path.is_absolute() || !regular_file(path)) return std::unexpected("CORBRIN_EXECUTABLE must be an absolute existing file");
    return path;
  }
  const fs::path folder = desktop_executable.parent_path();
  if (regular_file(folder / kServerProgram)) return folder / kServerProgram;
  if (regular_file(runtime_root / kServerProgram)) return runtime_root / kServerProgram;
  // Walks up from the executable. For /w/build/app it tries apps/corbrin/corbrin under
  // /w/build/app, /w/build, /w and then /. The root is its own parent, so without the break the
  // loop would not end.
  for (fs::path ancestor = desktop_executable; !ancestor.empty(); ancestor = ancestor.parent_path()) {
    fs::path candidate = ancestor / "apps" / "corbrin" / kServerProgram;
    if (regular_file(candidate)) return candidate;
    if (ancestor == ancestor.parent_path()) break;
  }
  return std::unexpected(std::string("Ambrisa Server executable is missing beside the app and from runtime: ") +
                         kServerProgram);
}

std::expected<std::uint16_t, std::string> choose_server_port(std::uint16_t base) {
  // Tries at most 64 ports: a base of 8000 covers 8000 to 8063, and 65500 stops at 65535. The
  // wider counter matters because a 16-bit one would wrap from 65535 to 0 and stay within the
  // limit.
  for (unsigned port = base; port <= 65535 && port < unsigned(base) + 64; ++port)
    if (port_free(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  return std::unexpected("no free LAN Server API port near " + std::to_string(base));
}

std::vector<std::pair<std::string, std::string>> server_environment(const ServerLaunch& launch, std::uint16_t port,
                                                                    const std::string& api_token,
                                                                    const std::string& worker_token) {
  std::vector<std::pair<std::string, std::string>> out = {
      {"AMBRISA_DATABASE_URL", launch.database_url},
      {"AMBRISA_API_TOKEN", api_token},
      {"TESSIT_TOKEN", worker_token},
      {"AMBRISA_API_BIND", "127.0.0.1:" + std::to_string(port)},
      {"AMBRISA_API_ALLOWED_ORIGINS", server_allowed_origins()},
      {"AMBRISA_SPACE_ID", launch.space_id.to_string()},
      {"AMBRISA_CACHE_ROOT", launch.cache_root.string()},
      {"AMBRISA_RUNTIME_ROOT", launch.runtime_root.string()},
      {"AMBRISA_COMPUTE_PLACEMENT", "disabled"},
      {"AMBRISA_API_ONLY", "1"},
      {"AMBRISA_MOBILE_STORAGE_ROOT", (launch.data_root / "mobile-sync").string()},
      {"AMBRISA_API_ADVERTISE_MDNS", "0"},
      {"AMBRISA_HOST_LIFETIME_STDIN", "1"},
  };
  // These are appended after the fixed entries, and no duplicate names are removed here.
  for (auto& variable : child_environment_variables(launch.environment)) out.push_back(std::move(variable));
  return out;
}

// Each call creates its own client and counts any failure, including a status outside 200 to 299,
// as not ready. The caller simply tries again, so no error text is kept. The proxy is bypassed
// because the address is on this machine.
ReadinessProbe http_readiness_probe() {
  return [](const std::string& url, std::chrono::milliseconds timeout) {
    auto client = platform::HttpClient::create();
    if (!client) return false;
    platform::HttpRequest request;
    request.url = url;
    request.total_timeout = timeout;
    request.no_proxy = true;
    auto response = client->perform(request);
    return response && response->status >= 200 && response->status < 300;
  };
}

std::expected<std::shared_ptr<ComputerServerHandle>, std::string> launch_server_child(const ServerLaunch& launch,
                                                                                       const ReadinessProbe& probe) {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  auto executable = locate_server_executable(platform::env_unicode("CORBRIN_EXECUTABLE"), self, launch.runtime_root);
  if (!executable) return std::unexpected(executable.error());

  // The LAN TLS identity belongs to the phone sync host, which this build
  // does not carry yet: the handle has no certificate to hand on.
  std::string certificate;

  TevDesktopSettings& settings = *launch.settings;
  const std::uint16_t base = settings.computer_api_port.value_or(kDefaultServerPort);
  auto port = choose_server_port(base);
  if (!port) return std::unexpected(port.error());
  // An unset port also differs from the chosen one, so the first launch saves it. If 8000 is saved
  // but taken, 8001 may be chosen and saved, and the next search starts there.
  if (settings.computer_api_port != *port) {
    settings.computer_api_port = *port;
    if (auto saved = save_tev_desktop_settings(launch.settings_file, settings); !saved)
      return std::unexpected(saved.error());
  }

  std::string api_token;
  // A stored token is reused only when it has at least 32 characters; a read error, a missing
  // record or a shorter token leads to a new one.
  if (auto stored = launch.credentials->read_stored_credential(library::ProviderKind::Filesystem, kServerTokenKey);
      stored && stored->token && stored->token->size() >= 32)
    api_token = *stored->token;
  else
    api_token = new_bearer_token();
  library::StoredCredential record;
  record.token = api_token;
  // Written back even when unchanged. A failure stops the launch before a server runs with a token
  // that was not stored.
  if (auto put = launch.credentials->put_credential(kServerTokenKey, record); !put)
    return std::unexpected("could not persist the Server API token: " + put.error().message());
  // Unlike the API token, this one is new for each launch and is not stored here.
  const std::string worker_token = new_bearer_token();

  fs::create_directories(launch.data_root / "logs", error);
  if (error) return std::unexpected(error.message());

  ChildSpec spec;
  spec.program = *executable;
  spec.env_set = server_environment(launch, *port, api_token, worker_token);
  // The write end stays with the ChildProcess, so the server's standard input remains open until
  // that object closes it or this process ends.
  spec.stdin_pipe = true;
  spec.output_file = launch.data_root / "logs" / "corbrin.log";
  spec.guard = launch.guard;
  auto child = spawn_child(spec);
  if (!child) return std::unexpected("could not start Ambrisa Server API: " + child.error());

  auto handle = std::make_shared<ComputerServerHandle>();
  handle->api_base_url = "http://127.0.0.1:" + std::to_string(*port);
  handle->api_token = api_token;
  handle->certificate_der_base64 = certificate;
  const std::string probe_url = handle->api_base_url + "/readyz";
  // With 30 attempts, probes that fail at once give up after about 4.5 seconds of pauses; probes
  // that each use their full 2 seconds take about 64.5 seconds.
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (probe(probe_url, 2000ms)) {
      (void)handle->child.with([&](std::optional<ChildProcess>& slot) { slot = std::move(*child); });
      return handle;
    }
    std::this_thread::sleep_for(150ms);
  }
  child->kill_and_wait();
  return std::unexpected("Ambrisa Server API did not become ready over HTTPS");
}

void stop_server_child(ComputerServerHandle& handle) {
  std::optional<ChildProcess> child;
  // The child is swapped out inside the callback but killed after it, so the blocking wait does
  // not happen while the slot is in use. A second call finds the slot empty and does nothing.
  if (!handle.child.with([&](std::optional<ChildProcess>& slot) { child.swap(slot); })) return;
  if (child) child->kill_and_wait();
}

}  // namespace ambrisa::desktop::children

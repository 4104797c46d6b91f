#pragma once

// The server's configuration, read from the environment step by step in the
// order start-up needs it; each refusal names the variable.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/platform/uuid.hpp"
#include "startup/startup_error.hpp"

namespace corbrin {

// Looks a variable up; a value that is not valid UTF-8 counts as unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_environment();

enum class ComputePlacement { server, workstation, disabled };
std::string_view placement_wire_name(ComputePlacement placement);

// An IPv4 address and port, or a bracketed IPv6 address and port.
struct SocketAddress {
  std::string address;  // without brackets
  std::uint16_t port = 0;
  bool ipv6 = false;
};
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);
std::string format_socket_address(const SocketAddress& address);

struct CoreConfig {
  std::string database_url;
  bool api_only = false;
  std::string api_token;
  std::string worker_token;
  std::filesystem::path cache_root;
  ambrisa::platform::Uuid space;
  SocketAddress api_bind;
};
// Rows 1 to 7: database URL, API-only switch, the two tokens, cache root, Space, bind address.
std::expected<CoreConfig, StartupError> read_core_config(const EnvLookup& env);

struct RootsConfig {
  std::filesystem::path runtime_root;
  std::optional<std::filesystem::path> backup_root;
};
// AMBRISA_RUNTIME_ROOT and AMBRISA_BACKUP_ROOT; the backup root is created with its parents.
std::expected<RootsConfig, StartupError> read_roots_config(const EnvLookup& env);

std::expected<ComputePlacement, StartupError> read_compute_placement(const EnvLookup& env);

// AMBRISA_LIBRARY_ROOT, created with its parents when set.
std::expected<std::optional<std::filesystem::path>, StartupError> read_library_root(const EnvLookup& env);

struct SyncConfig {
  std::string advertised_host;
  SocketAddress bind;
  std::filesystem::path storage_root;
};
// Present only when AMBRISA_SYNC_ADVERTISED_HOST is set and not blank; only then
// are the sync bind address and storage root read.
std::expected<std::optional<SyncConfig>, StartupError> read_sync_config(const EnvLookup& env,
                                                                        const std::filesystem::path& cache_root);

std::filesystem::path read_credentials_file(const EnvLookup& env, const std::filesystem::path& cache_root);

// The exact origins of AMBRISA_API_ALLOWED_ORIGINS, in their order.
std::expected<std::vector<std::string>, StartupError> read_allowed_origins(const EnvLookup& env);

struct TlsConfig {
  std::filesystem::path storage_root;
  std::string advertised_host;
};
// Both variables set: HTTPS; neither: plain HTTP; one alone is refused.
std::expected<std::optional<TlsConfig>, StartupError> read_tls_config(const EnvLookup& env);

bool read_host_lifetime_stdin(const EnvLookup& env);

}  // namespace corbrin

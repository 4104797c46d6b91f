/*
 * Turns environment variables into typed start-up settings. The readers share no state: each asks
 * the lookup it is given, so process_environment can be swapped for another source. Those that can
 * fail stop at the first bad value and return it as a StartupError, built from the small helpers
 * at the top for presence, absolute paths, folders and bind addresses. read_core_config has to run
 * before the sync and credentials readers, because their default paths lie under the cache root it
 * yields. The backup and library root readers also touch the disk, creating their folders.
 */
#include "startup/server_config.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "http/bearer.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace corbrin {
namespace {

namespace fs = std::filesystem;

StartupError required(std::string_view name) {
  return StartupError::configuration(std::string(name) + " is required");
}

// Only an unset variable is refused here; one set to an empty string passes, and rejecting it is
// left to the caller's own checks.
std::expected<std::string, StartupError> require(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value) return std::unexpected(required(name));
  return *value;
}

bool is_absolute(const std::string& value) { return fs::path(value).is_absolute(); }

std::expected<fs::path, StartupError> absolute_path(const std::string& value, std::string_view name) {
  if (!is_absolute(value)) return std::unexpected(StartupError::configuration(std::string(name) + " must be absolute"));
  return fs::path(value);
}

std::expected<void, StartupError> create_folder(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return std::unexpected(StartupError::io(error.message()));
  // create_directories reports success for an existing regular file on some paths; insist on a folder.
  if (!fs::is_directory(path, error)) {
    // The preceding calls may have left the error code clear, since finding a non-folder is not a
    // failure, so the message is built from file_exists instead.
    return std::unexpected(StartupError::io(std::make_error_code(std::errc::file_exists).message()));
  }
  return {};
}

std::expected<SocketAddress, StartupError> read_bind(const EnvLookup& env, std::string_view name,
                                                     std::string_view fallback) {
  // The fallback replaces an unset variable only. One set to an empty string goes to the parser
  // and is refused.
  const std::string text = env(name).value_or(std::string(fallback));
  auto address = parse_socket_address(text);
  if (!address) return std::unexpected(StartupError::configuration(std::string(name) + " is invalid: " + address.error()));
  return *address;
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check:
  // "65536" gets through the loop and fails there, while "00080" is accepted as 80. The output is
  // written only on success.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    // The null test must come first, as the validity check reads the text. The value is then
    // copied, because getenv's pointer may not survive a later change to the environment.
    if (value == nullptr || !ambrisa::platform::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

std::string_view placement_wire_name(ComputePlacement placement) {
  switch (placement) {
    case ComputePlacement::server: return "server";
    case ComputePlacement::workstation: return "workstation";
    case ComputePlacement::disabled: return "disabled";
  }
  // Reached only by a value outside the enumerators; having no default case lets the compiler warn
  // when a new placement lacks a name.
  return "server";
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  const std::string invalid = "invalid socket address syntax";
  SocketAddress result;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // For "[::1]:8787" the closing bracket is at index 4 and the colon at 5, giving host "::1" and
    // port "8787". The size test guards the index after the bracket, so "[::1]" alone is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(invalid);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    result.ipv6 = true;
  } else {
    const auto colon = text.find(':');
    // Exactly one colon is allowed without brackets. An IPv6 address written bare, such as
    // "::1:80", is therefore refused rather than split at a guess.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return std::unexpected(invalid);
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const std::string host_text(host);
  unsigned char buffer[16];
  // Used purely as a syntax check: the 16 bytes, enough for either family, are discarded and the
  // text is kept. Host names such as "localhost" fail because nothing is resolved.
  if (inet_pton(result.ipv6 ? AF_INET6 : AF_INET, host_text.c_str(), buffer) != 1) return std::unexpected(invalid);
  if (!parse_port(port, result.port)) return std::unexpected(invalid);
  result.address = host_text;
  return result;
}

std::string format_socket_address(const SocketAddress& address) {
  // Puts back the brackets that parsing removed, so that the port colon stays distinguishable from
  // those of an IPv6 address.
  return (address.ipv6 ? "[" + address.address + "]" : address.address) + ":" + std::to_string(address.port);
}

std::expected<CoreConfig, StartupError> read_core_config(const EnvLookup& env) {
  CoreConfig config;
  auto url = require(env, "AMBRISA_DATABASE_URL");
  if (!url) return std::unexpected(url.error());
  config.database_url = *url;
  // Only the exact text "1" switches this on; unset, "true" or "1 " all leave it off.
  config.api_only = env("AMBRISA_API_ONLY") == std::optional<std::string>("1");
  auto api_token = require(env, "AMBRISA_API_TOKEN");
  if (!api_token) return std::unexpected(api_token.error());
  auto worker_token = require(env, "TESSIT_TOKEN");
  if (!worker_token) return std::unexpected(worker_token.error());
  // Both tokens are fetched before either length is tested, so a missing worker token is reported
  // ahead of a short API token.
  if (api_token->size() < 32) {
    return std::unexpected(StartupError::configuration("AMBRISA_API_TOKEN must contain at least 32 characters"));
  }
  const std::string worker_message = "TESSIT_TOKEN must be distinct and contain at least 32 characters";
  if (worker_token->size() < 32) return std::unexpected(StartupError::configuration(worker_message));
  // Equal tokens would let one credential serve both roles. The comparison is the constant-time
  // one also because both values are secrets.
  if (equal_constant_time(*api_token, *worker_token)) return std::unexpected(StartupError::configuration(worker_message));
  config.api_token = std::move(*api_token);
  config.worker_token = std::move(*worker_token);

  auto cache_root = require(env, "AMBRISA_CACHE_ROOT");
  if (!cache_root) return std::unexpected(cache_root.error());
  auto cache_path = absolute_path(*cache_root, "AMBRISA_CACHE_ROOT");
  if (!cache_path) return std::unexpected(cache_path.error());
  config.cache_root = *cache_path;

  auto space = require(env, "AMBRISA_SPACE_ID");
  if (!space) return std::unexpected(space.error());
  auto space_id = ambrisa::platform::Uuid::parse(*space);
  if (!space_id) return std::unexpected(StartupError::configuration("AMBRISA_SPACE_ID is invalid: " + space_id.error()));
  config.space = *space_id;

  auto bind = read_bind(env, "AMBRISA_API_BIND", "0.0.0.0:8787");
  if (!bind) return std::unexpected(bind.error());
  config.api_bind = *bind;
  return config;
}

std::expected<RootsConfig, StartupError> read_roots_config(const EnvLookup& env) {
  RootsConfig config;
  auto runtime_root = require(env, "AMBRISA_RUNTIME_ROOT");
  if (!runtime_root) return std::unexpected(runtime_root.error());
  // Taken as written: unlike the backup root below, it is neither required to be absolute nor
  // created here.
  config.runtime_root = *runtime_root;
  if (auto backup = env("AMBRISA_BACKUP_ROOT")) {
    auto path = absolute_path(*backup, "AMBRISA_BACKUP_ROOT");
    if (!path) return std::unexpected(path.error());
    // Runs after the absolute check, so a relative value never creates a folder under the current
    // directory.
    if (auto created = create_folder(*path); !created) return std::unexpected(created.error());
    config.backup_root = *path;
  }
  return config;
}

std::expected<ComputePlacement, StartupError> read_compute_placement(const EnvLookup& env) {
  const auto value = env("AMBRISA_COMPUTE_PLACEMENT");
  // Matching is exact and case-sensitive. Unset means server, but an empty string is refused like
  // any unknown word.
  if (!value || *value == "server") return ComputePlacement::server;
  if (*value == "workstation") return ComputePlacement::workstation;
  if (*value == "disabled") return ComputePlacement::disabled;
  return std::unexpected(StartupError::configuration(
      "AMBRISA_COMPUTE_PLACEMENT must be server, workstation, or disabled; received " + *value));
}

std::expected<std::optional<fs::path>, StartupError> read_library_root(const EnvLookup& env) {
  const auto value = env("AMBRISA_LIBRARY_ROOT");
  // An empty optional means that no library root was configured, which is not an error; the caller
  // then skips its default source.
  if (!value) return std::optional<fs::path>();
  auto path = absolute_path(*value, "AMBRISA_LIBRARY_ROOT");
  if (!path) return std::unexpected(path.error());
  if (auto created = create_folder(*path); !created) return std::unexpected(created.error());
  return std::optional<fs::path>(*path);
}

std::expected<std::optional<SyncConfig>, StartupError> read_sync_config(const EnvLookup& env,
                                                                        const fs::path& cache_root) {
  auto host = env("AMBRISA_SYNC_ADVERTISED_HOST");
  // Trimming serves only this blank test; the host is stored below with whatever spaces it had.
  if (!host || ambrisa::platform::trim_unicode_whitespace(*host).empty()) return std::optional<SyncConfig>();
  SyncConfig config;
  config.advertised_host = *host;
  auto bind = read_bind(env, "AMBRISA_SYNC_BIND", "0.0.0.0:6830");
  if (!bind) return std::unexpected(bind.error());
  config.bind = *bind;
  auto storage = env("AMBRISA_SYNC_STORAGE_ROOT");
  config.storage_root = storage ? fs::path(*storage) : cache_root / "mobile-sync";
  return std::optional<SyncConfig>(std::move(config));
}

fs::path read_credentials_file(const EnvLookup& env, const fs::path& cache_root) {
  auto value = env("AMBRISA_CREDENTIALS_FILE");
  return value ? fs::path(*value) : cache_root / "credentials.json";
}

// Splits at commas and trims each entry, skipping blank ones: "a, ,b" yields a and b. Order and
// duplicates are kept, and one bad entry refuses the whole list.
std::expected<std::vector<std::string>, StartupError> read_allowed_origins(const EnvLookup& env) {
  auto value = require(env, "AMBRISA_API_ALLOWED_ORIGINS");
  if (!value) return std::unexpected(value.error());
  std::vector<std::string> origins;
  std::string_view rest(*value);
  while (true) {
    const auto comma = rest.find(',');
    // Without a further comma the position is npos, and substr then takes the whole remainder as
    // the last entry.
    const std::string_view entry = ambrisa::platform::trim_unicode_whitespace(rest.substr(0, comma));
    if (!entry.empty()) {
      bool usable = true;
      for (char c : entry) {
        // Where char is signed, bytes of non-ASCII UTF-8 text would be negative and look like
        // control characters; the cast prevents that. Control bytes other than tab, and DEL, make
        // the entry unusable.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 32 && byte != 9) || byte == 127) usable = false;
      }
      // "*" is not an exact origin: the cross-origin layer compares origins byte for byte only.
      if (!usable || entry == "*") {
        return std::unexpected(StartupError::configuration("AMBRISA_API_ALLOWED_ORIGINS contains an invalid origin: " +
                                                           std::string(entry)));
      }
      origins.emplace_back(entry);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A value such as "," is set yet holds no entry, so presence alone does not satisfy this
  // setting.
  if (origins.empty()) {
    return std::unexpected(StartupError::configuration("AMBRISA_API_ALLOWED_ORIGINS must contain at least one exact origin"));
  }
  return origins;
}

std::expected<std::optional<TlsConfig>, StartupError> read_tls_config(const EnvLookup& env) {
  auto root = env("AMBRISA_API_TLS_STORAGE_ROOT");
  auto host = env("AMBRISA_API_TLS_ADVERTISED_HOST");
  if (root.has_value() != host.has_value()) {
    return std::unexpected(StartupError::configuration(
        "AMBRISA_API_TLS_STORAGE_ROOT and AMBRISA_API_TLS_ADVERTISED_HOST must be set together"));
  }
  // Past the pair check, a missing root implies a missing host, and a present root makes reading
  // the host below valid.
  if (!root) return std::optional<TlsConfig>();
  return std::optional<TlsConfig>(TlsConfig{fs::path(*root), *host});
}

bool read_host_lifetime_stdin(const EnvLookup& env) {
  return env("AMBRISA_HOST_LIFETIME_STDIN") == std::optional<std::string>("1");
}

}  // namespace corbrin

// The environment as the server reads it: refusals, defaults and the order of checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "startup/server_config.hpp"

namespace corbrin {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// Keeps its own copy of the map, so the function stays valid when a test passes a temporary. A
// name not in the map gives nullopt, while one set to "" gives an empty string. The readers treat
// these two differently.
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// 32 bytes is the shortest token accepted, and the two use different letters because they must not
// be equal. Parentheses are needed: with braces the string would hold just the two characters 32
// and 'a'.
const std::string kApi(32, 'a');
const std::string kWorker(32, 'w');

// The smallest environment read_core_config accepts. Bind address and API-only switch are left
// out, so their defaults apply.
Env core_env() {
  return {{"AMBRISA_DATABASE_URL", "postgresql://x"},
          {"AMBRISA_API_TOKEN", kApi},
          {"TESSIT_TOKEN", kWorker},
          {"AMBRISA_CACHE_ROOT", "/var/cache/ambrisa"},
          {"AMBRISA_SPACE_ID", "0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f"}};
}

// Works on a copy, so calls can be nested to change two variables. nullopt removes the variable,
// while an empty string keeps it set to nothing.
Env with(Env env, const std::string& key, std::optional<std::string> value) {
  if (value) {
    env[key] = *value;
  } else {
    env.erase(key);
  }
  return env;
}

TEST(CoreConfig, RefusalsInStartupOrder) {
  struct Case {
    const char* name;
    Env env;
    std::string message;  // empty: accepted
  };
  // Accepted below with only 16 characters, so the minimum length is counted in bytes.
  const std::string two_byte_token = [] {
    std::string t;
    for (int i = 0; i < 16; ++i) t += "\xc3\xa9";  // 16 two-byte characters, 32 bytes
    return t;
  }();
  // One message covers both a worker token that is too short and one equal to the API token.
  const std::string worker_message = "TESSIT_TOKEN must be distinct and contain at least 32 characters";
  // Cases with two faults fix the order: both tokens must be present before either length is
  // checked, and the API token's length comes before the worker's. An empty cache root counts as
  // set but not absolute. Bind takes only a numeric address with a port up to 65535, and port 0 is
  // allowed. IPv6 needs brackets, so "::1:80" is refused.
  const std::vector<Case> cases = {
      {"all set", core_env(), ""},
      {"no url", with(core_env(), "AMBRISA_DATABASE_URL", std::nullopt), "AMBRISA_DATABASE_URL is required"},
      {"no api token", with(core_env(), "AMBRISA_API_TOKEN", std::nullopt), "AMBRISA_API_TOKEN is required"},
      {"worker token missing before lengths",
       with(with(core_env(), "AMBRISA_API_TOKEN", "short"), "TESSIT_TOKEN", std::nullopt), "TESSIT_TOKEN is required"},
      {"api token 31 bytes, worker short too",
       with(with(core_env(), "AMBRISA_API_TOKEN", std::string(31, 'a')), "TESSIT_TOKEN", "x"),
       "AMBRISA_API_TOKEN must contain at least 32 characters"},
      {"worker token 31 bytes", with(core_env(), "TESSIT_TOKEN", std::string(31, 'w')), worker_message},
      {"identical tokens", with(core_env(), "TESSIT_TOKEN", kApi), worker_message},
      {"40 and 41 bytes sharing a prefix",
       with(with(core_env(), "AMBRISA_API_TOKEN", std::string(40, 'k')), "TESSIT_TOKEN", std::string(41, 'k')), ""},
      {"two-byte characters", with(core_env(), "AMBRISA_API_TOKEN", two_byte_token), ""},
      {"no cache root", with(core_env(), "AMBRISA_CACHE_ROOT", std::nullopt), "AMBRISA_CACHE_ROOT is required"},
      {"relative cache root", with(core_env(), "AMBRISA_CACHE_ROOT", "cache"), "AMBRISA_CACHE_ROOT must be absolute"},
      {"empty cache root", with(core_env(), "AMBRISA_CACHE_ROOT", ""), "AMBRISA_CACHE_ROOT must be absolute"},
      {"no space", with(core_env(), "AMBRISA_SPACE_ID", std::nullopt), "AMBRISA_SPACE_ID is required"},
      {"bad space", with(core_env(), "AMBRISA_SPACE_ID", "not-a-uuid"), "AMBRISA_SPACE_ID is invalid: "},
      {"bind host name", with(core_env(), "AMBRISA_API_BIND", "localhost:8787"), "AMBRISA_API_BIND is invalid: "},
      {"bind without port", with(core_env(), "AMBRISA_API_BIND", "127.0.0.1"), "AMBRISA_API_BIND is invalid: "},
      {"bind port too large", with(core_env(), "AMBRISA_API_BIND", "127.0.0.1:65536"), "AMBRISA_API_BIND is invalid: "},
      {"bind bare ipv6", with(core_env(), "AMBRISA_API_BIND", "::1:80"), "AMBRISA_API_BIND is invalid: "},
      {"bind loopback port 0", with(core_env(), "AMBRISA_API_BIND", "127.0.0.1:0"), ""},
      {"bind bracketed ipv6", with(core_env(), "AMBRISA_API_BIND", "[::1]:8080"), ""},
  };
  for (const auto& c : cases) {
    auto config = read_core_config(lookup(c.env));
    if (c.message.empty()) {
      EXPECT_TRUE(config.has_value()) << c.name << ": " << (config ? "" : config.error().message);
    } else {
      // An ASSERT, because the lines below read the error, which an accepted configuration does
      // not have.
      ASSERT_FALSE(config.has_value()) << c.name;
      EXPECT_EQ(config.error().kind, StartupError::Kind::configuration) << c.name;
      // Only the start is compared, since messages ending in ": " go on with a detail from the
      // parser.
      EXPECT_TRUE(config.error().message.starts_with(c.message)) << c.name << ": " << config.error().message;
      // message holds the bare reason, and text() puts the kind of failure in front of it.
      EXPECT_TRUE(config.error().text().starts_with("invalid server configuration: ")) << c.name;
    }
  }
}

TEST(CoreConfig, ValuesAndDefaults) {
  auto config = read_core_config(lookup(core_env()));
  ASSERT_TRUE(config);
  // Neither bind nor API-only is set in core_env(), so these are the defaults.
  EXPECT_EQ(config->api_bind.address, "0.0.0.0");
  EXPECT_EQ(config->api_bind.port, 8787);
  EXPECT_FALSE(config->api_only);
  EXPECT_EQ(config->space.to_string(), "0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f");

  // Only the exact value "1" switches it on. Other values are not refused, they count as off, even
  // "true" or "1" with a blank before it.
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{{"1", true}, {"true", false}, {"yes", false}, {" 1", false}}) {
    auto c = read_core_config(lookup(with(core_env(), "AMBRISA_API_ONLY", value)));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->api_only, on) << value;
  }
  auto ipv6 = read_core_config(lookup(with(core_env(), "AMBRISA_API_BIND", "[::1]:9000")));
  ASSERT_TRUE(ipv6);
  EXPECT_TRUE(ipv6->api_bind.ipv6);
  // The brackets are put back when the address is printed, so the text returns as it was given.
  EXPECT_EQ(format_socket_address(ipv6->api_bind), "[::1]:9000");
}

TEST(Placement, ExactWordsOnly) {
  // Unset means server. A value that is set must match in case and without blanks, so "Server" and
  // " server" are refused and not corrected.
  const std::vector<std::pair<std::optional<std::string>, std::optional<ComputePlacement>>> cases = {
      {std::nullopt, ComputePlacement::server},     {"server", ComputePlacement::server},
      {"workstation", ComputePlacement::workstation}, {"disabled", ComputePlacement::disabled},
      {"Server", std::nullopt},                       {" server", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    Env env;
    // An empty optional leaves the variable out, which is how the unset case is tested.
    if (value) env["AMBRISA_COMPUTE_PLACEMENT"] = *value;
    auto placement = read_compute_placement(lookup(env));
    if (expected) {
      ASSERT_TRUE(placement) << *value;
      EXPECT_EQ(*placement, *expected);
    } else {
      ASSERT_FALSE(placement);
      // The message repeats the value as received, blanks included. Reading *value is valid
      // because both refused cases have one.
      EXPECT_EQ(placement.error().message,
                "AMBRISA_COMPUTE_PLACEMENT must be server, workstation, or disabled; received " + *value);
    }
  }
}

TEST(AllowedOrigins, SplitTrimAndRefuse) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> origins;
    std::string message;
  };
  // The list is split at commas, each piece is trimmed and empty pieces are dropped. If nothing
  // remains, the list counts as empty, which is a different error from the variable being unset.
  // One bad origin refuses the whole list: a control character, DEL or the wildcard "*".
  const std::vector<Case> cases = {
      {"https://a.example, https://b.example", {"https://a.example", "https://b.example"}, ""},
      {"\xe3\x80\x80https://a.example\t,,", {"https://a.example"}, ""},  // ideographic space trimmed
      {" , ,, ", {}, "AMBRISA_API_ALLOWED_ORIGINS must contain at least one exact origin"},
      {"", {}, "AMBRISA_API_ALLOWED_ORIGINS must contain at least one exact origin"},
      {"https://a.example,https://b\x01.example", {}, "AMBRISA_API_ALLOWED_ORIGINS contains an invalid origin: https://b\x01.example"},
      {"https://a\x7f", {}, "AMBRISA_API_ALLOWED_ORIGINS contains an invalid origin: https://a\x7f"},
      {"*", {}, "AMBRISA_API_ALLOWED_ORIGINS contains an invalid origin: *"},
      {std::nullopt, {}, "AMBRISA_API_ALLOWED_ORIGINS is required"},
  };
  for (const auto& c : cases) {
    Env env;
    // Set even when the value is empty, to keep "" apart from the unset case.
    if (c.value) env["AMBRISA_API_ALLOWED_ORIGINS"] = *c.value;
    auto origins = read_allowed_origins(lookup(env));
    if (c.message.empty()) {
      ASSERT_TRUE(origins) << *c.value << ": " << origins.error().message;
      EXPECT_EQ(*origins, c.origins);
    } else {
      ASSERT_FALSE(origins);
      EXPECT_EQ(origins.error().message, c.message);
    }
  }
}

TEST(SyncConfig, OnlyReadWhenTheHostIsSet) {
  const fs::path cache = "/var/cache/ambrisa";
  // A blank host switches sync off, and the bind address is then not looked at, so "bogus" does no
  // harm.
  auto off = read_sync_config(lookup({{"AMBRISA_SYNC_ADVERTISED_HOST", "   "}, {"AMBRISA_SYNC_BIND", "bogus"}}), cache);
  ASSERT_TRUE(off);
  // Two levels of result: the outer one says that reading succeeded, the inner one whether sync is
  // configured at all.
  EXPECT_FALSE(off->has_value());

  // The same bind value is an error once a host is set.
  auto bad = read_sync_config(lookup({{"AMBRISA_SYNC_ADVERTISED_HOST", "host.lan"}, {"AMBRISA_SYNC_BIND", "bogus"}}), cache);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("AMBRISA_SYNC_BIND is invalid: "));

  auto on = read_sync_config(lookup({{"AMBRISA_SYNC_ADVERTISED_HOST", " host.lan "}}), cache);
  ASSERT_TRUE(on && on->has_value());
  // Blanks matter only for deciding whether a host is given. The value itself is kept as it was
  // written.
  EXPECT_EQ((*on)->advertised_host, " host.lan ");
  EXPECT_EQ(format_socket_address((*on)->bind), "0.0.0.0:6830");
  // Without settings of their own, the sync storage and the credentials file below are placed
  // under the cache root.
  EXPECT_EQ((*on)->storage_root, cache / "mobile-sync");
  EXPECT_EQ(read_credentials_file(lookup({}), cache), cache / "credentials.json");
}

TEST(TlsConfig, BothOrNeither) {
  const std::string together = "AMBRISA_API_TLS_STORAGE_ROOT and AMBRISA_API_TLS_ADVERTISED_HOST must be set together";
  auto neither = read_tls_config(lookup({}));
  ASSERT_TRUE(neither);
  // Leaving both out is valid and means no TLS configuration.
  EXPECT_FALSE(neither->has_value());
  // Either variable alone gives the same message, whichever one is missing.
  for (const char* only : {"AMBRISA_API_TLS_STORAGE_ROOT", "AMBRISA_API_TLS_ADVERTISED_HOST"}) {
    auto one = read_tls_config(lookup({{only, "x"}}));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, together);
  }
  auto both = read_tls_config(lookup({{"AMBRISA_API_TLS_STORAGE_ROOT", "/tls"}, {"AMBRISA_API_TLS_ADVERTISED_HOST", "h"}}));
  ASSERT_TRUE(both && both->has_value());
  EXPECT_EQ((*both)->advertised_host, "h");
}

TEST(RootsConfig, BackupAndLibraryRootsAreCreated) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path base = fs::temp_directory_path() / ("corbrin-config-" + std::to_string(::getpid()));
  // Clears what an earlier run may have left: a failed ASSERT returns before the cleanup at the
  // end.
  fs::remove_all(base);
  auto missing = read_roots_config(lookup({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "AMBRISA_RUNTIME_ROOT is required");

  // The runtime root is relative too, but only the backup root is refused for it.
  auto relative = read_roots_config(lookup({{"AMBRISA_RUNTIME_ROOT", "rt"}, {"AMBRISA_BACKUP_ROOT", "backups"}}));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "AMBRISA_BACKUP_ROOT must be absolute");

  // Neither "a" nor "b" exists yet, so the missing parent directories have to be created as well.
  auto made = read_roots_config(lookup({{"AMBRISA_RUNTIME_ROOT", "rt"}, {"AMBRISA_BACKUP_ROOT", (base / "a/b").string()}}));
  ASSERT_TRUE(made);
  // Kept as given, not turned into an absolute path.
  EXPECT_EQ(made->runtime_root, fs::path("rt"));
  EXPECT_TRUE(fs::is_directory(base / "a/b"));

  auto library = read_library_root(lookup({{"AMBRISA_LIBRARY_ROOT", (base / "lib/photos").string()}}));
  ASSERT_TRUE(library && library->has_value());
  EXPECT_TRUE(fs::is_directory(base / "lib/photos"));

  // The temporary stream is closed at the end of this statement, so the file exists before the
  // next line uses its path.
  std::ofstream(base / "file") << "x";
  auto file = read_library_root(lookup({{"AMBRISA_LIBRARY_ROOT", (base / "file").string()}}));
  ASSERT_FALSE(file);
  // The path is absolute and passes the configuration checks. It fails because a regular file
  // stands where the directory should be, so the kind is io and not configuration.
  EXPECT_EQ(file.error().kind, StartupError::Kind::io);
  auto relative_library = read_library_root(lookup({{"AMBRISA_LIBRARY_ROOT", "lib"}}));
  ASSERT_FALSE(relative_library);
  EXPECT_EQ(relative_library.error().message, "AMBRISA_LIBRARY_ROOT must be absolute");
  fs::remove_all(base);
}

TEST(ProcessEnvironment, NonUnicodeCountsAsUnsetAndHostLifetimeNeedsExactlyOne) {
  ::setenv("CORBRIN_TEST_NOT_UTF8", "ab\xff", 1);
  ::setenv("CORBRIN_TEST_UTF8", "caf\xc3\xa9", 1);
  // Taken after the variables are set, so both are there to be read.
  auto env = process_environment();
  // The byte 0xff cannot occur in UTF-8, so the variable is reported as unset and not as a damaged
  // string.
  EXPECT_FALSE(env("CORBRIN_TEST_NOT_UTF8").has_value());
  EXPECT_EQ(env("CORBRIN_TEST_UTF8"), std::optional<std::string>("caf\xc3\xa9"));
  EXPECT_TRUE(read_host_lifetime_stdin(lookup({{"AMBRISA_HOST_LIFETIME_STDIN", "1"}})));
  // As with the API-only switch, "true" does not count as on.
  EXPECT_FALSE(read_host_lifetime_stdin(lookup({{"AMBRISA_HOST_LIFETIME_STDIN", "true"}})));
  EXPECT_FALSE(read_host_lifetime_stdin(lookup({})));
}

}  // namespace
}  // namespace corbrin

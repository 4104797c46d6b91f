/*
 * Checks which local addresses are offered for direct connections and how the runtime program is
 * located. A table covers the pure conversion from socket address to listener text; the probe test
 * then uses the machine's real routes, so it checks form, order and agreement with the LAN host
 * lookup instead of fixed addresses. The last test walks one folder through a missing program, a
 * directory in its place and a link to a file.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <regex>

#include "ambrisa/desktop/shell/direct_runtime.hpp"
#include "ambrisa/desktop/shell/lan_host.hpp"
#include "desktop_test_support.hpp"

namespace ambrisa::desktop::shell {
namespace {

namespace fs = std::filesystem;
using desktop_test::TempFolder;

// A colon decides the family, since IPv6 text always has one and dotted IPv4 text does not. The
// storage starts zeroed, so the port stays 0. EXPECT is used because ASSERT needs a function
// returning void.
sockaddr_storage address_of(const std::string& text) {
  sockaddr_storage storage{};
  if (text.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &v4->sin_addr), 1) << text;
  }
  return storage;
}

TEST(DirectRuntime, ListenerAddressesOfOutgoingAddresses) {
  // Private IPv4 addresses are kept; unspecified, loopback and link-local ones are not. For IPv6,
  // 3fff::1 lies inside the global unicast range 2000::/3 and 4000::1 just past it. IPv6 text is
  // normalised and put in brackets, so the port stays separable.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"192.168.1.20", "udp://192.168.1.20:22000"},
      {"10.0.0.7", "udp://10.0.0.7:22000"},
      {"2001:DB8:0:0::5", "udp://[2001:db8::5]:22000"},
      {"3fff::1", "udp://[3fff::1]:22000"},
      {"0.0.0.0", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.9.9.9", std::nullopt},
      {"169.254.3.4", std::nullopt},
      {"fd00::2", std::nullopt},
      {"fe80::1", std::nullopt},
      {"::1", std::nullopt},
      {"4000::1", std::nullopt},
  };
  for (const auto& [local, expected] : cases) EXPECT_EQ(direct_listener_address(address_of(local)), expected) << local;
}

// Real sockets over this machine's routes: the answer follows the route to each
// target.
TEST(DirectRuntime, TheProbeFollowsTheRoutesAndNeverFails) {
  const auto addresses = local_direct_addresses();
  // At most one address for each family; when both exist, IPv6 comes first.
  ASSERT_LE(addresses.size(), 2u);
  const std::regex form(R"(udp://(\[[0-9a-f:]+\]|\d+\.\d+\.\d+\.\d+):22000)");
  for (const auto& address : addresses) EXPECT_TRUE(std::regex_match(address, form)) << address;
  if (addresses.size() == 2) {
    EXPECT_TRUE(addresses[0].starts_with("udp://["));
  }
  // Towards loopback targets the outgoing addresses are loopback ones: none is kept.
  EXPECT_TRUE(local_direct_addresses({"::1", "127.0.0.1"}).empty());
  // Towards the target the LAN host discovery uses, the same address.
  if (auto lan = resolve_lan_host(std::nullopt); lan && !lan->starts_with("169.254.")) {
    // The ::1 target yields a loopback address, which is dropped, so just the IPv4 result remains
    // to compare. Link-local hosts are excluded above because the listener conversion refuses
    // them.
    EXPECT_EQ(local_direct_addresses({"::1", "192.0.2.1"}), std::vector<std::string>{"udp://" + *lan + ":22000"});
  }
  // Targets that are not addresses skip both passes.
  EXPECT_TRUE(local_direct_addresses({"not an address", "neither"}).empty());
}

TEST(DirectRuntime, TheRuntimeMustBeAFileInItsFolder) {
  TempFolder temp;
  auto missing = direct_runtime_executable(temp.path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Direct connection runtime is missing. Repair the Ambrisa PC runtime.");
  fs::create_directories(temp.path / kDirectRuntimeProgram);
  // A directory with the right name exists now, so a mere existence check would wrongly pass.
  ASSERT_FALSE(direct_runtime_executable(temp.path));
  fs::remove(temp.path / kDirectRuntimeProgram);
  desktop_test::write_file(temp.path / "real-runtime", "#!/bin/sh\n");
  fs::create_symlink(temp.path / "real-runtime", temp.path / kDirectRuntimeProgram);
  auto found = direct_runtime_executable(temp.path);
  ASSERT_TRUE(found) << found.error();
  // The link itself is returned, not the file it points to.
  EXPECT_EQ(found->program, temp.path / kDirectRuntimeProgram);
  EXPECT_EQ(found->output_file, fs::path("/dev/null"));
  EXPECT_FALSE(found->stdin_pipe);
  EXPECT_TRUE(found->args.empty());
}

}  // namespace
}  // namespace ambrisa::desktop::shell

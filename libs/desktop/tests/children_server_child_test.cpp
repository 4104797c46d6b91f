/*
 * Checks the pieces needed before a server child can be started: finding its executable, choosing
 * a port, making tokens and building its environment, and also which host name or address may be
 * given to other devices. No server is started here. The lookups run on a temporary folder tree
 * and the port check on a really bound socket, while the rest compares returned values and error
 * texts.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "ambrisa/desktop/children/server_child.hpp"
#include "ambrisa/desktop/shell/lan_host.hpp"
#include "desktop_test_support.hpp"

namespace ambrisa::desktop::children {
namespace {

namespace fs = std::filesystem;
using desktop_test::TempFolder;
using desktop_test::write_file;

// Files are added from the last place looked in to the first, so each new file must win over those
// already there. With the order reversed, the first file would hide the others and prove nothing.
TEST(ServerChild, TheExecutableIsFoundInItsOrder) {
  TempFolder temp;
  const fs::path desktop = temp.path / "build" / "apps" / "halvane" / "halvane";
  const fs::path runtime = temp.path / "runtime";
  const fs::path beside = desktop.parent_path() / "corbrin";
  const fs::path in_runtime = runtime / "corbrin";
  const fs::path in_tree = temp.path / "build" / "apps" / "corbrin" / "corbrin";
  const fs::path chosen = temp.path / "chosen-corbrin";
  for (const auto& file : {desktop, chosen, in_tree}) write_file(file, "#!/bin/sh\n");
  // The runtime folder exists but is still empty, so the first lookup passes over it for want of
  // the file, not of the folder. It also serves below as a path that exists but is no file.
  fs::create_directories(runtime);

  // Nearest first: the build tree is the last place looked in.
  EXPECT_EQ(locate_server_executable(std::nullopt, desktop, runtime), in_tree);
  // An empty file is enough to be found: the lookup does not judge the content.
  write_file(in_runtime, "");
  EXPECT_EQ(locate_server_executable(std::nullopt, desktop, runtime), in_runtime);
  write_file(beside, "");
  EXPECT_EQ(locate_server_executable(std::nullopt, desktop, runtime), beside);
  EXPECT_EQ(locate_server_executable(chosen.string(), desktop, runtime), chosen);
  // A relative name, a missing file and a folder. The executable beside the app is still there at
  // this point, so a bad setting is an error and does not fall back to the search.
  for (const std::string& bad : {std::string("chosen-corbrin"), (temp.path / "missing").string(), runtime.string()}) {
    auto refused = locate_server_executable(bad, desktop, runtime);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "CORBRIN_EXECUTABLE must be an absolute existing file");
  }
  fs::remove(beside);
  fs::remove(in_runtime);
  fs::remove(in_tree);
  auto missing = locate_server_executable(std::nullopt, desktop, runtime);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Ambrisa Server executable is missing beside the app and from runtime: corbrin");
}

TEST(ServerChild, APortInUseIsPassedOver) {
  // Take a port the system chooses, then ask from it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  // sin_port stays 0, which lets the system pick a free port on bind; getsockname then tells which
  // one.
  address.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto taken = ntohs(address.sin_port);
  // The socket must stay open until the choice is made, or the port would be free again.
  auto port = choose_server_port(taken);
  ::close(fd);
  ASSERT_TRUE(port) << port.error();
  EXPECT_GT(*port, taken);
  // The sum is computed as int, so it does not wrap near 65535. With 40000 taken, the answer must
  // lie from 40001 to 40063.
  EXPECT_LT(*port, taken + 64);
}

TEST(ServerChild, TokensAndEnvironment) {
  const auto a = new_bearer_token(), b = new_bearer_token();
  // 64 hex digits carry 32 bytes.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);

  ServerLaunch launch;
  launch.runtime_root = "/rt";
  launch.data_root = "/data";
  launch.cache_root = "/cache";
  launch.database_url = "postgresql://u@127.0.0.1:5999/ambrisa";
  launch.space_id = *platform::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d");
  std::map<std::string, std::string> env;
  for (auto& [key, value] : server_environment(launch, 8790, "api", "worker")) {
    // The map would silently keep the last of two equal keys, so duplicates are caught before
    // storing.
    EXPECT_FALSE(env.contains(key)) << key;
    env[key] = value;
  }
  const std::map<std::string, std::string> expected = {
      {"AMBRISA_DATABASE_URL", "postgresql://u@127.0.0.1:5999/ambrisa"},
      {"AMBRISA_API_TOKEN", "api"},
      {"TESSIT_TOKEN", "worker"},
      {"AMBRISA_API_BIND", "127.0.0.1:8790"},
      {"AMBRISA_SPACE_ID", "0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d"},
      {"AMBRISA_CACHE_ROOT", "/cache"},
      {"AMBRISA_RUNTIME_ROOT", "/rt"},
      {"AMBRISA_COMPUTE_PLACEMENT", "disabled"},
      {"AMBRISA_API_ONLY", "1"},
      {"AMBRISA_MOBILE_STORAGE_ROOT", "/data/mobile-sync"},
      // The child is reached by the desktop only: it announces nothing and ends with its parent.
      {"AMBRISA_API_ADVERTISE_MDNS", "0"},
      {"AMBRISA_HOST_LIFETIME_STDIN", "1"},
  };
  // Only the listed variables are compared, so a further one does not fail the test. A missing one
  // reads as empty text through operator[] and fails the comparison.
  for (const auto& [key, value] : expected) EXPECT_EQ(env[key], value) << key;
  EXPECT_NE(env["AMBRISA_API_ALLOWED_ORIGINS"].find("ambrisa://ambrisa.localhost"), std::string::npos);
}

TEST(LanHost, TheSettingIsCheckedAndTheDefaultIsAReachableAddress) {
  struct Case {
    std::string setting;
    std::optional<std::string> host;  // none: refused
  };
  // Surrounding blanks are trimmed and the case of a name is kept. Loopback and link-local
  // addresses are accepted when set by hand, while unspecified and multicast ones are refused. A
  // port, path or user part is refused too, and 254 characters is one more than a DNS name may
  // have.
  const std::vector<Case> cases = {
      {" 192.168.1.20\t", "192.168.1.20"},
      {"127.0.0.1", "127.0.0.1"},
      {"169.254.1.1", "169.254.1.1"},
      {"fd00::2", "fd00::2"},
      {"nas.local", "nas.local"},
      {"Photos.Example.LAN", "Photos.Example.LAN"},
      {"0.0.0.0", std::nullopt},
      {"239.1.2.3", std::nullopt},
      {"ff02::1", std::nullopt},
      {"::", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"nas local", std::nullopt},
      {"nas:8080", std::nullopt},
      {"host/path", std::nullopt},
      {"back\\slash", std::nullopt},
      {"user@host", std::nullopt},
      {std::string(254, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto host = shell::resolve_lan_host(c.setting);
    EXPECT_EQ(host.has_value(), c.host.has_value()) << c.setting;
    if (host && c.host) {
      EXPECT_EQ(*host, *c.host);
    }
  }
  EXPECT_EQ(shell::resolve_lan_host("224.0.0.1").error(), "AMBRISA_SYNC_ADVERTISED_HOST must be a reachable unicast address");
  EXPECT_EQ(shell::resolve_lan_host("a b").error(), "AMBRISA_SYNC_ADVERTISED_HOST must be a reachable IP address or hostname");
  // Unset: the address of the route out, never a loopback one.
  auto discovered = shell::resolve_lan_host(std::nullopt);
  // The machine running the test may have no route out, so a failure is accepted as long as it
  // carries a text.
  if (discovered) {
    EXPECT_FALSE(discovered->starts_with("127.")) << *discovered;
    EXPECT_NE(*discovered, "0.0.0.0");
  } else {
    EXPECT_FALSE(discovered.error().empty());
  }
}

}  // namespace
}  // namespace ambrisa::desktop::children

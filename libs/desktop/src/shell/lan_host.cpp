/*
 * Finds the host under which other devices on the local network can reach this machine. A
 * configured value is trimmed and checked as an IPv4 address, then as an IPv6 address, then as a
 * host name. Without a setting, the address is discovered by asking the kernel which local one it
 * would use for outgoing traffic.
 */
#include "ambrisa/desktop/shell/lan_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ambrisa/platform/environment.hpp"
#include "ambrisa/runtime/postgres_tools.hpp"

namespace ambrisa::desktop::shell {
namespace {

constexpr const char* kNotUnicast = "AMBRISA_SYNC_ADVERTISED_HOST must be a reachable unicast address";
constexpr const char* kNotHost = "AMBRISA_SYNC_ADVERTISED_HOST must be a reachable IP address or hostname";

// Characters a URL host may not hold, beyond the ones refused by name above.
bool valid_host_name(std::string_view host) {
  // 253 characters is the longest DNS name in text form, and 63 further down the longest label.
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host) {
    // Refuses blanks and control characters; bytes above 0x7F pass, so a name in UTF-8 is
    // accepted.
    if (c <= 0x20 || c == 0x7F) return false;
    if (std::strchr("/:\\#%<>?@[]^|", c) != nullptr && c != 0) return false;
  }
  // Labels between dots may not be empty (one trailing dot is allowed).
  std::string_view rest = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
  // The host was a single dot.
  if (rest.empty()) return false;
  std::size_t start = 0;
  // Takes one label per round. In "a..b" the second round starts at 2 and finds the dot at 2, so
  // the label is empty and the name is refused.
  while (start <= rest.size()) {
    std::size_t dot = rest.find('.', start);
    std::size_t end = dot == std::string_view::npos ? rest.size() : dot;
    if (end == start || end - start > 63) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::expected<std::string, std::string> discover() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  // Closes the socket on each return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::unexpected(std::strerror(errno));
  // Connecting a UDP socket sends nothing; it only picks the outgoing route.
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
    return std::unexpected(std::strerror(errno));
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return std::unexpected(std::strerror(errno));
  std::uint32_t address = ntohl(local.sin_addr.s_addr);
  // Neither the wildcard address nor a loopback one would lead another device here.
  if (address == 0 || (address >> 24) == 127) return std::unexpected("no reachable LAN address was discovered");
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text);
}

}  // namespace

std::expected<std::string, std::string> resolve_lan_host(const std::optional<std::string>& setting) {
  // Discovery is for an absent setting. One that is present but blank is checked like any other
  // value and refused as a host name.
  if (!setting) return discover();
  std::string host = runtime::trim_unicode_space(*setting);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::uint32_t address = ntohl(v4.s_addr);
    if (address == 0 || (address >> 28) == 0xE) return std::unexpected(kNotUnicast);
    return host;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_MULTICAST(&v6)) return std::unexpected(kNotUnicast);
    // The IPv6 address is returned without brackets, so a caller that builds a URL has to add
    // them.
    return host;
  }
  if (!valid_host_name(host)) return std::unexpected(kNotHost);
  return host;
}

std::expected<std::string, std::string> resolve_lan_host() {
  return resolve_lan_host(platform::env_unicode("AMBRISA_SYNC_ADVERTISED_HOST"));
}

}  // namespace ambrisa::desktop::shell
